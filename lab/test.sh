#!/usr/bin/env bash
# The lab's tests, one group per call (CTest runs each group as a test):
#
#   test.sh ssh        every workstation's own sshd: the user on ctl logs in
#                      to each with the lab's key, lands on that workstation,
#                      and is refused with a wrong host key or without the
#                      key; sshd listens on the lab address only; the keys
#                      are gone when the lab is down; a FUSE mount the
#                      machine had before the lab came up is in no
#                      workstation, and its daemon ends at its unmount
#   test.sh CASE       one file system (gluster-coherent, gluster-cached,
#                      sshfs-direct, sshfs-cached, samba): the lab's own
#                      probe shows what the file system's locks and data do,
#                      then one run of the driver on ctl over all
#                      workstations, whose verdict must say what the probe
#                      found: clean on coherent GlusterFS, broken (locking or
#                      data coherence) on the others, its first sign within
#                      10 s
#   test.sh unmounted  the last workstation's share not mounted (its test
#                      path a local folder): the run names it, does not
#                      count its cycles, and does not exit 0
#   test.sh all        all of them in one lab
#
# Exits 77 (skipped) with the reason when this machine cannot run the lab.
# Environment: TVL_BUILD (the build directory), TVL_TEST_SECONDS (15),
# TVL_SANITIZED (ON in a sanitizer build: only ssh and sshfs-direct run).
set -euo pipefail
LAB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lab/lab.sh
source "$LAB/lab.sh"

tvl_become_reaper "$0" "$@"
group="${1:-all}"
case "$group" in
    ssh | all) ;;
    *) tvl_case_describe "$group" >/dev/null || { sed -n '2,26p' "$0"; exit 2; } ;;
esac
SECONDS_PER_CASE="${TVL_TEST_SECONDS:-15}"
FIRST_SIGN_WITHIN=10

# shellcheck source=tests/support/check.sh
source "$LAB/../tests/support/check.sh"
if [ "${TVL_SANITIZED:-OFF}" = ON ] && [ "$group" != ssh ] && [ "$group" != sshfs-direct ]; then
    skip "the sanitizer build runs the lab's ssh and sshfs-direct tests only; this one runs in the plain build"
fi
why="$(tvl_why_not)"
[ -z "$why" ] || skip "the lab cannot run on this machine: $why"
need_built "$BUILD" console/TarvelD console/TarvelO tools/tarvelrun

OUT="$BUILD/lab-test/$group"
rm -rf "$OUT"
mkdir -p "$OUT"

# ---- ssh ----

