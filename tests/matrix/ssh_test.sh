#!/usr/bin/env bash
# The run driver with copies on other hosts, over a real ssh: an sshd of our
# own on 127.0.0.1 (a free port, throwaway keys in a temporary folder) and a
# configuration file given with --ssh-config. Every trouble a host can give
# (unreachable, a program missing there, a test folder missing there, a copy
# that ends on its own) is named in one line, and the other copies still run
# and are reported; words sent to the remote shell stay words.
#   ssh_test.sh BUILD_DIR
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
RUN="$BUILD/tools/tarvelrun"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/matrix/sshd_fixture.sh
source "$HERE/sshd_fixture.sh"
check "our sshd lets us in with the key" ssh -F "$T/ssh_config" -o BatchMode=yes tvhost true

# The programs "there": TarvelD and a TarvelO that ends on its own.
mkdir -p "$T/there" "$T/share" "$T/logs"
ln -s "$BUILD/console/TarvelD" "$T/there/TarvelD"
cp "$HERE/early_exit.sh" "$T/there/TarvelO"

# Copies started at once on a missing file race to create it: make them first.
for f in LOCKTST PROBED; do
    "$RUN" --quiet --no-probe --file "$T/share/$f.LCK" --logs "$T/logs" --seconds 1 TarvelD=MAKE >/dev/null
done
out="$(TMPDIR="$T" "$RUN" --quiet --no-probe --ssh-config "$T/ssh_config" --remote-bin "$T/there" --file "$T/share/LOCKTST.LCK" \
    --logs "$T/logs" --seconds 3 \
    TarvelD=HERE TarvelD=THERE@tvhost TarvelO=EARLY@tvhost TarvelD=DEAD@tvdead \
    "TarvelD=NOPATH@tvsecond:$T/none/LOCKTST.LCK" TarvelW=NOW@tvsecond 2>&1)"
status=$?
echo "$out"
check "the status says not every copy ran" test "$status" = 3
check "an unreachable host is named in one line" has "$out" "copy 4 (TarvelD DOSDEAD on tvdead): host tvdead cannot be reached"
check "a copy that ends on its own is named" has "$out" "copy 3 (TarvelO OS2EARLY on tvhost): exited during the test with exit code 3"
check "a missing test folder on one host is named" \
    has "$out" "copy 5 (TarvelD DOSNOPATH on tvsecond): the folder $T/none of its test path $T/none/LOCKTST.LCK does not exist on tvsecond"
check "a program missing on a host is named" has "$out" "copy 6 (TarvelW WINNOW on tvsecond): TarvelW is not at $T/there/TarvelW on tvsecond"
check "the copy here still ran" ran_clean "$out" TarvelD DOSHERE here
check "the copy there still ran" ran_clean "$out" TarvelD DOSTHERE tvhost
check "the remote copy's log came back" test -s "$T/logs/TarvelD-THERE@tvhost.log"
check "and has its statistics block" grep -q '^Number of loops  *= [1-9]' "$T/logs/TarvelD-THERE@tvhost.log"
check "no connection is left behind" no_connection_left

# No folder for the connection's socket: the host is named, and nothing is
# put at the root of the file system in its place.
out="$(TMPDIR="$T/gone" "$RUN" --quiet --no-probe --ssh-config "$T/ssh_config" --remote-bin "$T/there" \
    --file "$T/share/LOCKTST.LCK" --logs "$T/logs" --seconds 1 TarvelD=NODIR@tvhost 2>&1)"
status=$?
echo "$out"
check "a host without a folder for its connection makes the run incomplete" test "$status" = 3
check "and is named with the system's reason" has "$out" \
    "copy 1 (TarvelD DOSNODIR on tvhost): host tvhost cannot be reached: cannot make a folder for its connection in $T/gone: No such file or directory"

# A folder for the sockets that cannot be removed at the end (something the
# run did not put there is in it) is named, even under --quiet.
mkdir "$T/k"
TMPDIR="$T/k" timeout 60 "$RUN" --quiet --no-probe --ssh-config "$T/ssh_config" --remote-bin "$T/there" \
    --file "$T/share/LOCKTST.LCK" --logs "$T/logs" --seconds 2 TarvelD=KEPT@tvhost >"$T/kept.out" 2>&1 &
run_pid=$!
for _ in $(seq 200); do
    kept="$(ls -d "$T/k"/tvrun-* 2>/dev/null)" && break
    sleep 0.05
done
[ -n "$kept" ] && mkdir -p "$kept/stays/here"
wait "$run_pid"
status=$?
cat "$T/kept.out"
check "a folder for the sockets was made in \$TMPDIR" test -n "$kept"
check "a folder that cannot be removed leaves the run's status as it was" test "$status" = 0
check "and is named in a line of its own with the system's reason" grep -qxF -- \
    "tarvelrun: cannot remove the folder of the ssh connections $kept: Directory not empty" "$T/kept.out"
rm -rf "$T/k"

