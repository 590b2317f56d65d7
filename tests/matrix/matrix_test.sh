#!/usr/bin/env bash
# Which program accepts which test file, with all three running for real:
# a console-made file serves all three at once; a TarvelW-made file serves
# TarvelW and is refused by both console programs with the version warning
# and exit code 1; TarvelW's repair of a console-made file keeps the blank at
# offset 2085.
#   matrix_test.sh BUILD_DIR
set -uo pipefail
BUILD="$1"
RUN="$BUILD/tools/tarvelrun"
# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
# shellcheck source=tests/support/check.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
tarvel_tempdir DIR tarvel-matrix
unset DISPLAY  # TarvelW goes on an Xvfb of the driver's own
size_of() { stat -c %s "$1"; }
byte_at() { od -An -tx1 -j "$2" -N1 "$1" | tr -d ' \n'; }

# 1. A file made by a console program, used by all three at once.
mkdir "$DIR/console"
"$RUN" --quiet --file "$DIR/console/LOCKTST.LCK" --logs "$DIR/console" --seconds 1 TarvelD=MAKER >/dev/null
check "console-made file is 2086 bytes" test "$(size_of "$DIR/console/LOCKTST.LCK")" = 2086
# The three programs on one file of one mount: one client, as meant here.
out="$("$RUN" --quiet --single-client --file "$DIR/console/LOCKTST.LCK" --logs "$DIR/console" --seconds 8 \
    TarvelD TarvelO TarvelW)"
status=$?
echo "$out"
check "all three run on a console-made file with a clean verdict" test "$status" = 0
# Beside two fast copies TarvelW may be kept from the lock for the whole run
# (the retry pause is the design's): what must hold is that it took the file
# and ran its test, its row there with no problem line under it.
check "TarvelW ran its test on it" bash -c "awk '\$2 == \"TarvelW\" && \$4 ~ /^[0-9]+\$/' <<<\"\$1\" | grep -q . && ! grep -q '^     copy [0-9]* (TarvelW ' <<<\"\$1\"" _ "$out"
check "the file keeps its 2086 bytes and its trailing blank" \
    test "$(size_of "$DIR/console/LOCKTST.LCK")-$(byte_at "$DIR/console/LOCKTST.LCK" 2085)" = "2086-20"

# 2. A file made by TarvelW: TarvelW uses it, the console programs refuse it.
mkdir "$DIR/windowed"
"$RUN" --quiet --file "$DIR/windowed/LOCKTST.LCK" --logs "$DIR/windowed" --seconds 2 TarvelW=MAKER >/dev/null
check "TarvelW-made file is 2085 bytes ending in v1.10" \
    test "$(size_of "$DIR/windowed/LOCKTST.LCK"):$(tail -c 5 "$DIR/windowed/LOCKTST.LCK")" = "2085:v1.10"
"$RUN" --quiet --single-client --file "$DIR/windowed/LOCKTST.LCK" --logs "$DIR/windowed" --seconds 3 TarvelW=AGAIN \
    >/dev/null
check "TarvelW runs on a TarvelW-made file" test $? = 0
for program in TarvelD TarvelO; do
    out="$("$RUN" --quiet --file "$DIR/windowed/LOCKTST.LCK" --logs "$DIR/windowed" --seconds 1 "$program=REFUSED")"
    echo "$out"
    check "$program refuses a TarvelW-made file with its version warning and exit code 1" \
        bash -c "echo '$out' | grep -q 'refused the test file with its version warning (exit code 1)'"
    log="$DIR/windowed/$program-REFUSED.log"
    check "$program logs the version error and its 20-byte dump, and no END line" \
        bash -c "grep -q 'Database version error: Read()' '$log' && grep -qF '20 21 22 23 24 25 26 76 - 31 2E 31 30 2C 2D 2E 2F   \" !\"#\$%&v1.10,-./\"' '$log' && ! grep -q ' END.\\?\$' '$log'"
done
check "the refused file is left as it was" test "$(size_of "$DIR/windowed/LOCKTST.LCK")" = 2085

# 3. TarvelW repairs a damaged console-made file and keeps byte 2085.
mkdir "$DIR/repair"
"$RUN" --quiet --file "$DIR/repair/LOCKTST.LCK" --logs "$DIR/repair" --seconds 1 TarvelO=MAKER >/dev/null
printf 'DAMAGE' | dd of="$DIR/repair/LOCKTST.LCK" bs=64 count=1 iflag=fullblock oflag=seek_bytes seek=800 conv=notrunc status=none
out="$("$RUN" --quiet --file "$DIR/repair/LOCKTST.LCK" --logs "$DIR/repair" --seconds 2 TarvelW=FIXER)"
echo "$out"
check "TarvelW reports the damaged record as a misplaced signature" \
    bash -c "echo '$out' | grep -q 'misplaced signatures 1'"
check "after TarvelW's repair the file is 2086 bytes with its blank at 2085" \
    test "$(size_of "$DIR/repair/LOCKTST.LCK")-$(byte_at "$DIR/repair/LOCKTST.LCK" 2085)" = "2086-20"
check "record K is the reference again" \
    test "$(dd if="$DIR/repair/LOCKTST.LCK" bs=1 skip=800 count=6 status=none)" = "*+,-./"

# 4. IDs that mean something to a pattern are still the user's text: the
# start of TarvelW is seen in its log by the ID as typed.
mkdir "$DIR/ids"
for id in 'a[b' 'c\'; do
    out="$("$RUN" --quiet --single-client --file "$DIR/ids/LOCKTST.LCK" --logs "$DIR/ids" --seconds 1 "TarvelW=$id" 2>&1)"
    status=$?
    echo "$out"
    check "TarvelW with the ID $id starts and runs (exit status 0)" test "$status" = 0
    check "and its log has its settings line" grep -qF "Workstation ID: WIN$id" "$DIR/ids/TarvelW-${id//[^A-Za-z0-9]/_}.log"
done

check_summary