# ssh from ctl to a workstation with the lab's host keys and no settings
# of the lab's own otherwise, OPTIONS first.
ssh_bare() {  # WS OPTION... -- COMMAND
    local ws="$1" opts=()
    shift
    while [ "$1" != -- ]; do opts+=(-o "$1"); shift; done
    shift
    # The first value given wins: OPTIONS before the lab's.
    tvl_on ctl ssh -F /dev/null "${opts[@]}" -o "UserKnownHostsFile=$TVL_STATE/ssh/ws_known_hosts" \
        -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o "HostKeyAlias=$ws" \
        -o IdentitiesOnly=yes "root@$(tvl_ws_ip "${ws#ws}")" "$@" </dev/null 2>&1
}

test_ssh() {
    local i ws ip d="$TVL_STATE/ssh"
    for ((i = 1; i <= WORKSTATIONS; i++)); do
        ws="ws$i"
        ip="$(tvl_ws_ip "$i")"
        # As the user types it on ctl, with ctl's own ~/.ssh/config.
        check "$ws: ssh from ctl lands on $ip" \
            test "$(tvl_on ctl ssh "$ws" "ip -4 -o addr show eth0" 2>&1 | awk '{print $4}')" = "$ip/24"
        check "$ws: sshd listens on $ip:22 only" \
            test "$(tvl_on "$ws" ss -Hltn | awk '{print $4}' | sort -u | tr '\n' ' ')" = "$ip:22 "
    done
    # ws2's host key under ws1's name: the client must refuse ws1.
    echo "ws1 $(cut -d' ' -f1,2 "$d/ws2-host.pub")" >"$OUT/wrong_known_hosts"
    check "a host key that is not the workstation's is refused" \
        grep -q "Host key verification failed" <<<"$(ssh_bare ws1 BatchMode=yes \
            "IdentityFile=$d/user" "UserKnownHostsFile=$OUT/wrong_known_hosts" -- true)"
    check "the right host key and the lab's key get in" \
        test "$(ssh_bare ws1 BatchMode=yes "IdentityFile=$d/user" -- echo in)" = in
    ssh-keygen -q -t ed25519 -N '' -f "$OUT/stranger"
    check "a key the workstation does not know is refused" \
        grep -q "Permission denied (publickey)" <<<"$(ssh_bare ws1 BatchMode=yes "IdentityFile=$OUT/stranger" -- true)"
    check "no password is asked for, even where the client would give one" \
        grep -q "Permission denied (publickey)" <<<"$(ssh_bare ws1 BatchMode=no IdentityFile=/dev/null \
            NumberOfPasswordPrompts=1 -- true)"
    tvl_down
    check "the lab's keys are gone when it is down" test ! -e "$d"
}

# ---- one file system ----

within() { awk -v t="$1" -v m="$2" 'BEGIN { exit !(t != "-" && t >= 0 && t <= m) }'; }
probe_says() { grep -q -- "$2" "$OUT/$1/probe.txt"; }
lost() { sed -n 's/.*, lost \(-\{0,1\}[0-9]*\)$/\1/p' "$OUT/$1/probe.txt"; }

# What the lab's own probe must find on each file system (the lock held on
# ws1 against a request from ws2; the locked counter), and which part of the
# driver's verdict must say broken: "-" for a clean verdict, "either" where
# the sign may be in either part.
#   case             lock from another ws   increments lost   verdict broken in
CASE_TABLE="
    gluster-coherent refused                none              -
    gluster-cached   refused                some              coherence
    sshfs-direct     granted                any               locking
    sshfs-cached     granted                any               either
    samba            granted                any               either
"

test_case() {
    local c="$1" row lock loss part
    row="$(awk -v c="$c" '$1 == c' <<<"$CASE_TABLE")"
    read -r _ lock loss part <<<"$row"
    mkdir -p "$OUT/$c"
    echo "=== $c: $(tvl_case_describe "$c") ==="
    tvl_case_up "$c"
    tvl_probe 200 "$(tvl_case_dir "$c")" | tee "$OUT/$c/probe.txt"
    check "$c: a lock held on ws1: another workstation's request $lock" \
        probe_says "$c" "another workstation's request $lock"
    check "$c: on one workstation the lock excludes" probe_says "$c" "a request on the same workstation refused"
    case "$loss" in
        none) check "$c: no locked increment lost" test "$(lost "$c")" = 0 ;;
        some) check "$c: locked increments lost (stale reads)" test "$(lost "$c")" -gt 0 ;;
    esac
    tvl_clients_down
    tvl_case_up "$c"
    local rc=0
    run_once "$c" "$OUT/$c" || rc=$?
    tvl_case_down "$c"
    # The driver's verdict as it printed it.
    local locking_broken coherence_broken locking_first_sign coherence_first_sign
    local coherence_checked every_copy_ran
    eval "$(/usr/bin/python3 "$LAB/tally.py" --verdict "$OUT/$c/table.txt")"
    local lb="$locking_broken" cb="$coherence_broken" lf="$locking_first_sign" cf="$coherence_first_sign"
    check "$c: the driver checked data coherence" test "$coherence_checked" = true
    check "$c: every copy ran its test" test "$every_copy_ran" = true
    if [ "$part" = - ]; then
        check "$c: the verdict is clean (exit code $rc)" test "$rc" = 0
        check "$c: locking clean" test "$lb" = false
        check "$c: data coherence clean" test "$cb" = false
        return
    fi
    check "$c: the verdict is broken (exit code $rc)" test "$rc" = 1
    case "$part" in
        locking) check "$c: locking broken" test "$lb" = true ;;
        coherence) check "$c: data coherence broken" test "$cb" = true ;;
        either) check "$c: locking or data coherence broken" test "$lb" = true -o "$cb" = true ;;
    esac
    # The earliest first sign the verdict gives must be within the bound;
    # a broken verdict without a time is a failure too (lost updates are
    # timed while the run goes on, from the probes' progress lines).
    local t first=-
    for t in "$lf" "$cf"; do
        [ "$t" = - ] && continue
        if [ "$first" = - ] || awk -v a="$t" -v b="$first" 'BEGIN { exit !(a < b) }'; then first="$t"; fi
    done
    check "$c: the verdict gives a first-sign time" test "$first" != -
    [ "$first" = - ] || check "$c: the first sign within $FIRST_SIGN_WITHIN s (at $first s)" within "$first" "$FIRST_SIGN_WITHIN"
}