# Words sent to the remote shell stay words: an ID and a test path full of
# shell syntax reach the program as typed and run nothing.
mkdir -p "$T/odd dir;\$(touch $T/PWNED)"
odd="$T/odd dir;\$(touch $T/PWNED)/LOCK'S.LCK"
rm -f "$HOME/tarvel-PWNED"
out="$("$RUN" --quiet --no-probe --ssh-config "$T/ssh_config" --remote-bin "$T/there" --logs "$T/logs" --seconds 2 \
    "TarvelD=\$(touch tarvel-PWNED)'\"x@tvhost:$odd" 2>&1)"
status=$?
echo "$out"
check "a copy with shell syntax in its ID and path runs" test "$status" = 0
check "nothing in them ran on the remote shell" test ! -e "$T/PWNED" -a ! -e "$HOME/tarvel-PWNED"
check "the ID reached the program as typed" grep -qF "Signature: \"DOS\$(touch tarvel-PWNED)'\"x\"" "$T"/logs/TarvelD-*x@tvhost.log
rm -f "$HOME/tarvel-PWNED"
check "the test file was made at the odd path" test -s "$odd"

# TarvelW on the host: an Xvfb the driver starts there, the user script run there.
if [ -x "$BUILD/windows/TarvelW" ] && command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
    mkdir -p "$T/win"
    ln -s "$BUILD/windows/TarvelW" "$T/win/TarvelW"
    ln -s "$HERE/../../tools/tarvelw-user.sh" "$T/win/tarvelw-user.sh"
    out="$(env -u DISPLAY "$RUN" --quiet --no-probe --ssh-config "$T/ssh_config" --remote-bin "$T/win" \
        --file "$T/share/LOCKTST.LCK" --logs "$T/logs" --seconds 2 TarvelW=FAR@tvhost 2>&1)"
    status=$?
    echo "$out"
    check "TarvelW runs on a host through the script there" test "$status" = 0
    check "and its row is there with its cycles" ran_clean "$out" TarvelW WINFAR tvhost
fi

# The probe runs beside the copies on every workstation, over the same
# connection; what a probe there finds is in the verdict's second part.
mkdir -p "$T/stale"
ln -s "$BUILD/console/TarvelD" "$T/stale/TarvelD"
cat >"$T/stale/tarvelrun" <<EOF
#!/usr/bin/env bash
# A probe that read old data three times (--probe SIDE --seconds N --writer W
# --token T), after the real one's roll call and look at the test file.
[ "\$3" = --roll-call ] || [ "\$3" = --test-file ] && exec "$BUILD/tools/tarvelrun" "\$@"
sleep 0.5
echo "tarvel-probe writer=\$6 increments=0 stale=3 first-stale=0.250 damaged=0 errors=0 high=0 contentions=0 seconds=0.500 holds=0 lost-locks=0 first-lost-lock=- lost-after=- granted-to=- overlaps=0 first-overlap=- stale-from=p2-tvhost stale-after=p1-here"
exit 1
EOF
chmod +x "$T/stale/tarvelrun"
out="$("$RUN" --quiet --ssh-config "$T/ssh_config" --remote-bin "$T/stale" --file "$T/share/PROBED.LCK" \
    --logs "$T/logs" --seconds 2 TarvelD=NEAR TarvelD=FAR@tvhost 2>&1)"
status=$?
echo "$out"
check "stale data seen by the probe on a host fails the run" test "$status" = 1
check "the verdict's locking part is clean" has "$out" "verdict: no sign of broken locking in"
check "its coherence part names the sign and who saw what" \
    has "$out" "verdict: DATA COHERENCE FAILED: 3 stale reads (p2-tvhost read its own values that p1-here had already replaced); first sign after"
check "the side file is removed" test ! -e "$T/share/PROBED.LCK.probe"
out="$("$RUN" --quiet --ssh-config "$T/ssh_config" --remote-bin "$T/there" --file "$T/share/PROBED.LCK" \
    --logs "$T/logs" --seconds 1 TarvelD=NEAR TarvelD=FAR@tvhost 2>&1)"
echo "$out"
check "a host without the probe is named" \
    has "$out" "not checked: the probe on tvhost on $T/share/PROBED.LCK.probe: not run: the roll call gave no answer"
check "the other probes still count" grep -q '^verdict: data coherence clean in [1-9][0-9]* increments on 1 workstation$' <<<"$out"

# --install puts the programs on the host first, through the same connection.
out="$("$RUN" --quiet --no-probe --ssh-config "$T/ssh_config" --install "$T/installed" --file "$T/share/LOCKTST.LCK" \
    --logs "$T/logs" --seconds 1 TarvelD=INST@tvhost 2>&1)"
status=$?
echo "$out"
check "--install copies the programs and the copy runs from there" \
    bash -c "[ $status = 0 ] && [ -x '$T/installed/TarvelD' ] && [ -x '$T/installed/tarvelrun' ] && [ -r '$T/installed/tarvelw-user.sh' ]"

check "no run left a connection behind" no_connection_left

check_summary
