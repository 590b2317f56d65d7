#!/bin/sh
# Builds the Windows programs and their test programs for the tests under
# Wine, in a folder of the Linux build, on the two processors the test
# holds (its PROCESSORS), so the tests beside it keep theirs.
#   build.sh SOURCE BUILD
set -eu
src="$1" dir="$2"
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$dir" -j 2
