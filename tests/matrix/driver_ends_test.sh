#!/usr/bin/env bash
# What the run driver leaves behind: two TarvelW copies in one run each get
# their dialogs answered (a display each, or one shared display taken in
# turns), and a driver killed with SIGKILL in the middle of a run leaves no
# process of that run alive: copies, TarvelW, its Xvfb, the probe, nor
# the probe's side file.
#   driver_ends_test.sh BUILD_DIR
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
RUN="$BUILD/tools/tarvelrun"
if [ ! -x "$BUILD/windows/TarvelW" ] || ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    echo "SKIP: needs TarvelW, Xvfb and xdotool"; exit 0
fi
# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
# shellcheck source=tests/support/check.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
tarvel_tempdir DIR tarvel-ends
xvfb=""
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
}
tarvel_at_exit cleanup
mkdir -p "$DIR/logs"
"$RUN" --quiet --no-probe --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 1 TarvelD=MAKE >/dev/null

# Two TarvelW: each on an Xvfb of its own, then both on one display.
out="$(env -u DISPLAY "$RUN" --quiet --no-probe --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 2 TarvelW=ONE TarvelW=TWO 2>&1)"
status=$?
echo "$out"
check "two TarvelW, a display each: both ran" bash -c '[ "$1" = 0 ] && grep -q "^1 *TarvelW *WINONE *[1-9]" <<<"$2" && grep -q "^2 *TarvelW *WINTWO *[1-9]" <<<"$2"' _ "$status" "$out"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$DIR/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 50); do [ -s "$DIR/display" ] && break; sleep 0.1; done
out="$("$RUN" --quiet --no-probe --display ":$(cat "$DIR/display")" --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 2 \
    TarvelW=SHARE1 TarvelW=SHARE2 2>&1)"
status=$?
echo "$out"
check "two TarvelW on one display: both ran" bash -c '[ "$1" = 0 ] && grep -q "^1 *TarvelW *WINSHARE1 *[1-9]" <<<"$2" && grep -q "^2 *TarvelW *WINSHARE2 *[1-9]" <<<"$2"' _ "$status" "$out"
kill "$xvfb"; wait "$xvfb" 2>/dev/null; xvfb=""

# Every process under PID, with its start time (a PID alone may be handed
# out again).
tree() {
    local p c
    for p in "$@"; do
        echo "$p $(awk '{print $22}' "/proc/$p/stat" 2>/dev/null)"
        for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
    done
}
# alive PID START: that very process still runs (a zombie does not)
alive() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    [ "$(awk '{print $22}' <<<"$stat")" = "$2" ] && [ "$(awk '{print $1}' <<<"${stat##*)}")" != Z ]
}

env -u DISPLAY "$RUN" --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 60 TarvelD=K1 TarvelO=K2 TarvelW=K3 \
    >"$DIR/killed.out" 2>"$DIR/killed.err" &
driver=$!
for _ in $(seq 300); do grep -q 'copy 3 (TarvelW WINK3) running' "$DIR/killed.err" && break; sleep 0.1; done
sleep 1
tree "$driver" | tail -n +2 >"$DIR/pids"
cat "$DIR/killed.err"
names() { while read -r p s; do cat "/proc/$p/comm" 2>/dev/null; done <"$DIR/pids" | sort -u | tr '\n' ' '; }
seen="$(names)"
echo "running under the driver: $seen"
check "the run had its copies, TarvelW's Xvfb and the probe going" \
    bash -c 'for n in TarvelD TarvelO TarvelW Xvfb tarvelrun; do grep -qw "$n" <<<"$1" || exit 1; done' _ "$seen"
kill -KILL "$driver"
wait "$driver" 2>/dev/null
sleep 5
left=""
while read -r p s; do alive "$p" "$s" && left="$left $p($(cat /proc/"$p"/comm 2>/dev/null))"; done <"$DIR/pids"
[ -n "$left" ] && echo "still alive:$left"
check "5 s after a SIGKILL of the driver nothing of its run is alive" test -z "$left"
# The probe that made the side file ends on its driver's death and takes
# the file with it; the driver could not.
check "the probe's side file is not left behind" test ! -e "$DIR/T.LCK.probe"
# Whatever is left is ours to end.
while read -r p s; do alive "$p" "$s" && kill -KILL "$p"; done <"$DIR/pids"

check_summary
