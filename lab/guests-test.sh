#!/usr/bin/env bash
# The kernel lab's test (CTest runs it): guests with Debian's kernel, one
# clean case and one broken one, ping_pong and the driver's verdict on
# each, and nothing left behind, also after a Ctrl-C while the guests boot.
#
#   guests-test.sh
#
# Exits 77 (skipped) with the reason when this machine cannot boot a guest.
# Environment: TVK_BUILD (the build), TVL_SANITIZED (ON: skipped, the plain
# build runs it), TVK_TEST_SECONDS (10).
set -euo pipefail
LAB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lab/guests.sh
source "$LAB/guests.sh"
# shellcheck source=tests/support/check.sh
source "$LAB/../tests/support/check.sh"
[ "${TVL_SANITIZED:-OFF}" = ON ] && skip "the kernel lab runs in the plain build only (its guests run the build's programs)"
why="$(tvk_why_not)"
[ -z "$why" ] || skip "no guest can boot here: $why"
need_built "$BUILD" console/TarvelD console/TarvelO tools/tarvelrun

OUT="$BUILD/lab-test/guests"
rm -rf "$OUT"
mkdir -p "$OUT"

# What a run of the lab leaves of itself: its namespace, its qemu, its
# folder. Nothing, once it has ended.
leftovers() {  # NS STATE
    local left=""
    ip netns list | awk '{print $1}' | grep -qx "$1" && left="$left namespace $1;"
    [ -n "$2" ] && [ -e "$2" ] && left="$left folder $2;"
    local p
    for p in $(pgrep -x qemu-system-x86 2>/dev/null); do
        tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF -- "$2/initramfs.gz" && left="$left qemu $p;"
    done
    echo "$left"
}

# A Ctrl-C while the guests boot: the lab's whole process group gets it, as
# from a terminal, and everything it made goes.
test_interrupted() {
    # A shell's background job ignores SIGINT; a terminal's job does not.
    /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp("bash", ["bash"] + sys.argv[1:])' "$LAB/guests.sh" run nfs3 >"$OUT/interrupted.txt" 2>&1 &
    local pid=$! ns="tvk-$!" state="" i q
    for ((i = 0; i < 600; i++)); do
        q="$(ip netns pids "$ns" 2>/dev/null | head -1 || true)"
        [ -n "$q" ] && state="$(tr '\0' '\n' <"/proc/$q/cmdline" | sed -n 's|/initramfs.gz$||p')"
        [ -n "$state" ] && break
        sleep 0.1
    done
    check "interrupted: the server guest was starting" test -n "$state"
    kill -INT -- "-$pid"
    local ended=n
    for ((i = 0; i < 300; i++)); do
        kill -0 "$pid" 2>/dev/null || { ended=y; break; }
        sleep 0.1
    done
    [ "$ended" = y ] || kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
    check "interrupted: the lab ended within 30 s of the Ctrl-C" test "$ended" = y
    check "interrupted: nothing is left ($(leftovers "$ns" "$state"))" test -z "$(leftovers "$ns" "$state")"
}

verdict_word() { sed -n "s/^$1=//p" "$2"; }

# One case on the guests that are up: what ping_pong and the verdict say.
test_case() {  # CASE MUST-BE
    local c="$1" want="$2" o="$OUT/$1" rc=0 pp
    mkdir -p "$o"
    tvk_mount_all "$c" || { check "$c: the clients mount the share" false; return; }
    pp="$(tvk_ping_pong "$TVK_MNT" "pp-$$-$c.dat" 8 "$o/ping_pong")"
    tvk_tarvel "$TVK_MNT/t-$$-$c.lck" "${TVK_TEST_SECONDS:-10}" "$o" || rc=$?
    tvk_umount_all
    cat "$o/table.txt"
    /usr/bin/python3 "$LAB/tally.py" --verdict "$o/run.json" >"$o/verdict.sh" || true
    check "$c: every copy ran its test" test "$(verdict_word every_copy_ran "$o/verdict.sh")" = true
    check "$c: the driver checked data coherence" test "$(verdict_word coherence_checked "$o/verdict.sh")" = true
    if [ "$want" = coherent ]; then
        check "$c: ping_pong: $pp" grep -q '^coherent' <<<"$pp"
        check "$c: the verdict is clean (exit code $rc)" test "$rc" = 0
    else
        check "$c: ping_pong: $pp" grep -q '^broken' <<<"$pp"
        check "$c: the verdict is broken (exit code $rc)" test "$rc" = 1
        check "$c: the locking verdict is broken" test "$(verdict_word locking_broken "$o/verdict.sh")" = true
    fi
}

test_interrupted

# Two clients are enough for a lock between guests, and on two processors
# the fourth guest would only slow the others.
TVK_CLIENTS=(c1 c2)
TVK_OUT="$OUT"
TVK_NO_GUEST_EXIT=77
tvk_up
ns="$TVK_NS"
state="$TVK_STATE"
check "the clients run the machine's kernel package, each its own ($(tvk_on c1 uname -r </dev/null))" \
    test "$(tvk_on c1 uname -r </dev/null) $(tvk_on c2 hostname </dev/null)" = "$(tvk_kernel_version) c2"
check "a guest whose host key is not known is refused" \
    grep -q "Host key verification failed" <<<"$(tvk_ns_exec ssh -F "$TVK_STATE/ssh_config" \
        -o "UserKnownHostsFile=/dev/null" c1 true </dev/null 2>&1)"
tvk_wait_grace
test_case nfs3 coherent
test_case nfs3-nolock broken
tvk_down
check "after the run nothing is left ($(leftovers "$ns" "$state"))" test -z "$(leftovers "$ns" "$state")"
check_summary guests
