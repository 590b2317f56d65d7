#!/usr/bin/env bash
# The kernel lab's fault test (./run lab runs it after the cases, ./run test
# does not: it needs four guests and four minutes): nfsd stopped and
# started again under NFSv4.2 while the copies and probes hold locks, and
# c3 cut off past its lease while a holder there has the copies' lock. A
# client whose locks were not reclaimed logs "NFS: SERVER: lost N locks" and
# tells no caller; the driver's verdict must name each such line under
# LOCKING FAILED with the client, and exit 1.
#
#   guests-fault-test.sh
#
# Exits 77 (skipped) with the reason when this machine cannot boot a guest,
# or when neither fault cost a client a lock (nothing to judge).
set -euo pipefail
LAB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lab/guests.sh
source "$LAB/guests.sh"

skip() { echo "SKIP: $*"; exit 77; }
[ "${TVL_SANITIZED:-OFF}" = ON ] && skip "the kernel lab runs in the plain build only"
why="$(tvk_why_not)"
[ -z "$why" ] || skip "no guest can boot here: $why"
[ -x "$BUILD/tools/tarvelrun" ] || { echo "FAIL: not built: $BUILD/tools/tarvelrun"; exit 1; }

OUT="$BUILD/lab-test/guests-fault"
rm -rf "$OUT"
mkdir -p "$OUT"
TVK_OUT="$OUT"
TVK_NO_GUEST_EXIT=77
: >"$OUT/faults.tsv"
tvk_up
tvk_wait_grace

# The lines a client's kernel added over the run that say it lost locks.
lost_lines() {  # DIR GUEST
    { diff "$1/dmesg-before-$2.txt" "$1/dmesg-after-$2.txt" || true; } |
        sed -n 's/^> \[ *[0-9.]*\] \(NFS: .*: lost [0-9]* locks\)$/\1/p' | sort -u
}

# The verdict of the run in DIR names every lost-locks line a client's
# kernel added over it, counts them, and the run exits 1; false where no
# kernel lost a lock (nothing to judge).
failed=0
judge_lost() {  # DIR WHAT
    local d="$1" what="$2" said="" g l
    for g in "${TVK_CLIENTS[@]}"; do
        while IFS= read -r l; do
            [ -n "$l" ] || continue
            said=y
            if grep -qxF "verdict: LOCKING FAILED: $g's kernel: $l" "$d/table.txt"; then
                echo "ok: $what: the verdict names $g's kernel: $l"
            else
                echo "FAIL: $what: $g's kernel logged \"$l\"; the verdict does not name it"
                failed=$((failed + 1))
            fi
        done < <(lost_lines "$d" "$g")
    done
    [ -n "$said" ] || { echo "$what: no client's kernel lost a lock"; return 1; }
    if [ "$(cat "$d/driver.rc")" = 1 ]; then
        echo "ok: $what: exit 1"
    else
        echo "FAIL: $what: exit $(cat "$d/driver.rc"), not 1"
        failed=$((failed + 1))
    fi
    grep -q '^verdict: LOCKING FAILED: \(.*; \)\?[0-9]* locks lost by a client.s kernel (' "$d/table.txt" ||
        { echo "FAIL: $what: the locking line does not count the kernels' lost locks"; failed=$((failed + 1)); }
}

# A restart costs a client a lock only where it held one then: two tries.
judged=""
for try in 1 2; do
    d="$OUT/nfsd-restart4-$try"
    tvk_run_fault nfsd-restart4 "$d"
    judge_lost "$d" "restart, try $try" && { judged=y; break; }
done

# c3 cut off past its lease while a holder there has the copies' lock: c3's
# kernel tells of the lost lock only once the cut is over, and the driver,
# which gave c3 up during the cut, must read it then.
d="$OUT/hold-cut-nfs4"
tvk_run_fault hold-cut-nfs4 "$d"
if judge_lost "$d" "the cut"; then
    judged=y
    if grep -q "^     copy 3 (TarvelO OS2K3 on c3): c3 stopped answering [0-9]* s into the run: it answered again by the run's end, and its log was collected then$" "$d/table.txt"; then
        echo "ok: the cut: c3's copy is named as given up and its log collected after the cut"
    else
        echo "FAIL: the cut: c3's copy is not named as given up with its log collected after the cut"
        failed=$((failed + 1))
    fi
fi
tvk_down
[ -n "$judged" ] || skip "in 2 restarts of nfsd and a cut of a holder no client's kernel lost a lock"
echo "guests fault: $failed failed"
[ "$failed" = 0 ]
