#!/usr/bin/env bash
# The side file and the test file when runs and sessions collide, over ssh
# to our own sshd: two workstations on one share folder.
#  - The ssh session of the probe that is to remove the side file is killed
#    mid-run (the driver alive), and that probe told to stop: the other
#    workstation's probe and the run's last read still find the file, and
#    the driver removes it at the end.
#  - A second run started on the same test file while the first runs is
#    told of the first and starts nothing (exit 2).
#   ssh_side_test.sh BUILD_DIR
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
RUN="$BUILD/tools/tarvelrun"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
driver=""
sshd2_pid=""
cleanup_first() {
    [ -n "$driver" ] && kill -KILL "$driver" 2>/dev/null
    [ -n "$sshd2_pid" ] && kill "$sshd2_pid" 2>/dev/null && wait "$sshd2_pid" 2>/dev/null
}
# shellcheck source=tests/matrix/sshd_fixture.sh
source "$HERE/sshd_fixture.sh"
# A second workstation on a connection of its own: a second sshd of ours.
port2="$(free_port)"
sed -e "s/^Port $port\$/Port $port2/" -e "s|^PidFile .*|PidFile $T/sshd2.pid|" "$T/sshd_config" >"$T/sshd2_config"
"$SSHD" -D -e -f "$T/sshd2_config" 2>"$T/sshd2.log" &
sshd2_pid=$!
sed -n '/^Host tvhost tvsecond/,/^Host tvdead/p' "$T/ssh_config" | sed '$d' |
    sed -e 's/^Host tvhost tvsecond/Host tvother/' -e "s/^    Port $port\$/    Port $port2/" >>"$T/ssh_config"
for _ in $(seq 50); do ssh -F "$T/ssh_config" -o BatchMode=yes tvother true 2>/dev/null && break; sleep 0.1; done
check "both sshds let us in with the key" \
    bash -c 'ssh -F "$1" -o BatchMode=yes tvhost true && ssh -F "$1" -o BatchMode=yes tvother true' _ "$T/ssh_config"

mkdir -p "$T/there" "$T/share" "$T/logs" "$T/logs2"
ln -s "$BUILD/console/TarvelD" "$T/there/TarvelD"
ln -s "$RUN" "$T/there/tarvelrun"
side="$T/share/SIDE.LCK.probe"

"$RUN" --ssh-config "$T/ssh_config" --remote-bin "$T/there" --file "$T/share/SIDE.LCK" --logs "$T/logs" \
    --seconds 8 --end-timeout 3 TarvelD=ONE@tvhost TarvelD=TWO@tvother >"$T/out" 2>"$T/err" &
driver=$!
for _ in $(seq 300); do grep -q 'copy 2 (TarvelD DOSTWO on tvother) running' "$T/err" && break; sleep 0.1; done
sleep 1.5
# The second run, while the first runs: nothing of it starts.
"$RUN" --file "$T/share/SIDE.LCK" --logs "$T/logs2" --seconds 2 TarvelD=LATE >"$T/out2" 2>"$T/err2"
status2=$?
cat "$T/err2"
check "a second run on the same file exits 2" test "$status2" = 2
check "and says which run is testing the file" \
    grep -Eq "^tarvelrun: $T/share/SIDE.LCK: another run \(started [0-2][0-9]:[0-5][0-9]:[0-5][0-9] on [^ ]+\) is testing this file$" "$T/err2"
check "and started no copy" test -z "$(ls -A "$T/logs2")"
check "and printed no table" test ! -s "$T/out2"

# The remover's session: the sshd process its probe runs under, among
# what runs under our own two sshds.
under() {
    local p c
    for p in "$@"; do
        echo "$p"
        for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do under "$c"; done
    done
}
remover=""
for p in $(under "$sshd_pid" "$sshd2_pid"); do
    args="$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
    case "$args" in *"--probe $side --seconds 8 "*--remover*) remover=$p ;; esac
done
session=""
[ -n "$remover" ] && session="$(awk '{print $4}' "/proc/$remover/stat" 2>/dev/null)"
check "the remover's probe runs under an sshd session" \
    test -n "$session" -a "$(cat "/proc/$session/comm" 2>/dev/null)" = sshd
if [ -n "$session" ]; then
    kill -KILL "$session"
    kill -TERM "$remover"
fi
sleep 3
check "the side file is still there for the other probe" test -e "$side"
wait "$driver"
status=$?
driver=""
out="$(cat "$T/out")"
echo "$out"
check "no probe lost the side file" bash -c '! grep -q "cannot open the side file" <<<"$1"' _ "$out"
check "the other workstation's probe gave its result and the last read was made" \
    grep -Eq "^verdict: data coherence (clean|not checked)|data coherence clean in [0-9]+ increments" <<<"$out"
check "the last read found the file" bash -c '! grep -q "the last read of the side file gave no result" <<<"$1"' _ "$out"
check "the driver removed the side file at the end" test ! -e "$side"
check "the run with a lost probe is no pass" test "$status" != 0
check "the test file is all that is left in the share folder" test "$(ls -A "$T/share")" = SIDE.LCK

check_summary
