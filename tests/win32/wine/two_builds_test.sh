#!/usr/bin/env bash
# The same source built in other folders gives the same programs, byte for
# byte: a copy of the source under another name, built in a folder beside
# it, against the build of the tests under Wine. Their debugging
# information is compared too.
#   two_builds_test.sh SOURCE WIN64BUILD
set -u
src="$1" win="$2"
. "$src/tests/support/tempdir.sh"
. "$src/tests/support/check.sh"
tarvel_tempdir dir tarvel-two-builds
copy="$dir/elsewhere/tarvel-copy" out="$dir/another-build"
mkdir -p "$copy"
# The tree without its build folders and history.
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
if ! { cmake -S "$copy" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/mingw-w64.cmake" >/dev/null &&
       cmake --build "$out" -j 2 --target tarvel_zip >"$dir/build.log" 2>&1; }; then
    tail -20 "$dir/build.log"
    echo "FAILED: the second build"
    exit 1
fi
for f in zip/TarvelD.exe zip/TarvelO.exe zip/TarvelW.exe zip/TarvelJ.exe \
         debug/TarvelD.exe.debug debug/TarvelO.exe.debug debug/TarvelW.exe.debug debug/TarvelJ.exe.debug; do
    check "$f is the same in $win and $out ($(stat -c %s "$out/$f") bytes)" cmp "$win/$f" "$out/$f"
done
check_summary
