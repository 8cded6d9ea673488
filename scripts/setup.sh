#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing. Sourced by
# ./phone and ./test; runs apt-get update only when something is missing.
set -euo pipefail

phone_packages=(cmake ninja-build g++ make pkg-config python3)
test_packages=(libgtest-dev libgmock-dev)
bench_packages=(libbenchmark-dev libssl-dev)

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
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
