#!/usr/bin/env bash
# The run driver with bad settings and troubled copies: each copy's trouble
# is named in one line, the other copies still run and are reported, and the
# exit status tells.
#   driver_test.sh BUILD_DIR
set -uo pipefail
RUN="$1/tools/tarvelrun"
# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
# shellcheck source=tests/support/check.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
tarvel_tempdir DIR tarvel-driver
# status_and STATUS WANTED OUTPUT REGEX
status_and() { [ "$1" = "$2" ] && grep -q -- "$4" <<<"$3"; }

mkdir -p "$DIR/empty" "$DIR/isdir.LCK"
# Copies started at once on a missing file race to create it: make it first.
"$RUN" --quiet --no-probe --file "$DIR/LOCKTST.LCK" --logs "$DIR/logs" --seconds 1 TarvelD=MAKE >/dev/null
# Cases: arguments | exit status | a line the output must hold | a copy that must still have run ("" for none)
while IFS='|' read -r name args want line runs; do
    [ -z "$name" ] && continue
    eval "set -- $args"
    out="$("$RUN" --quiet --no-probe --logs "$DIR/logs" --seconds 2 "$@" 2>&1)"
    status=$?
    echo "--- $name"; echo "$out"
    check "$name: exit status $want" test "$status" = "$want"
    check "$name: says '$line'" has "$out" "$line"
    [ -n "$runs" ] && check "$name: the other copy ran and is reported" ran_clean "$out" $runs
done <<EOF
missing test folder|--file "$DIR/missing/dir/LOCKTST.LCK" TarvelD TarvelO|3|copy 2 (TarvelO OS2O1): the folder $DIR/missing/dir of its test path $DIR/missing/dir/LOCKTST.LCK does not exist here|
one copy's test folder missing|--file "$DIR/LOCKTST.LCK" TarvelD TarvelO=NODIR:"$DIR/none/T.LCK"|3|copy 2 (TarvelO OS2NODIR): the folder $DIR/none of its test path|TarvelD DOSD1
unknown program|--file "$DIR/LOCKTST.LCK" TarvelX TarvelD TarvelO=OK|2|copy 1 'TarvelX': unknown program name 'TarvelX'|
a folder without the programs|--bin "$DIR/empty" --file "$DIR/LOCKTST.LCK" TarvelD TarvelO|3|copy 1 (TarvelD DOSD1): TarvelD is not at $DIR/empty/TarvelD here|
a folder without the Windows programs|--win-bin "$DIR/empty" --file "$DIR/LOCKTST.LCK" TarvelD.exe TarvelD|3|copy 1 (TarvelD.exe DOSD1): TarvelD.exe is not at $DIR/empty/TarvelD.exe here (./run windows builds the Windows programs in build-win: --win-bin build-win)|TarvelD DOSD2
an ID too long|--file "$DIR/LOCKTST.LCK" TarvelD=1234567890123456789012345678901 TarvelO|2|the ID must be 1 to 30 printable characters|
a bad option value|--second-locks maybe TarvelD|2|--second-locks needs y or n|
a test file the programs refuse|--file "$DIR/isdir.LCK" TarvelD TarvelO|3|copy 2 (TarvelO OS2O1): aborted at start: Test Aborted.  Error #|
EOF

# Copies started at once on a file that is not there yet: one makes it, the
# others wait until it is filled and use it; none aborts. (Eight copies: with
# the create race open, most such runs lost one or two copies with Error #101
# or #102; fewer copies rarely met it.)
for round in 1 2; do
    rm -f "$DIR/FRESH.LCK"
    out="$("$RUN" --quiet --no-probe --file "$DIR/FRESH.LCK" --logs "$DIR/logs" --seconds 1 \
        TarvelD TarvelO TarvelD TarvelO TarvelD TarvelO TarvelD TarvelO 2>&1)"
    echo "$out"
    all_ran() {
        local n
        for n in 1 2 3 4; do
            ran_clean "$out" TarvelD "DOSD$n" || { echo "did not run: DOSD$n"; return 1; }
            ran_clean "$out" TarvelO "OS2O$n" || { echo "did not run: OS2O$n"; return 1; }
        done
    }
    check "eight copies started at once on a missing file all run their test (round $round)" all_ran
