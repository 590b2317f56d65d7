#!/usr/bin/env bash
# The habits CI holds the tree to: one format (.clang-format) for every C++
# file, and clang-tidy (.clang-tidy) and cppcheck clean on the product code.
#   tools/lint.sh BUILD_DIR [format|tidy|cppcheck ...]   (all three by default)
# BUILD_DIR is a configured build tree: its compile_commands.json says how each
# file is compiled. Prints each finding and exits 1 if there is one.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:?usage: tools/lint.sh BUILD_DIR [format|tidy|cppcheck ...]}" && pwd)"
shift
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(format tidy cppcheck)
JOBS="$(nproc)"

# The sources as the build compiles them whose path in the tree matches the
# regular expression $1, less what the build generates.
sources() {
    python3 - "$BUILD/compile_commands.json" "$ROOT" "$1" <<'PY'
import json, re, sys
root = sys.argv[2] + "/"
want = re.compile(sys.argv[3])
files = sorted({e["file"] for e in json.load(open(sys.argv[1]))})
for f in files:
    if f.startswith(root) and "/build" not in f[len(root):] and want.match(f[len(root):]):
        print(f)
PY
}
# The product's: everything but the tests.
product_sources() { sources '(?!tests/)'; }
# Where every result of a system call is checked or dropped with its reason
# (tools/results.clang-tidy lists the calls): all but the tests. The files
# built for Windows only are not compiled here, so not seen.
RESULTS_FOLDERS='(os|bench|tools|tests/support)/'

# clang-tidy on the files given on standard input, with "$@": prints the
# findings and fails on one, or on a clang-tidy that failed without one.
tidy() {
    local out rc
    # clang does not take gcc's link-time optimisation flags; they do not
    # change what the code means.
    out="$(xargs -P "$JOBS" -n 4 clang-tidy -p "$BUILD" --quiet --extra-arg=-Wno-ignored-optimization-argument \
        --extra-arg=-Wno-unknown-warning-option "$@" 2>&1)"
    rc=$?
    if grep -qE "(warning|error):" <<<"$out"; then
        grep -A3 -E "(warning|error):" <<<"$out"
        return 1
    elif [ "$rc" -ne 0 ]; then
        # Findings are errors (WarningsAsErrors), so a failure with none is
        # clang-tidy itself failing: missing, crashed, or without the
        # compile commands. Nothing was checked then.
        printf '%s\n' "$out" | tail -n 20
        echo "lint: clang-tidy failed (exit status $rc) without a finding: the code was not checked" >&2
        return 1
    fi
}

status=0
for part in "${parts[@]}"; do
    case "$part" in
        format)
            echo "lint: clang-format" >&2
            (cd "$ROOT" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror) || status=1
            ;;
        tidy)
            echo "lint: clang-tidy" >&2
            product_sources | tidy --header-filter="^$ROOT/(bench|console|engine|log|os|platform|tools|windows)/" ||
                status=1
            echo "lint: clang-tidy, results of system calls" >&2
            sources "$RESULTS_FOLDERS" | tidy --config-file="$ROOT/tools/results.clang-tidy" \
                --header-filter="^$ROOT/$RESULTS_FOLDERS" || status=1
            ;;
        cppcheck)
            echo "lint: cppcheck" >&2
            # Plain loops are this code's style where an algorithm would only
            # rename them; the rest of style, warning, performance and
            # portability holds.
            cppcheck --project="$BUILD/compile_commands.json" -q -j "$JOBS" --std=c++20 \
                --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
                --suppress=missingIncludeSystem --suppress=useStlAlgorithm \
                -i"$ROOT/tests" -i"$BUILD" || status=1
            ;;
        *) echo "lint: unknown part $part (format, tidy or cppcheck)" >&2; exit 2 ;;
    esac
done
exit $status
