#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing. Sourced by
# ./phone and ./test; runs apt-get update only when something is missing.
set -euo pipefail

phone_packages=(cmake ninja-build g++ make pkg-config python3 util-linux socat libtommath-dev libsndfile1-dev libgsm1-dev libpng-dev)
# The system tests talk to real peers on loopback; a test whose peer is
# missing skips, which fails ./test.
test_packages=(libgtest-dev libgmock-dev libsrtp2-dev dnsmasq-base chrony tshark curl sip-tester stun-client stun-server
               nftables coturn miniupnpd-nftables miniupnpc openssl tcpdump tftpd-hpa nginx gnutls-bin
               kamailio chromium libgnutls28-dev kamailio-presence-modules kamailio-sqlite-modules kamailio-tls-modules libxml2-utils
               baresip-core python3-pil sox)
bench_packages=(libbenchmark-dev libssl-dev libosip2-dev libgnutls28-dev libsrtp2-dev libhttp-parser-dev)

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    # Packages must not start services (chrony's daemon, say) while they are
    # installed: the tests start every peer themselves.
    local policy=/usr/sbin/policy-rc.d own_policy=0
    if [ ! -e $policy ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null && $sudo chmod +x $policy && own_policy=1
    fi
    local status=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
    [ $own_policy -eq 1 ] && $sudo rm -f $policy
    return $status
}

# The browser tests of the web pages drive Debian's chromium with
# Playwright's library from the npm registry (playwright-core: it never
# downloads a browser of its own). Without it those tests skip.
install_browser_driver() {
    local folder=tests/system/browser
    [ -d "$folder/node_modules/playwright-core" ] && return 0
    command -v npm >/dev/null 2>&1 || install_missing nodejs npm || return 0
    npm install --prefix "$folder" --no-audit --no-fund --loglevel=error >/dev/null ||
        echo "playwright-core could not be installed: the browser tests will skip and fail the run"
}
