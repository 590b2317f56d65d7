#!/usr/bin/env bash
# The shell tests' temporary folders: each script's exit status stays its
# own (a cleanup that ate a failure would make every failing test pass), its
# own cleaning up runs before the folders go, and TARVEL_KEEP_TEST_DIRS=1
# keeps them.
set -uo pipefail
HELPER="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tempdir.sh"
# shellcheck source=tests/support/tempdir.sh
source "$HELPER"
# shellcheck source=tests/support/check.sh
source "$(dirname "$HELPER")/check.sh"
tarvel_tempdir OUT tarvel-tempdir-test

# A script that makes two folders (one in BASE), registers two cleanups
# that note whether the folder is still there, then ends with BODY.
script() {  # BODY
    cat <<SCRIPT
set -euo pipefail
source '$HELPER'
tarvel_tempdir A tarvel-case
tarvel_tempdir B tarvel-case '$OUT'
echo "\$A \$B" >'$OUT/paths'
first() { test -d "\$A" && echo first >>'$OUT/order'; }
second() { test -d "\$A" && echo second >>'$OUT/order'; false; }
tarvel_at_exit first
tarvel_at_exit second
touch "\$A/file" "\$B/file"
$1
SCRIPT
}

# body | its exit status | TARVEL_KEEP_TEST_DIRS
cases=(
    "exit 0|0|"
    "exit 3|3|"
    "false|1|"
    "kill -TERM \$\$|143|"
    "exit 0|0|1"
    "exit 4|4|0"
)
for c in "${cases[@]}"; do
    IFS='|' read -r body want keep <<<"$c"
    rm -f "$OUT/order" "$OUT/paths"
    script "$body" >"$OUT/case.sh"
    TARVEL_KEEP_TEST_DIRS="$keep" bash "$OUT/case.sh" 2>"$OUT/err"
    status=$?
    read -r a b <"$OUT/paths"
    check "'$body': exit status $want" test "$status" = "$want"
    check "'$body': the script's cleanups ran, last given first, before the folders went" \
        test "$(tr '\n' ' ' <"$OUT/order")" = "second first "
    if [ "$keep" = 1 ]; then
        check "'$body' kept: both folders are there and named" \
            test -f "$a/file" -a -f "$b/file" -a "$(cat "$OUT/err")" = "kept test folder: $a
kept test folder: $b"
        rm -rf "$a" "$b"
    else
        check "'$body': both folders are gone" test ! -e "$a" -a ! -e "$b"
        check "'$body': nothing said" test ! -s "$OUT/err"
    fi
done
said="$(bash -c "source '$HELPER'; tarvel_tempdir X tarvel-none /nonexistent-folder; echo not reached" 2>&1)"
status=$?
check "a folder that cannot be made ends the script (exit status $status), saying where and why" \
    test "$status" = 1 -a "$(tail -n 1 <<<"$said")" = "cannot make a test folder in /nonexistent-folder" \
    -a -n "$(grep 'No such file or directory' <<<"$said")"
check_summary
