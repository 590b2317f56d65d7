#!/usr/bin/env bash
# Builds the Debian package from this build, checks it with lintian,
# unpacks it into a scratch root (dpkg -x: no maintainer scripts, nothing
# outside the root) and runs what it installed from there: tarvelrun with a
# TarvelD and a TarvelO copy, TarvelW on an Xvfb display through the
# installed script, and every manual page through man.
#   package_test.sh BUILD_DIR
set -uo pipefail
build="$1"
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; status=1; }
status=0

for tool in cpack dpkg-deb dpkg-shlibdeps man gzip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$build/CPackConfig.cmake" ] || skip "this build has no package (TarvelW left out)"
ls "$build"/packaging/icons/32x32/tarvelw.png >/dev/null 2>&1 ||
    skip "the package files were not built (ImageMagick's convert missing)"

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvel-results-package.XXXXXX")"
xvfb=""
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    [ -n "${wpid:-}" ] && kill "$wpid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb="$(ls "$work"/out/tarvel_*.deb)"

# Dependencies come from what the programs link.
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libfltk1.3 libstdc++6 libx11-6; do
    [[ "$depends" == *"$lib "* || "$depends" == *"$lib," || "$depends" == *"$lib" ]] ||
        fail "Depends lacks $lib: $depends"
done

if command -v lintian >/dev/null; then
    lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
        { cat "$work/lintian.log"; fail "lintian reports errors"; }
    grep '^E:' "$work/lintian.log" && fail "lintian reports errors"
else
    echo "note: lintian is not installed; the package was not checked by it"
fi

root="$work/root"
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x"; exit 1; }
for f in usr/bin/TarvelD usr/bin/TarvelO usr/bin/TarvelW usr/bin/tarvelrun \
         usr/share/doc/tarvel/README.md usr/share/doc/tarvel/lab/README.md \
         usr/share/doc/tarvel/copyright usr/share/doc/tarvel/changelog.gz \
         usr/share/applications/tarvelw.desktop usr/share/pixmaps/tarvelw.xpm; do
    [ -e "$root/$f" ] || fail "not installed: /$f"
done

# The desktop entry starts an installed program and names an icon that is
# there at the size its folder says.
exec_line="$(sed -n 's/^Exec=//p' "$root/usr/share/applications/tarvelw.desktop")"
[ -x "$root/usr/bin/${exec_line%% *}" ] || fail "the desktop entry runs '$exec_line', which is not installed"
icon="$(sed -n 's/^Icon=//p' "$root/usr/share/applications/tarvelw.desktop")"
for size in 32 64; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    file "$png" | grep -q "PNG image data, $size x $size" || fail "no ${size}x$size icon '$icon': $(file "$png")"
done

# Every program has its manual page, and each renders without a warning.
for prog in "$root"/usr/bin/*; do
    name="$(basename "$prog")"
    page="$root/usr/share/man/man1/$name.1.gz"
    [ -f "$page" ] || { fail "no manual page for $name"; continue; }
    out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err")"
    [ -s "$work/man.err" ] && fail "$name.1: $(cat "$work/man.err")"
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -q "^$section\$" <<<"$out" || fail "$name.1 has no $section section"
    done
done

# The installed driver runs the installed console programs.
mkdir -p "$work/run"
"$root/usr/bin/tarvelrun" --file "$work/run/LOCKTST.LCK" --logs "$work/run/logs" --seconds 2 \
    TarvelD=PKG1 TarvelO=PKG2 >"$work/run/out" 2>"$work/run/err"
rc=$?
if [ $rc -ne 0 ] || ! grep -q "^verdict: no sign of broken locking" "$work/run/out"; then
    cat "$work/run/out" "$work/run/err"
    fail "installed tarvelrun with TarvelD and TarvelO exited $rc"
fi
for log in "$work/run/logs/TarvelD-PKG1.log" "$work/run/logs/TarvelO-PKG2.log"; do
    grep -q "Number of readback verify errors" "$log" 2>/dev/null || fail "no statistics in $log"
done

# TarvelW: without a display it says so; on one it runs a test and ends
# through its menu, driven by the installed script.
env -u DISPLAY "$root/usr/bin/TarvelW" >/dev/null 2>"$work/w.err"
rc=$?
[ $rc -eq 1 ] && grep -q "needs a display" "$work/w.err" ||
    fail "TarvelW without a display: exit $rc, $(cat "$work/w.err")"
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xclip >/dev/null; then
    exec 5>"$work/display"
    Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -1 "$work/display")"
    (cd "$work/run" && exec "$root/usr/bin/TarvelW" >/dev/null 2>&1) &
    wpid=$!
    script="$root/usr/lib/tarvel/tools/tarvelw-user.sh"
    if bash "$script" start "$wpid" "$work/run/LOCKTST.LCK" "$work/run/w.log" PKG3 1 0 >"$work/w.out" 2>&1; then
        sleep 1
        bash "$script" stop "$wpid" >>"$work/w.out" 2>&1
        for _ in $(seq 100); do kill -0 "$wpid" 2>/dev/null || break; sleep 0.1; done
        if kill -0 "$wpid" 2>/dev/null; then
            fail "TarvelW did not end through File > Exit"
        else
            wait "$wpid"
            rc=$?
            [ $rc -eq 0 ] || fail "TarvelW ended with $rc"
            grep -q "Number of readback verify errors" "$work/run/w.log" || fail "no statistics in TarvelW's log"
        fi
        wpid=""
    else
        fail "the installed script could not start TarvelW: $(tail -1 "$work/w.out")"
    fi
else
    echo "note: Xvfb, xdotool or xclip missing; TarvelW was run only without a display"
fi

[ $status -eq 0 ] && echo "ok: $(basename "$deb") builds, passes lintian, installs and runs"
exit $status
