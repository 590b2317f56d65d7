#!/usr/bin/env bash
# The zip for PCs as an administrator meets it: the stripped programs and
# the README in it, the debugging information in a zip of its own, each
# program with its version, description, manifest and icon, no build
# folder's path left in, and the README in CR LF with the version named.
#   zip_test.sh SOURCE WIN64BUILD
set -u
src="$1" win="$2"
version="$(sed -n 's/^project(Tarvel VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")"
major="${version%%.*}" minor="${version#*.}"
# shellcheck source=tests/support/check.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/check.sh"
same() { [ "$1" = "$2" ] || { printf 'got:  %s\nwant: %s\n' "$1" "$2"; false; }; }

zip="$win/tarvel-$version-win64.zip" debugzip="$win/tarvel-$version-win64-debug.zip"
check "the zip holds the three programs, the judge of their logs and the README" \
    same "$(unzip -Z1 "$zip" | sort | tr '\n' ' ')" "README-WINDOWS.txt TarvelD.exe TarvelJ.exe TarvelO.exe TarvelW.exe "
check "the debug zip holds each program's debugging information" \
    same "$(unzip -Z1 "$debugzip" | sort | tr '\n' ' ')" \
    "TarvelD.exe.debug TarvelJ.exe.debug TarvelO.exe.debug TarvelW.exe.debug "

declare -A description=(
    [TarvelD]="DOS version of Tarvel file locking test program"
    [TarvelO]="OS/2 version of Tarvel file locking test program"
    [TarvelW]="Windows version of Tarvel file locking test program"
    [TarvelJ]="Judge of Tarvel file locking test logs"
)
for name in TarvelD TarvelO TarvelW TarvelJ; do
    exe="$win/zip/$name.exe"
    sections="$(x86_64-w64-mingw32-objdump -h "$exe")"
    check "$name.exe has no debugging sections" lacks "$sections" ".debug_"
    check "$name.exe has no time stamp in its header" \
        has "$(x86_64-w64-mingw32-objdump -p "$exe")" "Time/Date		Thu Jan  1 00:00:00 1970"
    check "$name.exe names its .debug file" \
        same "$(x86_64-w64-mingw32-objdump -s -j .gnu_debuglink "$exe" | sed -n '/^ [0-9a-f]/p' | cut -c49- |
                tr -d '\n' | sed 's/\.debug.*/.debug/')" "$name.exe.debug"
    rc="$(x86_64-w64-mingw32-windres -i "$exe" -O rc 2>&1)"
    check "$name.exe has its version" has "$rc" " FILEVERSION $major, $minor, 0, 0"
    for value in "\"FileDescription\", \"${description[$name]}\"" "\"FileVersion\", \"$version\"" \
                 "\"ProductVersion\", \"$version\"" "\"OriginalFilename\", \"$name.exe\"" \
                 "\"ProductName\", \"Tarvel\""; do
        check "$name.exe: VALUE $value" has "$rc" "VALUE $value"
    done
    check "$name.exe runs as its user" has "$rc" 'requestedExecutionLevel level=""asInvoker""'
    check "$name.exe is written for Windows 7 to 11" \
        same "$(grep -o 'supportedOS Id=""{[0-9a-f-]*}""' <<<"$rc" | tr '\n' ' ')" \
        'supportedOS Id=""{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"" supportedOS Id=""{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"" supportedOS Id=""{1f676c76-80e1-4239-95bb-83d0f6d0da78}"" supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"" '
    if [ "$name" = TarvelW ]; then
        check "$name.exe is DPI-aware" has "$rc" '>true</dpiAware>'
    else
        check "$name.exe leaves DPI to Windows" lacks "$rc" 'dpiAware'
    fi
    check "$name.exe has an icon" has "$rc" "Type: group icon"
    for f in "$exe" "$win/debug/$name.exe.debug"; do
        check "$(basename "$f") holds no path of the build's folders" \
            same "$(grep -c -a -F -e "$src" -e "$win" "$f")" 0
    done
done

readme="$win/zip/README-WINDOWS.txt"
check "the README's lines all end in CR LF" \
    same "$(grep -c $'[^\r]$\|^$' "$readme")" 0
check "the README names the version" has "$(head -1 "$readme")" "Tarvel $version for Windows PCs"
check "the README says the log's folder must exist" has "$(tr -d '\r' <"$readme")" "Make the folder for each PC's log first"

check_summary
