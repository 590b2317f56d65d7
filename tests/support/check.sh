# shellcheck shell=bash
# The shell tests' checks, sourced by each:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
#   check "the file is there" test -e "$f"
#   check "the verdict names it" has "$out" "verdict: "
#   check_summary            # the last line: the counts, and the test's status
#
# Every check says "ok: WHAT" or "FAILED: WHAT" and is counted; the test
# goes on after a failed one, so that one run shows all that is wrong.

passes=0 failures=0 failed_checks=""

# check WHAT COMMAND...: runs COMMAND; its status is the check's result.
check() {
    if "${@:2}"; then
        echo "ok: $1"
        passes=$((passes + 1))
    else
        echo "FAILED: $1"
        failures=$((failures + 1))
        failed_checks="$failed_checks
  $1"
    fi
}

# has TEXT PART / lacks TEXT PART: PART is (is not) in TEXT, as it stands.
has() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }

# ran_clean OUT PROGRAM SIGNATURE [HOST]: in the driver's table OUT the
# copy has its row (on HOST, when given) and no problem line under it. Its
# cycles may be 0: a copy kept from the lock by faster ones may make none
# in a short run, which is no fault.
ran_clean() {
    if [ $# -ge 4 ]; then
        awk -v p="$2" -v s="$3" -v h="$4" '$2 == p && $3 == s && $4 ~ /^[0-9]+$/ && $6 == h { found = 1 }
            END { exit !found }' <<<"$1" &&
            ! grep -q "^     copy [0-9]* ($2 $3[ )]" <<<"$1"
    else
        awk -v p="$2" -v s="$3" '$2 == p && $3 == s && $4 ~ /^[0-9]+$/ { found = 1 } END { exit !found }' <<<"$1" &&
            ! grep -q "^     copy [0-9]* ($2 $3): " <<<"$1"
    fi
}

# ran_cycling OUT PROGRAM SIGNATURE: as ran_clean, and the copy made at
# least one cycle.
ran_cycling() {
    awk -v p="$2" -v s="$3" '$2 == p && $3 == s && $4 ~ /^[1-9][0-9]*$/ { found = 1 } END { exit !found }' <<<"$1" &&
        ! grep -q "^     copy [0-9]* ($2 $3): " <<<"$1"
}

# skip WHY: this machine cannot run the test: says why and exits 77, which
# CTest counts as skipped.
skip() {
    echo "SKIP: $*"
    exit 77
}

# need_built BUILD PROGRAM...: the test fails at once when a program it runs
# is not in the build.
need_built() {
    local build="$1" f
    shift
    for f in "$@"; do
        [ -x "$build/$f" ] || { echo "FAIL: not built: $build/$f"; exit 1; }
    done
}

# check_summary [NAME]: the counts (after "NAME: "), the failed checks once
# more (a long output is often cut in the middle where CI shows it), and a
# status that fails when any check did. The test's last command.
check_summary() {
    echo "${1:+$1: }$passes passed, $failures failed"
    if [ -n "$failed_checks" ]; then printf 'FAILED:%s\n' "$failed_checks"; fi
    [ "$failures" = 0 ]
}
