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
SSHD=/usr/sbin/sshd
if [ ! -x "$SSHD" ] || ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
    echo "SKIP: needs openssh-server and openssh-client"; exit 0
fi
T="$(mktemp -d /tmp/tarvel-driver-ssh.XXXXXX)"
# Every run of the driver here keeps its control sockets in our own folder
# (it honours a short $TMPDIR), so what is left is ours alone, whatever
# else runs ssh on this machine.
export TMPDIR="$T"
sshd_pid=""
cleanup() {
    [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
passes=0 failures=0
check() {
    if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
has() { grep -qF -- "$2" <<<"$1"; }
# ran OUT PROGRAM SIGNATURE HOST: its row, no problem line (a copy kept from
# the lock may make no cycle in a short run)
ran() {
    awk -v p="$2" -v s="$3" -v h="$4" '$2 == p && $3 == s && $4 ~ /^[0-9]+$/ && $6 == h { found = 1 } END { exit !found }' <<<"$1" &&
        ! grep -q "^     copy [0-9]* ($2 $3[ )]" <<<"$1"
}

# No connection of a finished run is left: no control socket folder of it,
# and no TCP connection to our own sshd (a master that was not ended keeps
# one open for good; a closing one may take a moment).
no_connection_left() {
    ls -d "$T"/tvrun-* >/dev/null 2>&1 && return 1
    for _ in $(seq 30); do
        [ -z "$(ss -Htn state established "( dport = :$port )" 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    ss -tnp state established "( dport = :$port )"
    return 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port="$(free_port)"
dead="$(free_port)"  # nothing listens there
ssh-keygen -q -t ed25519 -N '' -f "$T/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$T/user_key"
cp "$T/user_key.pub" "$T/authorized_keys"
chmod 600 "$T/authorized_keys"
[ "$(id -u)" = 0 ] && mkdir -p /run/sshd
cat >"$T/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $T/host_key
AuthorizedKeysFile $T/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PidFile $T/sshd.pid
Subsystem sftp internal-sftp
# The sanitizer build's settings reach the programs "there" too.
AcceptEnv ASAN_OPTIONS UBSAN_OPTIONS
EOF
"$SSHD" -D -e -f "$T/sshd_config" 2>"$T/sshd.log" &
sshd_pid=$!
cat >"$T/ssh_config" <<EOF
Host tvhost tvsecond
    HostName 127.0.0.1
    Port $port
    User $(id -un)
    IdentityFile $T/user_key
    IdentitiesOnly yes
    UserKnownHostsFile $T/known_hosts
    StrictHostKeyChecking accept-new
    SendEnv ASAN_OPTIONS UBSAN_OPTIONS
Host tvdead
    HostName 127.0.0.1
    Port $dead
    IdentityFile $T/user_key
    UserKnownHostsFile $T/known_hosts
EOF
for _ in $(seq 50); do
    ssh -F "$T/ssh_config" -o BatchMode=yes tvhost true 2>/dev/null && break
    sleep 0.1
done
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
check "the copy here still ran" ran "$out" TarvelD DOSHERE here
check "the copy there still ran" ran "$out" TarvelD DOSTHERE tvhost
check "the remote copy's log came back" test -s "$T/logs/TarvelD-THERE@tvhost.log"
check "and has its statistics block" grep -q '^Number of loops  *= [1-9]' "$T/logs/TarvelD-THERE@tvhost.log"
check "no connection is left behind" no_connection_left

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
    check "and its row is there with its cycles" ran "$out" TarvelW WINFAR tvhost
fi

# The probe runs beside the copies on every workstation, over the same
# connection; what a probe there finds is in the verdict's second part.
mkdir -p "$T/stale"
ln -s "$BUILD/console/TarvelD" "$T/stale/TarvelD"
cat >"$T/stale/tarvelrun" <<EOF
#!/usr/bin/env bash
# A probe that read old data three times (--probe SIDE --seconds N --writer W
# --token T), after the real one's roll call.
[ "\$3" = --roll-call ] && exec "$BUILD/tools/tarvelrun" "\$@"
sleep 0.5
echo "tarvel-probe writer=\$6 increments=0 stale=3 first-stale=0.250 damaged=0 errors=0 high=0 contentions=0 seconds=0.500 holds=0 lost-locks=0 first-lost-lock=- lost-after=- granted-to=-"
exit 1
EOF
chmod +x "$T/stale/tarvelrun"
out="$("$RUN" --quiet --ssh-config "$T/ssh_config" --remote-bin "$T/stale" --file "$T/share/PROBED.LCK" \
    --logs "$T/logs" --seconds 2 TarvelD=NEAR TarvelD=FAR@tvhost 2>&1)"
status=$?
echo "$out"
check "stale data seen by the probe on a host fails the run" test "$status" = 1
check "the verdict's locking part is clean" has "$out" "verdict: no sign of broken locking in"
check "its coherence part names the sign and the workstation" \
    has "$out" "verdict: DATA COHERENCE FAILED: 3 stale reads (probe p2-tvhost); first sign after"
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

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
