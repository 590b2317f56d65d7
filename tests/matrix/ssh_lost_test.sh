#!/usr/bin/env bash
# A workstation that stops answering in the middle of a run: its sshd (the
# listener and every session of it) is stopped with SIGSTOP, as a cut cable
# leaves it. The run still ends on time, names the host and what it could
# not collect, and 10 s after its end nothing the run started there is
# still running (the copy, the probe, the watchdogs). And a driver killed
# with SIGKILL leaves nothing running on a host that still answers.
#   ssh_lost_test.sh BUILD_DIR
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
RUN="$BUILD/tools/tarvelrun"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
stopped=""
cleanup_first() {
    # What the test stopped goes on, and what the run left there is ended.
    local p
    for p in $stopped; do kill -CONT "$p" 2>/dev/null; done
    [ -s "$T/there.pids" ] && while read -r p s; do alive "$p" "$s" && kill -KILL "$p"; done <"$T/there.pids"
}
# shellcheck source=tests/matrix/sshd_fixture.sh
source "$HERE/sshd_fixture.sh"
check "our sshd lets us in with the key" ssh -F "$T/ssh_config" -o BatchMode=yes tvhost true

# Every process under PID with its start time (a PID may be handed out again).
tree() {
    local p c
    for p in "$@"; do
        echo "$p $(awk '{print $22}' "/proc/$p/stat" 2>/dev/null)"
        for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
    done
}
alive() {  # PID START: that very process runs (a zombie does not)
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    [ "$(awk '{print $22}' <<<"$stat")" = "$2" ] && [ "$(awk '{print $1}' <<<"${stat##*)}")" != Z ]
}
comm() { cat "/proc/$1/comm" 2>/dev/null; }

mkdir -p "$T/there" "$T/share" "$T/logs"
ln -s "$BUILD/console/TarvelD" "$T/there/TarvelD"
ln -s "$RUN" "$T/there/tarvelrun"
"$RUN" --quiet --no-probe --file "$T/share/LOST.LCK" --logs "$T/logs" --seconds 1 TarvelD=MAKE >/dev/null

seconds=6 end=3
"$RUN" --ssh-config "$T/ssh_config" --remote-bin "$T/there" --file "$T/share/LOST.LCK" --logs "$T/logs" \
    --seconds $seconds --end-timeout $end TarvelD=NEAR TarvelD=FAR@tvhost >"$T/out" 2>"$T/err" &
driver=$!
for _ in $(seq 300); do grep -q 'copy 2 (TarvelD DOSFAR on tvhost) running' "$T/err" && break; sleep 0.1; done
# The run's clock starts when its copies are running: the time the hosts
# take to start them (several seconds on a loaded machine) is not the run's.
start=$(date +%s%N)
sleep 2
# The run's processes there: everything under our sshd that is not sshd.
tree "$sshd_pid" | while read -r p s; do
    case "$(comm "$p")" in sshd*) echo "$p" >>"$T/sshd.pids" ;; *) echo "$p $s" >>"$T/there.pids" ;; esac
done
echo "there: $(while read -r p s; do comm "$p"; done <"$T/there.pids" | sort | uniq -c | tr -s ' \n' ' ')"
tree "$driver" | tail -n +2 >"$T/here.pids"
stopped="$(cat "$T/sshd.pids")"
cut=$(( ($(date +%s%N) - start) / 1000000 ))
for p in $stopped; do kill -STOP "$p"; done
wait "$driver"
status=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
out="$(cat "$T/out")"
echo "$out"
cat "$T/err"
echo "cut $cut ms into the run, the driver ended $took ms after its start"
# Its end also gives the lost host 5 s to answer a new connection.
check "the run ends within --seconds + --end-timeout + a few seconds of its clock's start" \
    test "$took" -lt $(( (seconds + end + 5 + 5) * 1000 ))
check "the lost host's copy is named, with what could not be collected" \
    grep -q "^     copy 2 (TarvelD DOSFAR on tvhost): tvhost stopped answering [0-9]* s into the run: its log could not be collected$" <<<"$out"
