#!/usr/bin/env bash
# Two TarvelD and two TarvelO for about thirty seconds on one fresh test file,
# reached through two mounts of one folder (tarvelfs, healthy), one of each
# program on each mount as two workstations would be; then the driver's
# table. Two mounts are two clients: copies on one mount test that client's
# locks only. Thirty seconds give each copy a few dozen handovers of the
# lock: in ten, a loaded machine leaves some with fewer than the ten that
# make a copy more than barely tested. A TarvelW is left out: beside
# console copies it is starved of the lock by design (its pause between
# lock attempts lasts to the next calendar second, and theirs a tenth of
# one); DEMO_WINDOWS=1 adds a run of two TarvelW on the two mounts, on an
# Xvfb display of their own unless DISPLAY names one; even among themselves
# they hand the lock on only about once in three seconds. Options given to
# the demo go to the first run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FS="$ROOT/build/tools/tarvelfs/tarvelfs"
DIR="$ROOT/out/demo-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$DIR/share" "$DIR/ws1" "$DIR/ws2"
echo "demo: test file and logs in $DIR"

mounted=()
unmount() {
    local p
    for p in "${mounted[@]}"; do
        fusermount3 -u "$p" 2>/dev/null || fusermount3 -u -z "$p" 2>/dev/null || true
    done
    rmdir "$DIR/ws1" "$DIR/ws2" 2>/dev/null || true
}
trap unmount EXIT
for ws in ws1 ws2; do
    if ! "$FS" "$DIR/share" "$DIR/$ws" 2>"$DIR/$ws.err"; then
        echo "demo: tarvelfs could not mount $DIR/$ws: $(tail -n 1 "$DIR/$ws.err")" >&2
        echo "demo: it needs /dev/fuse and fusermount3 (package fuse3)" >&2
        exit 2
    fi
    mounted+=("$DIR/$ws")
done

set +e
"$ROOT/build/tools/tarvelrun" --logs "$DIR" --seconds "${DEMO_SECONDS:-30}" \
    TarvelD=D1:"$DIR/ws1/LOCKTST.LCK" TarvelO=O1:"$DIR/ws1/LOCKTST.LCK" \
    TarvelD=D2:"$DIR/ws2/LOCKTST.LCK" TarvelO=O2:"$DIR/ws2/LOCKTST.LCK" "$@"
status=$?
if [ "${DEMO_WINDOWS:-0}" != 0 ]; then
    echo
    echo "demo: two TarvelW, one on each mount, on a test file of their own"
    "$ROOT/build/tools/tarvelrun" --logs "$DIR" --seconds "${DEMO_SECONDS:-30}" \
        TarvelW=W1:"$DIR/ws1/WINTST.LCK" TarvelW=W2:"$DIR/ws2/WINTST.LCK"
    status=$?
fi
set -e
echo "demo: logs kept in $DIR"
exit $status