done
check "every running copy's log is kept" test -s "$DIR/logs/TarvelD-D1.log" -a -s "$DIR/logs/TarvelO-O1.log"

# --bin at a folder without the programs is found out before anything starts.
mkdir -p "$DIR/empty"
start=$(date +%s)
"$RUN" --quiet --no-probe --bin "$DIR/empty" --file "$DIR/LOCKTST.LCK" --logs "$DIR/logs" --seconds 30 TarvelD >/dev/null 2>&1
check "missing programs are reported at once, not after the run" test $(( $(date +%s) - start )) -lt 5

# A copy whose log cannot be written is named, not taken for a clean one:
# it stops before its test, and its screen says why.
mkdir -p "$DIR/logs/TarvelD-NOLOG.log"
out="$("$RUN" --quiet --no-probe --file "$DIR/LOCKTST.LCK" --logs "$DIR/logs" --seconds 1 TarvelD=NOLOG TarvelO=LOGS)"
status=$?
echo "$out"
check "a copy without its log is named and the run is not clean" \
    status_and "$status" 3 "$out" "copy 1 (TarvelD DOSNOLOG): aborted at start: Test Aborted\.  Error #101"
check "its screen tells why it stopped" \
    has "$out" "| *** Cannot write the log file $DIR/logs/TarvelD-NOLOG.log: Is a directory"
check "the copy with its log is reported" ran_clean "$out" TarvelO OS2LOGS

# With forced errors on, a foreign signature without a FORCE suffix is still
# broken locking, however many signatures were forced.
printf 'FOREIGN' | dd of="$DIR/LOCKTST.LCK" bs=64 count=1 iflag=fullblock oflag=seek_bytes seek=0 conv=notrunc status=none
out="$("$RUN" --quiet --no-probe --force-errors y --file "$DIR/LOCKTST.LCK" --logs "$DIR/logs" --seconds 3 TarvelD=FORCED)"
status=$?
echo "$out"
check "forced errors do not hide a real foreign signature" \
    status_and "$status" 1 "$out" '^verdict: LOCKING FAILED: 1 unexpected signatures (DOSFORCED)'

# Another process holds the byte all along: no copy gets a cycle with the
# lock, and that silence is no pass. The run still ends soon after --seconds.
"$RUN" --quiet --no-probe --file "$DIR/HELD.LCK" --logs "$DIR/logs" --seconds 1 TarvelD=MAKE >/dev/null
python3 -c 'import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR); fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1); print("held", flush=True); time.sleep(60)' \
    "$DIR/HELD.LCK" >"$DIR/held" &
holder=$!
for _ in $(seq 50); do [ -s "$DIR/held" ] && break; sleep 0.1; done
start=$(date +%s%N)
out="$("$RUN" --quiet --no-probe --file "$DIR/HELD.LCK" --logs "$DIR/logs" --seconds 2 TarvelD=HELD1 TarvelO=HELD2)"
status=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
kill "$holder"; wait "$holder" 2>/dev/null
echo "$out (took $took ms)"
check "no cycle with the lock is no pass" status_and "$status" 3 "$out" '^verdict: nothing was tested: no copy got the lock'
check "each such copy is flagged in its row" test "$(grep -c '^     starved: ' <<<"$out")" = 2
check "the run ends within a few seconds of --seconds, though every copy is in its lock retries" \
    test "$took" -lt 6000

