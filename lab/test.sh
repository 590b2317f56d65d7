#!/usr/bin/env bash
# The lab's tests, one group per call (CTest runs each group as a test):
#
#   test.sh coherent   GlusterFS with client caching off and direct I/O: the
#                      probe's locks exclude across workstations and no
#                      locked increment is lost; one copy per workstation
#                      (four or more) for 20 seconds reports no unexpected
#                      or misplaced signature, no read-back error and no
#                      passing second lock, and every copy runs to its end
#   test.sh sshfs      sshfs with direct I/O: the probe's lock is granted on
#                      another workstation while one holds it; the copies
#                      report unexpected or misplaced signatures within 20 s
#   test.sh caching    GlusterFS and sshfs with their default caching: what
#                      the tester sees is printed; asserted only is what
#                      was seen every time (see README.md)
#   test.sh all        the three groups in one lab
#
# Exits 77 (skipped) with the reason when this machine cannot run the lab.
# Environment: TVL_BUILD (the build directory), TVL_TEST_SECONDS (20).
set -euo pipefail
LAB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lab/lab.sh
source "$LAB/lab.sh"

tvl_become_reaper "$0" "$@"
group="${1:-all}"
case "$group" in coherent | sshfs | caching | all) ;; *) sed -n '2,19p' "$0"; exit 2 ;; esac
SECONDS_PER_CASE="${TVL_TEST_SECONDS:-20}"

skip() {
    echo "SKIP: $*"
    exit 77
}
why="$(tvl_why_not)"
[ -z "$why" ] || skip "the lab cannot run on this machine: $why"
for f in console/TarvelD console/TarvelO tools/tarvelrun; do
    [ -x "$BUILD/$f" ] || { echo "FAIL: not built: $BUILD/$f"; exit 1; }
done

OUT="$BUILD/lab-test/$group"
rm -rf "$OUT"
mkdir -p "$OUT"
passed=0
failed=0
check() {  # DESCRIPTION COMMAND...
    local what="$1"
    shift
    if "$@"; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAIL: $what"
        failed=$((failed + 1))
    fi
}

total() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["total"][sys.argv[2]])' "$1" "$2"; }
first_sign() { /usr/bin/python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))["first_sign_seconds"]; print(-1 if v is None else int(v))' "$1"; }
copies_with_loops() {  # the copies whose final statistics show cycles
    grep -h '^Number of loops' "$1"/Tarvel*.log 2>/dev/null | awk '$NF > 0' | wc -l
}

# One case: the probe, then the tester. Leaves the probe's output in
# $OUT/CASE/probe.txt and the run's files in $OUT/CASE.
run_both() {
    local c="$1"
    mkdir -p "$OUT/$c"
    echo "=== $c: $(tvl_case_describe "$c") ==="
    tvl_case_up "$c"
    tvl_probe 400 "$(tvl_case_dir "$c")" | tee "$OUT/$c/probe.txt"
    tvl_clients_down
    run_case "$c" "$OUT/$c" || true
}

probe_says() { grep -q -- "$2" "$OUT/$1/probe.txt"; }
lost() { sed -n 's/.*, lost \(-\{0,1\}[0-9]*\)$/\1/p' "$OUT/$1/probe.txt"; }
rc_of() { cat "$OUT/$1/driver.rc" 2>/dev/null || echo none; }

test_coherent() {
    local c=gluster-coherent s="$OUT/gluster-coherent/summary.json"
    run_both "$c"
    check "coherent: a lock held on one workstation refuses another's request" \
        probe_says "$c" "another workstation's request refused"
    check "coherent: no locked increment lost across workstations" test "$(lost "$c")" = 0
    check "coherent: the driver's verdict is clean (exit code $(rc_of "$c"))" test "$(rc_of "$c")" = 0
    check "coherent: $WORKSTATIONS or more copies ran cycles to their final statistics" \
        test "$(copies_with_loops "$OUT/$c")" -ge "$WORKSTATIONS"
    local k
    for k in unexpected misplaced readback second; do
        check "coherent: no $k events" test "$(total "$s" "$k")" = 0
    done
}

test_sshfs() {
    local c=sshfs-direct s="$OUT/sshfs-direct/summary.json"
    run_both "$c"
    check "sshfs: a lock held on one workstation does not stop another's" \
        probe_says "$c" "another workstation's request granted"
    check "sshfs: on one workstation the lock still excludes" \
        probe_says "$c" "a request on the same workstation refused"
    check "sshfs: the driver reports failed locking (exit code $(rc_of "$c"))" test "$(rc_of "$c")" = 1
    check "sshfs: unexpected or misplaced signatures found" \
        test "$(($(total "$s" unexpected) + $(total "$s" misplaced)))" -gt 0
    local t
    t="$(first_sign "$s")"
    check "sshfs: the first one within $SECONDS_PER_CASE s (after $t s)" \
        test "$t" -ge 0 -a "$t" -le "$SECONDS_PER_CASE"
}

test_caching() {
    local c
    for c in gluster-cached sshfs-cached; do
        run_both "$c"
        check "$c: every copy ran its test (driver exit code $(rc_of "$c"))" \
            test "$(rc_of "$c")" = 0 -o "$(rc_of "$c")" = 1
    done
    check "gluster-cached: the lock still excludes across workstations" \
        probe_says gluster-cached "another workstation's request refused"
    check "gluster-cached: a workstation reads stale data: locked increments are lost" \
        test "$(lost gluster-cached)" -gt 0
    check "sshfs-cached: a lock held on one workstation does not stop another's" \
        probe_says sshfs-cached "another workstation's request granted"
}

prepare
case "$group" in
    coherent) test_coherent ;;
    sshfs) test_sshfs ;;
    caching) test_caching ;;
    all) test_coherent; test_sshfs; test_caching ;;
esac
echo "lab: $passed passed, $failed failed"
[ "$failed" = 0 ]
