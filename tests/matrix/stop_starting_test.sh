#!/usr/bin/env bash
# A run stopped while its TarvelW still waits for its own Xvfb ends that
# copy's start, and only that: the stop request of a copy whose program has
# not started yet goes nowhere, never to every process the driver may
# signal. The test runs in a PID namespace of its own, so that a stop
# request gone astray reaches only the test's own processes, never the
# machine's.
#   stop_starting_test.sh BUILD_DIR
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
RUN="$BUILD/tools/tarvelrun"
if [ -z "${TARVEL_IN_PID_NAMESPACE:-}" ]; then
    if [ ! -x "$BUILD/windows/TarvelW" ] || ! command -v xdotool >/dev/null; then
        echo "SKIP: needs TarvelW and xdotool"; exit 0
    fi
    if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
        echo "SKIP: needs a PID namespace of its own (unshare --pid, as root)"; exit 0
    fi
    exec timeout 100 unshare --pid --fork --mount-proc env TARVEL_IN_PID_NAMESPACE=1 "$0" "$@"
fi
# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
tarvel_tempdir DIR tarvel-stop-starting
# shellcheck source=tests/support/check.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
# The namespace holds a copy of every mount the machine had: a FUSE file
# system of another test's among them would outlive its unmount here while
# this test runs. Its mounts are a slave of the machine's: nothing goes back.
awk '$3 == "fuse" || $3 == "fuseblk" || $3 ~ /^fuse\./ { print $2 }' /proc/self/mounts |
    while read -r m; do umount -l "$(printf '%b' "$m")" 2>/dev/null; done

# An Xvfb that never says its display: the copy waits for it as long as
# the test needs.
mkdir -p "$DIR/bin" "$DIR/logs"
cat >"$DIR/bin/Xvfb" <<EOF
#!/bin/sh
echo \$\$ >"$DIR/xvfb-started"
exec sleep 60
EOF
chmod +x "$DIR/bin/Xvfb"
# The test itself outlives a stop request gone astray, to say so; the
# process beside the run does not.
trap '' TERM
(
    trap - TERM
    exec sleep 60
) &
bystander=$!

env -u DISPLAY PATH="$DIR/bin:$PATH" "$RUN" --no-probe --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 30 \
    TarvelW=STOP >"$DIR/out" 2>&1 &
run=$!
for _ in $(seq 200); do
    [ -s "$DIR/xvfb-started" ] && break
    sleep 0.1
done
check "the copy waits for its Xvfb" test -s "$DIR/xvfb-started"
sleep 0.5
kill -INT "$run"
wait "$run"
status=$?
cat "$DIR/out"
check "the run is incomplete (exit status 3)" test "$status" = 3
check "the copy is named as still starting" \
    grep -q "^     copy 1 (TarvelW WINSTOP): was still starting when the run was stopped$" "$DIR/out"
check "a process beside the run was not signalled" kill -0 "$bystander"
# Gone, or left to be reaped by the namespace's first process.
gone() { [ ! -e "/proc/$1" ] || grep -q ') Z' "/proc/$1/stat"; }
check "the copy's Xvfb is gone" gone "$(cat "$DIR/xvfb-started")"
kill "$bystander" 2>/dev/null
wait "$bystander" 2>/dev/null
check_summary "stop while starting"
