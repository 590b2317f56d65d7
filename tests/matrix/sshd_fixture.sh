# An sshd of our own on 127.0.0.1 (a free port, throwaway keys in a
# temporary folder $T) and a configuration file $T/ssh_config for the
# driver's --ssh-config: tvhost and tvsecond reach it, tvdead reaches a port
# where nothing listens. Sourced by the tests that drive copies over ssh;
# defines check, has, ran, no_connection_left and counts passes and failures.
# A test that needs more cleaning up defines cleanup_first.
SSHD=/usr/sbin/sshd
if [ ! -x "$SSHD" ] || ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
    echo "SKIP: needs openssh-server and openssh-client"; exit 0
fi
# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
# shellcheck source=tests/support/check.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
# In /tmp whatever $TMPDIR is: the control sockets' paths must stay short.
tarvel_tempdir T tarvel-driver-ssh /tmp
# Every run of the driver here keeps its control sockets in our own folder
# (it honours a short $TMPDIR), so what is left is ours alone, whatever
# else runs ssh on this machine.
export TMPDIR="$T"
sshd_pid=""
cleanup() {
    declare -F cleanup_first >/dev/null && cleanup_first
    [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
}
tarvel_at_exit cleanup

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
# One sshd stands in for every workstation of a lab: thirty of them connect
# at once, where sshd's default drops all but ten of the logins under way.
MaxStartups 200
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
