#!/usr/bin/env bash
# Configures copies of the source tree with one part taken away and expects
# CMake to refuse each, naming what is missing; an intact copy, and one
# without TarvelW when it is turned off on purpose, must configure.
#   missing_part_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
tarvel_tempdir work tarvel-results-parts

# Only what CMake reads: the CMake files and the sources (no build trees).
tar -C "$src" --exclude='./build*' --exclude=./.git --exclude=./out -cf "$work/tree.tar" .

# expected result | folder taken away | extra cmake options
cases=(
    "ok   -                  -"
    "fail engine             -"
    "fail console            -"
    "fail platform/dos       -"
    "fail os/os2             -"
    "fail tools/rc           -"
    "fail windows            -"
    "fail tests/console      -"
    "fail tests/lab          -"
    "fail tests/support      -"
    "fail packaging          -"
    "fail tools/tarvelfs      -"
    "fail tests/results       -"
    "ok   windows            -DTARVEL_WINDOWS=OFF"
)

run_case() {  # index expected folder option
    local dir="$work/$1" expect="$2" gone="$3" opt="$4"
    mkdir -p "$dir/src"
    tar -C "$dir/src" -xf "$work/tree.tar"
    [ "$gone" != - ] && rm -rf "${dir:?}/src/$gone"
    local opts=()
    [ "$opt" != - ] && opts+=("$opt")
    cmake -S "$dir/src" -B "$dir/build" -G Ninja "${opts[@]}" >"$dir/out" 2>&1
    local rc=$?
    if [ "$expect" = ok ]; then
        if [ $rc -ne 0 ]; then
            echo "FAIL: without '$gone' ($opt) configure failed:"; tail -20 "$dir/out"; return 1
        fi
        if [ "$opt" = -DTARVEL_WINDOWS=OFF ] && ! grep -q "TarvelW, its stand-in and its tests are left out" "$dir/out"; then
            echo "FAIL: TarvelW left out without saying so"; return 1
        fi
    else
        if [ $rc -eq 0 ]; then
            echo "FAIL: without '$gone' configure exited 0"; return 1
        fi
        # CMake wraps its messages at spaces.
        if ! tr -s ' \n' '  ' <"$dir/out" | grep -q "part of the source tree is missing: $dir/src/$gone/CMakeLists.txt"; then
            echo "FAIL: without '$gone' configure failed but did not name the part:"; tail -20 "$dir/out"; return 1
        fi
    fi
    echo "ok: $expect without '$gone' $opt"
}

pids=()
i=0
for c in "${cases[@]}"; do
    read -r expect gone opt <<<"$c"
    run_case "$i" "$expect" "$gone" "$opt" >"$work/result.$i" 2>&1 &
    pids+=($!)
    i=$((i + 1))
done
status=0
for j in "${!pids[@]}"; do
    wait "${pids[$j]}" || status=1
    cat "$work/result.$j"
done
exit $status
