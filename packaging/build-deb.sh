#!/usr/bin/env bash
# Builds the Debian package the Debian way, from a copy of this source tree
# (dpkg-buildpackage writes beside the tree it builds, and into it), then
# checks the package with lintian and the build log with blhc.
#   packaging/build-deb.sh OUT_DIR
# Leaves in OUT_DIR: tarvel_VERSION_ARCH.deb, its -dbgsym package, the
# .changes and .buildinfo, build.log, lintian.log and blhc.log. Exit status
# 0 when the build worked and neither lintian (--pedantic) nor blhc found
# anything; 1 else.
set -euo pipefail
SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$1"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
rm -rf "$OUT/src" "$OUT"/tarvel*_*
mkdir -p "$OUT/src"
# The tree without what builds and runs leave in it.
tar -C "$SRC" --exclude=./.git --exclude='./build*' --exclude=./out --exclude='./obj-*' \
    --exclude=./debian/tarvel --exclude=./debian/.debhelper --exclude=./debian/tmp -cf - . | tar -C "$OUT/src" -xf -

echo "build-deb: dpkg-buildpackage in $OUT/src (log in $OUT/build.log)" >&2
# The build's own lines go to the terminal as they come (ninja counts its
# steps) and to the log that blhc reads.
jobs="$(nproc)"
set +e
(cd "$OUT/src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) 2>&1 |
    tee "$OUT/build.log" | { if [ -t 2 ]; then grep --line-buffered -E '^\[[0-9]+/[0-9]+\]|^dpkg-|^ dh_|error' >&2; else cat >/dev/null; fi; }
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
    tail -40 "$OUT/build.log" >&2
    echo "build-deb: dpkg-buildpackage failed ($rc); the log is $OUT/build.log" >&2
    exit 1
fi
status=0
deb="$(ls "$OUT"/tarvel_*.deb)"
# Every tag it shows counts, down to pedantic and experimental ones; what is
# accepted is overridden in debian/tarvel.lintian-overrides, with why.
lintian --pedantic --info --display-experimental --tag-display-limit 0 "$OUT"/tarvel_*.changes \
    >"$OUT/lintian.log" 2>"$OUT/lintian.err" || true
if grep -qE '^[EWIPX]:' "$OUT/lintian.log"; then
    cat "$OUT/lintian.log" >&2
    echo "build-deb: lintian --pedantic has something to say (above; $OUT/lintian.log)" >&2
    status=1
fi
if ! blhc "$OUT/build.log" >"$OUT/blhc.log" 2>&1; then
    cat "$OUT/blhc.log" >&2
    echo "build-deb: blhc found build flags missing (above; $OUT/blhc.log)" >&2
    status=1
fi
echo "$deb"
exit $status
