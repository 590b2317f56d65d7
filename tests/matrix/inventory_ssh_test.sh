#!/usr/bin/env bash
# A lab kept in files, run as its user runs it: thirty workstations of an
# INI inventory (a range, the address, user and port from its variables,
# nothing for them in the ssh configuration) and a copies file, all over a
# real ssh to our own sshd on 127.0.0.1. Every host is reached as the
# inventory says, each copy runs on its own host and is reported by name.
#   inventory_ssh_test.sh BUILD_DIR
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
RUN="$BUILD/tools/tarvelrun"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/matrix/sshd_fixture.sh
source "$HERE/sshd_fixture.sh"

# The inventory's hosts get only the key from the ssh configuration: where
# they are and who logs in comes from the inventory alone.
cat >>"$T/ssh_config" <<EOC
Host pc* spare
    IdentityFile $T/user_key
    IdentitiesOnly yes
    UserKnownHostsFile $T/known_hosts
    StrictHostKeyChecking accept-new
    SendEnv ASAN_OPTIONS UBSAN_OPTIONS
EOC
cat >"$T/lab.ini" <<EOI
# the test lab
[pcs]
pc[01:30]
[pcs:vars]
ansible_host=127.0.0.1
ansible_user=$(id -un)
ansible_port=$port
[spares]
spare ansible_host=127.0.0.1 ansible_port=$dead
EOI
mkdir -p "$T/share" "$T/logs"
"$RUN" --quiet --no-probe --file "$T/share/T.LCK" --logs "$T/logs" --seconds 1 TarvelD=MAKE >/dev/null

start=$(date +%s.%N)
out="$("$RUN" --quiet --no-probe --ssh-config "$T/ssh_config" --remote-bin "$BUILD/console" \
    --inventory "$T/lab.ini" --group pcs --logs "$T/logs" --seconds 3 "TarvelD:$T/share/T.LCK" 2>&1)"
status=$?
end=$(date +%s.%N)
echo "$out"
echo "30 workstations: verdict $(echo "$end - $start" | bc 2>/dev/null || echo "?") s after the start"
check "thirty workstations: the run ran" test "$status" = 0
missing=""
for k in $(seq -w 1 30); do
    n=$((10#$k))
    ran_clean "$out" TarvelD "DOSD$n" "pc$k" || missing+=" pc$k"
done
check "every workstation of the group ran its copy under its inventory name (missing:${missing:- none})" test -z "$missing"
check "the spare of another group was not used" bash -c "! grep -q spare <<<\"\$1\"" _ "$out"
check "each copy's log came back by its host's name" test -s "$T/logs/TarvelD-D30@pc30.log"
check "no connection is left behind" no_connection_left

# A host of the inventory that cannot be reached is named by its name.
out="$("$RUN" --quiet --no-probe --ssh-config "$T/ssh_config" --remote-bin "$BUILD/console" \
    --inventory "$T/lab.ini" --group spares --logs "$T/logs" --seconds 1 "TarvelD:$T/share/T.LCK" 2>&1)"
status=$?
echo "$out"
check "an unreachable inventory host: not every copy ran" test "$status" = 3
check "it is named by its inventory name" has "$out" "copy 1 (TarvelD DOSD1 on spare): host spare cannot be reached"

# A copies file: comments, blank lines and Windows line ends, its copies
# after the command line's.
printf '# front office\r\nTarvelO=FRONT@pc07:%s\r\n\r\n  TarvelD=BACK:%s\n' "$T/share/T.LCK" "$T/share/T.LCK" >"$T/copies.txt"
cat >>"$T/ssh_config" <<EOC
Host pc07
    HostName 127.0.0.1
    Port $port
    User $(id -un)
EOC
out="$("$RUN" --quiet --no-probe --ssh-config "$T/ssh_config" --remote-bin "$BUILD/console" \
    --copies "$T/copies.txt" --logs "$T/logs" --seconds 2 "TarvelD=FIRST:$T/share/T.LCK" 2>&1)"
status=$?
echo "$out"
check "a copies file: the run ran" test "$status" = 0
check "the command line's copy is copy 1" ran_clean "$out" TarvelD DOSFIRST here
check "the file's copy on a host ran there" ran_clean "$out" TarvelO OS2FRONT pc07
check "the file's copy here ran" ran_clean "$out" TarvelD DOSBACK here
check_summary inventory