# A workstation whose share is not mounted: its test path is a local folder
# of the same name, and its copy runs on its own disk. The run must name
# it, leave its cycles out of what the verdict counts, and not pass.
test_unmounted() {
    local c=unmounted ws="ws$WORKSTATIONS" rc=0
    mkdir -p "$OUT/$c"
    echo "=== $c: $(tvl_case_describe "$c") ==="
    tvl_case_up "$c"
    run_once "$c" "$OUT/$c" || rc=$?
    tvl_case_down "$c"
    local t="$OUT/$c/table.txt"
    check "$c: the run does not exit 0 (exit code $rc)" test "$rc" != 0
    check "$c: $ws is named as not on the others' test file" \
        grep -qE "^not checked: $ws does not see the others' test file: copy [0-9]+ \(.*\) on [^ ]+ is not counted\$" "$t"
    check "$c: no other workstation is named so" \
        test "$(grep -c "does not see the others' test file" "$t")" = 1
    # Where the locking verdict gives a count of cycles, it is the copies'
    # on the share only; the copy on the local disk did cycle, so the
    # difference is real.
    local counted shared local_cycles
    counted="$(sed -n 's/^verdict: no sign of broken locking in \([0-9]*\) cycles.*/\1/p' "$t")"
    read -r shared local_cycles < <(/usr/bin/python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
mine = lambda c: c["host"] == sys.argv[2]
cycles = lambda c: max(c["lockedCycles"] or 0, 0)
print(sum(cycles(c) for c in doc["copies"] if not mine(c)), sum(cycles(c) for c in doc["copies"] if mine(c)))
' "$OUT/$c/run.json" "$ws")
    check "$c: the copy on $ws's local disk cycled ($local_cycles cycles)" test "${local_cycles:-0}" -gt 0
    check "$c: no count in the verdict takes in $ws's cycles (the shared copies made $shared; it says ${counted:-none})" \
        test "${counted:-$shared}" = "$shared"
    check "$c: the locking verdict is no pass" \
        grep -qx "verdict: no sign of broken locking, but not every copy ran its test (see above)" "$t"
    check "$c: the table shows $ws's file system is not the share's" /usr/bin/python3 -c '
import json, sys
fs = {h["host"]: h["fsType"] for h in json.load(open(sys.argv[1]))["probe"]["hosts"]}
sys.exit(fs.get("ws1") != "fuse.glusterfs" or fs.get(sys.argv[2]) in (None, "", "fuse.glusterfs"))
' "$OUT/$c/run.json" "$ws"
}

# A FUSE file system of the machine's own, mounted before the lab comes up
# as another test's would be: no workstation may keep a copy of it, or its
# daemon would outlive its unmount.
outsider_up() {
    local fs="$BUILD/tools/tarvelfs/tarvelfs" d="$OUT/outsider"
    OUTSIDER_PID=
    [ -x "$fs" ] || return 0
    mkdir -p "$d/backing" "$d/mount"
    # Not a job of this shell: the lab's own teardown waits for all of those.
    ("$fs" "$d/backing" "$d/mount" -f 2>"$d/err" </dev/null >/dev/null & echo $! >"$d/pid")
    OUTSIDER_PID="$(cat "$d/pid")"
    tvl_wait_for 5 mountpoint -q "$d/mount" || { echo "FAIL: tarvelfs did not mount: $(cat "$d/err")"; exit 1; }
}
outsider_ends_at_its_unmount() {
    fusermount3 -u "$OUT/outsider/mount" || return 1
    tvl_wait_for 5 outsider_gone
}
outsider_gone() { case "$(ps -o stat= -p "$OUTSIDER_PID")" in "" | Z*) return 0 ;; *) return 1 ;; esac; }
test_outsider() {
    [ -n "$OUTSIDER_PID" ] || return 0
    local holders=0 h
    for h in $(tvl_host_names); do
        grep -q " $OUT/outsider/mount " "/proc/$(tvl_holder "$h")/mounts" && holders=$((holders + 1))
    done
    check "no workstation holds a copy of the machine's own FUSE mount" test "$holders" = 0
    check "a FUSE daemon of the machine's own ends at its unmount while the lab runs" outsider_ends_at_its_unmount
    if ! outsider_gone; then
        kill "$OUTSIDER_PID"
        fusermount3 -uz "$OUT/outsider/mount" 2>/dev/null || true
    fi
}

[ "$group" = ssh ] && outsider_up
prepare
case "$group" in
    ssh) test_outsider; test_ssh ;;
    all) for c in "${TVL_CASES[@]}"; do
             if [ "$c" = unmounted ]; then test_unmounted; else test_case "$c"; fi
         done
         test_ssh ;;
    unmounted) test_unmounted ;;
    *) test_case "$group" ;;
esac
check_summary lab
