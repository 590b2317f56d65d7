#!/usr/bin/env bash
# tools/lint.sh's clang-tidy part against stand-ins for clang-tidy: a
# finding fails the lint, and so does a clang-tidy that fails or crashes
# without one, since then nothing was checked; only a clean run passes.
#   lint_status_test.sh SOURCE_DIR
set -uo pipefail
src="$(cd "$1" && pwd)"
# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
tarvel_tempdir work tarvel-lint-status

# One product file in the compile commands is all the part reads.
mkdir -p "$work/build" "$work/bin"
printf '[{"directory": "%s", "file": "%s/os/host/clock.cpp", "command": "c++ -c %s/os/host/clock.cpp"}]\n' \
    "$work/build" "$src" "$src" >"$work/build/compile_commands.json"

# expected lint status | what the stand-in clang-tidy does | text the lint must print
cases=(
    "0|exit 0|"
    "1|echo 'clock.cpp:1:1: error: a finding [bugprone-x]'; exit 1|error: a finding"
    "1|exit 1|clang-tidy failed (exit status 123) without a finding"
    "1|kill -SEGV \$\$|clang-tidy failed (exit status 125) without a finding"
)
failures=0
for c in "${cases[@]}"; do
    IFS='|' read -r want body text <<<"$c"
    printf '#!/bin/sh\n%s\n' "$body" >"$work/bin/clang-tidy"
    chmod +x "$work/bin/clang-tidy"
    out="$(PATH="$work/bin:$PATH" timeout 60 "$src/tools/lint.sh" "$work/build" tidy 2>&1)"
    got=$?
    if [ "$got" != "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
        echo "FAIL: clang-tidy that does '$body': lint status $got (want $want), said:"
        printf '%s\n' "$out" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok: clang-tidy that does '$body': lint status $got"
    fi
done
# No compile commands at all: nothing can be checked.
rm "$work/build/compile_commands.json"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/clang-tidy"
if PATH="$work/bin:$PATH" timeout 60 "$src/tools/lint.sh" "$work/build" tidy >/dev/null 2>&1; then
    echo "FAIL: a build folder without compile commands passed the lint"
    failures=$((failures + 1))
else
    echo "ok: a build folder without compile commands fails the lint"
fi
[ "$failures" -eq 0 ]
