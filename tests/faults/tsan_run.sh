#!/usr/bin/env bash
# tarvelfs's own tests against a tarvelfs built with ThreadSanitizer; fails on
# any report the mounts wrote, as well as on a failed test.
#   tsan_run.sh TARVELFS_TESTS REPORT_DIR
set -uo pipefail
tests="$1" reports="$2"
rm -rf "$reports"
mkdir -p "$reports"
TSAN_OPTIONS="log_path=$reports/race second_deadlock_stack=1" "$tests"
status=$?
found=("$reports"/race.*)
if [ -e "${found[0]}" ]; then
    echo "tsan_run: ThreadSanitizer reported in ${#found[@]} tarvelfs process(es):"
    cat "${found[@]}"
    exit 1
fi
exit $status