# A stop request to the driver ends the run early, the copies in order, and
# still gives the table with what it did not check; a run cut short is no
# pass (status 3).
"$RUN" --quiet --no-probe --file "$DIR/STOP.LCK" --logs "$DIR/logs" --seconds 1 TarvelD=MAKE >/dev/null
for sig in INT TERM HUP; do
    "$RUN" --quiet --file "$DIR/STOP.LCK" --logs "$DIR/logs" --seconds 60 TarvelD=STOP1 TarvelO=STOP2 >"$DIR/stopped" 2>&1 &
    driver=$!
    sleep 2
    start=$(date +%s%N)
    kill -"$sig" "$driver"
    wait "$driver"
    status=$?
    took=$(( ($(date +%s%N) - start) / 1000000 ))
    out="$(cat "$DIR/stopped")"
    echo "$out (SIG$sig; ended $took ms after the request)"
    check "SIG$sig: a stopped run gives its table, says so, and exits 3" \
        status_and "$status" 3 "$out" '^not checked: the run was stopped by a signal after [0-9]* s of 60'
    check "SIG$sig: its copies ended cleanly and were read" ran_clean "$out" TarvelO OS2STOP2
    check "SIG$sig: it ends within a few seconds" test "$took" -lt 5000
done

# The live line only on a terminal; --help and --version in the usual form.
live="$(script -qfec "'$RUN' --no-probe --file '$DIR/LIVE.LCK' --logs '$DIR/logs' --seconds 3 TarvelD=LIVE" /dev/null)"
check "on a terminal a live line is rewritten with the time left" \
    bash -c "grep -qF \$'\\r\\033[K' <<<\"\$1\" && grep -q '[0-9]s left: [0-9,]* cycles, [0-9,-]*/s, 0 signs' <<<\"\$1\"" _ "$live"
piped="$("$RUN" --no-probe --file "$DIR/LIVE.LCK" --logs "$DIR/logs" --seconds 2 TarvelD=LIVE 2>/dev/null)"
check "into a pipe only the table" bash -c "! grep -q 's left:' <<<\"\$1\" && ! grep -qF \$'\\033' <<<\"\$1\"" _ "$piped"
help="$("$RUN" --help)"
hs=$?
check "--help shows the usage and the copy grammar, exit 0" \
    bash -c "[ $hs = 0 ] && grep -q '^usage: tarvelrun \\[OPTION\\]... COPY...' <<<\"\$1\" && grep -qF 'PROGRAM[=ID][@[USER@]HOST][:TESTPATH]' <<<\"\$1\"" _ "$help"
check "--version names the program and its version" bash -c "[ \"\$('$RUN' --version)\" = 'tarvelrun (Tarvel) 1.10' ]"

# A file whose record B was overwritten while nobody held the lock is what
# broken locking leaves behind: the verdict says so and the status is 1.
printf 'FOREIGN' | dd of="$DIR/LOCKTST.LCK" bs=64 count=1 iflag=fullblock oflag=seek_bytes seek=100 conv=notrunc status=none
out="$("$RUN" --quiet --no-probe --file "$DIR/LOCKTST.LCK" --logs "$DIR/logs" --seconds 1 TarvelD=SEES)"
status=$?
echo "$out"
check "a misplaced signature gives the failed verdict, naming the workstation, and status 1" \
    status_and "$status" 1 "$out" '^verdict: LOCKING FAILED: 1 misplaced signatures (DOSSEES)'

# A TarvelW with no display and no Xvfb to start says why in its own line.
if [ -x "${RUN%/tools/tarvelrun}/windows/TarvelW" ] && command -v xdotool >/dev/null; then
    mkdir -p "$DIR/path"
    for tool in bash sh xdotool; do ln -sf "$(command -v "$tool")" "$DIR/path/$tool"; done
    out="$(env -u DISPLAY PATH="$DIR/path" "$RUN" --quiet --no-probe --file "$DIR/LOCKTST.LCK" --logs "$DIR/logs" \
        --seconds 1 TarvelW=NOX 2>&1)"
    status=$?
    check "a missing Xvfb is named with the system's reason, and the run is incomplete" \
        status_and "$status" 3 "$out" '^     copy 1 (TarvelW WINNOX): no X display for TarvelW (cannot run Xvfb: No such file or directory)$'
fi

check_summary