check "the copy here still ran" ran_clean "$out" TarvelD DOSNEAR here
check "a run with a lost host is no pass" test "$status" != 0
sleep 10
left=""
while read -r p s; do alive "$p" "$s" && left="$left $p($(comm "$p"))"; done <"$T/there.pids"
[ -n "$left" ] && echo "still running there:$left"
check "10 s after the run's end nothing of it runs on the lost host" test -z "$left"
left=""
while read -r p s; do alive "$p" "$s" && left="$left $p($(comm "$p"))"; done <"$T/here.pids"
[ -n "$left" ] && echo "still running here:$left"
check "nothing the run started here runs after its end" test -z "$left"

# A host that answers again before the run's end, as a cable put back: its
# copy was ended there with its connection, and its log, fetched over a new
# one once the copies have ended, gives what the copy counted.
for p in $stopped; do kill -CONT "$p" 2>/dev/null; done
stopped=""
: >"$T/there.pids"
seconds=16
"$RUN" --ssh-config "$T/ssh_config" --remote-bin "$T/there" --file "$T/share/LOST.LCK" --logs "$T/logs" \
    --seconds $seconds --end-timeout $end TarvelD=NEAR TarvelD=BACK@tvhost >"$T/out" 2>"$T/err" &
driver=$!
for _ in $(seq 300); do grep -q 'copy 2 (TarvelD DOSBACK on tvhost) running' "$T/err" && break; sleep 0.1; done
sleep 2
tree "$sshd_pid" | while read -r p s; do
    case "$(comm "$p")" in sshd*) echo "$p" >>"$T/sshd2.pids" ;; *) echo "$p $s" >>"$T/there.pids" ;; esac
done
stopped="$(cat "$T/sshd2.pids")"
for p in $stopped; do kill -STOP "$p"; done
for _ in $(seq 200); do grep -q 'tvhost stopped answering' "$T/err" && break; sleep 0.1; done
for p in $stopped; do kill -CONT "$p"; done
stopped=""
wait "$driver"
status=$?
out="$(cat "$T/out")"
echo "$out"
cat "$T/err"
check "the host that answered again is named, with its log collected" \
    grep -q "^     copy 2 (TarvelD DOSBACK on tvhost): tvhost stopped answering [0-9]* s into the run: it answered again by the run's end, and its log was collected then$" <<<"$out"
check "its copy's counters come from that log" \
    bash -c '! grep -A1 "^2 *TarvelD *DOSBACK" <<<"$1" | grep -q "counters from its last running screen"' _ "$out"
check "a run with a host lost for a while is no pass" test "$status" != 0

# A driver killed with SIGKILL: its connection goes with it, and so, through
# their watchdogs, does everything the run started on the host.
for p in $stopped; do kill -CONT "$p" 2>/dev/null; done
stopped=""
: >"$T/there.pids"
"$RUN" --ssh-config "$T/ssh_config" --remote-bin "$T/there" --file "$T/share/LOST.LCK" --logs "$T/logs" \
    --seconds 60 TarvelD=KILLED@tvhost >"$T/out" 2>"$T/err" &
driver=$!
for _ in $(seq 100); do grep -q 'copy 1 (TarvelD DOSKILLED on tvhost) running' "$T/err" && break; sleep 0.1; done
sleep 1
tree "$sshd_pid" | while read -r p s; do
    case "$(comm "$p")" in sshd*) ;; *) echo "$p $s" >>"$T/there.pids" ;; esac
done
echo "there: $(while read -r p s; do comm "$p"; done <"$T/there.pids" | sort | uniq -c | tr -s ' \n' ' ')"
check "the killed run had its copy and probe going there" \
    bash -c 'grep -qw TarvelD <<<"$1" && grep -qw tarvelrun <<<"$1"' _ "$(while read -r p s; do comm "$p"; done <"$T/there.pids")"
kill -KILL "$driver"
wait "$driver" 2>/dev/null
sleep 6
left=""
while read -r p s; do alive "$p" "$s" && left="$left $p($(comm "$p"))"; done <"$T/there.pids"
[ -n "$left" ] && echo "still running there:$left"
check "6 s after a SIGKILL of the driver nothing of its run runs on the host" test -z "$left"

check_summary
