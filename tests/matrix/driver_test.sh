#!/usr/bin/env bash
# The run driver with bad settings: each copy's trouble is named, the other
# copies still run and are reported, and the exit status tells.
#   driver_test.sh BUILD_DIR
set -uo pipefail
RUN="$1/tools/tarvelrun"
DIR="$(mktemp -d /tmp/tarvel-driver.XXXXXX)"
trap 'rm -rf "$DIR"' EXIT
passes=0 failures=0
has() { grep -qF -- "$2" <<<"$1"; }
check() {
    if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

out="$("$RUN" --quiet --file "$DIR/missing/dir/LOCKTST.LCK" --logs "$DIR" --seconds 1 TarvelD TarvelO)"
status=$?
echo "$out"
check "a test file in a missing directory is named for each copy" \
    bash -c "[ \$(echo '$out' | grep -c 'exited at start with exit code 1') = 2 ] && echo '$out' | grep -q 'Error #101'"
check "and the status says a copy did not run" test "$status" = 3

out="$("$RUN" --quiet --file "$DIR/LOCKTST.LCK" --logs "$DIR" --seconds 2 TarvelX TarvelD TarvelO=OK)"
status=$?
echo "$out"
check "an unknown program is named" has "$out" "copy 1 (TarvelX -): unknown program name 'TarvelX'"
check "the other copies still run and are reported" \
    bash -c "echo '$out' | awk '\$2 == \"TarvelD\" && \$4 > 0' | grep -q . && echo '$out' | awk '\$3 == \"OS2OK\" && \$4 > 0' | grep -q ."
check "the status says a copy did not run" test "$status" = 3
check "every copy's log is kept" test -s "$DIR/TarvelD-D1.log" -a -s "$DIR/TarvelO-OK.log"

# A file whose record B was overwritten while nobody held the lock is what
# broken locking leaves behind: the verdict says so and the status is 1.
printf 'FOREIGN' | dd of="$DIR/LOCKTST.LCK" bs=1 seek=100 conv=notrunc status=none
out="$("$RUN" --quiet --file "$DIR/LOCKTST.LCK" --logs "$DIR" --seconds 1 TarvelD=SEES)"
status=$?
echo "$out"
check "a misplaced signature gives the failed verdict and status 1" \
    bash -c "[ $status = 1 ] && echo '$out' | grep -q '^verdict: LOCKING FAILED: 1 misplaced signatures'"

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
