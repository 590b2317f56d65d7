#!/usr/bin/env bash
# Builds the Debian package the Debian way (packaging/build-deb.sh:
# dpkg-buildpackage from a copy of the source, lintian --pedantic, blhc),
# unpacks it into a scratch root (dpkg -x: no maintainer scripts, nothing
# outside the root) and runs what it installed from there: tarvelrun with a
# TarvelD, a TarvelO and a TarvelW copy (on an Xvfb display it starts),
# tarvelfs on a scratch mount, and every manual page through man.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$1"
source="$2"
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; status=1; }
status=0

for tool in dpkg-buildpackage dh dpkg-deb dpkg-shlibdeps lintian blhc man gzip file convert; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (./run package installs what it needs)"
done
[ -f "$build/packaging/cmake_install.cmake" ] || skip "this build has no package (TarvelW left out)"

# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
tarvel_tempdir work tarvel-results-package
cleanup() {
    grep -q " $work/fs/mnt " /proc/self/mountinfo 2>/dev/null && fusermount3 -u "$work/fs/mnt"
    [ -n "${fspid:-}" ] && kill "$fspid" 2>/dev/null
}
tarvel_at_exit cleanup

# Two processors are enough for the suite's machine; the build is the
# programs alone.
if ! DEB_BUILD_OPTIONS="parallel=2" "$source/packaging/build-deb.sh" "$work/out" >"$work/build-deb.log" 2>&1; then
    cat "$work/build-deb.log"
    fail "packaging/build-deb.sh: the build, lintian --pedantic or blhc failed"
    [ -f "$work/out/tarvel_"*.deb ] 2>/dev/null || exit 1
fi
deb="$(ls "$work"/out/tarvel_*_*.deb | grep -v dbgsym)"
[ -s "$work/out/lintian.log" ] && fail "lintian --pedantic: $(cat "$work/out/lintian.log")"
grep -q "dh_auto_build" "$work/out/build.log" || fail "the package was not built by debhelper"
ls "$work"/out/tarvel-dbgsym_*.deb >/dev/null 2>&1 || fail "no -dbgsym package beside $deb"

# Dependencies come from what the programs link; gnuplot draws the report.
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libfltk1.3 libstdc++6 libx11-6 libfuse3-3; do
    [[ "$depends" == *"$lib "* || "$depends" == *"$lib," || "$depends" == *"$lib" ]] ||
        fail "Depends lacks $lib: $depends"
done
[[ "$(dpkg-deb -f "$deb" Recommends)" == *gnuplot-nox* ]] || fail "gnuplot-nox is not recommended"

root="$work/root"
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x"; exit 1; }
for f in usr/bin/TarvelD usr/bin/TarvelO usr/bin/TarvelW usr/bin/tarvelrun usr/bin/tarvelfs \
         usr/share/doc/tarvel/README.md.gz usr/share/doc/tarvel/lab/README.md.gz usr/share/doc/tarvel/RESULTS.md.gz \
         usr/share/doc/tarvel/copyright usr/share/doc/tarvel/changelog.gz \
         usr/share/applications/tarvelw.desktop usr/share/pixmaps/tarvelw.xpm; do
    [ -e "$root/$f" ] || fail "not installed: /$f"
