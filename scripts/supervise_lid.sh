#!/usr/bin/env bash
# Runs the device daemon as the simulated board's power supply does:
#     scripts/supervise_lid.sh COMMAND [ARGUMENT...]
# runs the command (lid, or a wrapper that ends by executing lid) again and
# again. A board restart (exit status 75: the keypad's restart sequence, a
# firmware update, a restart the application asks for) or a crash of lid
# starts it again; its status is this script's status once lid ends on
# purpose or another lid holds the board directory (exit status 73).
set -uo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGUMENT...]" >&2
    exit 2
fi

# A crash starts lid again after a short pause; a run of crashes in quick
# succession ends the phone instead of looping.
crashes=0
first_crash=0
while :; do
    started=$(date +%s)
    "$@"
    status=$?
    case $status in
        # A restart right after the start (a request to restart that comes
        # back at every start) waits a little, so that it cannot spin.
        75) echo "phone: the board restarts"
            [ $(($(date +%s) - started)) -lt 10 ] && sleep 2
            continue ;;
        # Another lid holds the board directory (a second ./phone in the
        # same folder, or a lid started by hand): starting this one again
        # would only be refused again.
        73) echo "phone: another lid runs on the board directory ${LID_BOARD:-}; this phone stops"; exit $status ;;
        # Ended on purpose: quit (q), the *#*78# service sequence or bad
        # options, or stopped from outside by an interrupt, hang-up or
        # terminate.
        0|1|129|130|143) exit $status ;;
    esac
    now=$(date +%s)
    if [ $((now - first_crash)) -gt 60 ]; then first_crash=$now; crashes=0; fi
    crashes=$((crashes + 1))
    if [ $status -gt 128 ]; then why="was ended by signal $((status - 128))"; else why="ended with status $status"; fi
    if [ $crashes -gt 5 ]; then
        echo "phone: lid $why, the sixth time within a minute; giving up"
        exit $status
    fi
    echo "phone: lid $why (a crash); starting it again in 2 seconds"
    sleep 2
done