done
# The programs are stripped (their symbols are in the -dbgsym package) and
# built with the hardening flags.
for prog in "$root"/usr/libexec/tarvel/*/*; do
    [ -L "$prog" ] && continue
    info="$(file -L "$prog")"
    [[ "$info" == *"ELF"* ]] || continue
    [[ "$info" == *", stripped"* ]] || fail "not stripped: $info"
    readelf -S "$prog" | grep -q "\.comment" && fail "$prog keeps its .comment section"
done
# The README shipped names nothing that is not shipped: no build-tree path,
# and every link leads to a file in the package.
readme="$work/README.md"
zcat "$root/usr/share/doc/tarvel/README.md.gz" >"$readme"
grep -nE '(^|[ `(])(\./run|build/|tools/tarvelrun/|\./)' "$readme" && fail "the shipped README names build-tree paths"
grep -oE '\]\([^)#]+\)' "$readme" | sed 's/^](//; s/)$//' | while read -r link; do
    case "$link" in *://*) continue ;; esac
    [ -e "$root/usr/share/doc/tarvel/$link" ] || [ -e "$root/usr/share/doc/tarvel/$link.gz" ] ||
        echo "FAIL: the shipped README links to $link, which is not shipped"
done | tee "$work/links"
[ -s "$work/links" ] && status=1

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

# Every document a manual page names is in the package, under that name.
for doc in $(zcat "$root"/usr/share/man/man1/*.1.gz | grep -o '/usr/share/doc/tarvel/[^ ]*' | sort -u); do
    [ -e "$root$doc" ] || fail "a manual page names $doc, which is not installed"
done

# The installed driver says what it is, then runs every installed program:
# the console ones on their terminals, TarvelW on an Xvfb display through
# the installed script. Nothing outside the scratch root is used.
version="$("$root/usr/bin/tarvelrun" --version)"
[ "$version" = "tarvelrun (Tarvel) $(dpkg-deb -f "$deb" Version)" ] || fail "tarvelrun --version says '$version'"
"$root/usr/bin/tarvelrun" --help >"$work/help" 2>&1 && grep -q "^usage: tarvelrun" "$work/help" ||
    fail "tarvelrun --help: $(head -2 "$work/help")"

copies=(TarvelD=PKG1 TarvelO=PKG2)
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xclip >/dev/null; then
    copies+=(TarvelW=PKG3)
else
    echo "note: Xvfb, xdotool or xclip missing; TarvelW was run only without a display"
fi
mkdir -p "$work/run"
# The test file is made first, by one copy alone: copies that start at once
# on a missing file race to make it.
# One copy on one folder is one client, which is all this run is for.
(cd "$work/run" && "$root/usr/bin/tarvelrun" --single-client --file "$work/run/LOCKTST.LCK" --logs "$work/run/logs" \
    --seconds 1 TarvelD=PKG0) >"$work/run/out0" 2>&1 || { cat "$work/run/out0"; fail "installed tarvelrun with one TarvelD"; }
(cd "$work/run" && env -u DISPLAY "$root/usr/bin/tarvelrun" --file "$work/run/LOCKTST.LCK" \
    --logs "$work/run/logs" --seconds 3 --json "$work/run/run.json" "${copies[@]}") >"$work/run/out" 2>"$work/run/err"
rc=$?
# A TarvelW beside fast console copies may be starved of the lock; that is
# exit status 3 with the copy named, and still a run of every program.
if [ $rc -ne 0 ] && [ $rc -ne 3 ]; then
    cat "$work/run/out" "$work/run/err"
    fail "installed tarvelrun with ${copies[*]} exited $rc"
fi
grep -q "^verdict: .*no sign of broken locking" "$work/run/out" ||
    { cat "$work/run/out" "$work/run/err"; fail "no clean verdict from the installed programs"; }
for c in "${copies[@]}"; do
    log="$work/run/logs/${c%%=*}-${c#*=}.log"
    grep -q "Number of readback verify errors" "$log" 2>/dev/null ||
        { cat "$work/run/out" "$work/run/err"; fail "no statistics in $log"; }
done
grep -q '"format": "tarvelrun-result"' "$work/run/run.json" 2>/dev/null || fail "no JSON document from --json"

# Without a display TarvelW says so.
env -u DISPLAY "$root/usr/bin/TarvelW" >/dev/null 2>"$work/w.err"
rc=$?
[ $rc -eq 1 ] && grep -q "needs a display" "$work/w.err" ||
    fail "TarvelW without a display: exit $rc, $(cat "$work/w.err")"

# tarvelfs, where it was built: a healthy mount passes a file through to its
# backing folder and ends with status 0 when unmounted.
if [ -e "$root/usr/bin/tarvelfs" ]; then
    if [ -w /dev/fuse ] && command -v fusermount3 >/dev/null; then
        mkdir -p "$work/fs/backing" "$work/fs/mnt"
        "$root/usr/bin/tarvelfs" "$work/fs/backing" "$work/fs/mnt" -f 2>"$work/fs/err" &
        fspid=$!
        mounted=""
        for _ in $(seq 400); do
            grep -q " $work/fs/mnt " /proc/self/mountinfo && { mounted=1; break; }
            kill -0 "$fspid" 2>/dev/null || break
            sleep 0.05
        done
        if [ -n "$mounted" ]; then
            echo through >"$work/fs/mnt/file" 2>/dev/null
            [ "$(cat "$work/fs/backing/file" 2>/dev/null)" = through ] ||
                fail "tarvelfs did not pass a file through: $(cat "$work/fs/err")"
            fusermount3 -u "$work/fs/mnt" 2>/dev/null
        else
            fail "tarvelfs did not mount: $(cat "$work/fs/err")"
        fi
        for _ in $(seq 400); do kill -0 "$fspid" 2>/dev/null || break; sleep 0.05; done
        if kill -0 "$fspid" 2>/dev/null; then
            kill "$fspid"
            wait "$fspid"
            fail "tarvelfs did not end when unmounted"
        else
            wait "$fspid" || fail "tarvelfs ended with $?: $(cat "$work/fs/err")"
        fi
        fspid=""
    else
        echo "note: no usable /dev/fuse or fusermount3; tarvelfs was not mounted"
    fi
fi

[ $status -eq 0 ] && echo "ok: $(basename "$deb") builds with dpkg-buildpackage, passes lintian --pedantic and blhc, installs and runs"
exit $status
