# Shared procedures of the lab: a file server and workstations on this
# machine, each its own network namespace (and mount namespace), joined by a
# bridge that lives in a namespace of its own, so the host's own network is
# never touched. Sourced by lab.sh and test.sh; needs root.
#
# Hosts:   tvl-srv (10.77.0.1), tvl-ctl (10.77.0.2, where the user sits and
#          the driver runs), tvl-ws1 .. tvl-wsN (10.77.0.11 ..)
# Bridge:  tvlbr0 inside tvl-net
# State:   $TVL_STATE (pid files, keys, the brick and the sftp share, logs)
#
# Every host is held open by one "holder" process (sleep) that sits in the
# host's network namespace and in a private mount namespace of its own;
# everything started on a host enters both through nsenter, so every
# workstation sees its own mount of the share at $TVL_MNT, and daemons are
# started with exec chains that keep their PID, recorded in pid files.

TVL_STATE="${TVL_STATE:-/run/tvl-lab}"
TVL_MNT=/mnt/tarvel
TVL_SRV_IP=10.77.0.1
TVL_CTL_IP=10.77.0.2
TVL_VOL=tvlvol
TVL_LOCKFILE=/run/tvl-lab.lock
TVL_PACKAGES=(iproute2 util-linux fuse3 glusterfs-server glusterfs-client sshfs openssh-server
              openssh-client samba smbnetfs xvfb xdotool xclip python3)

# glusterd's brick processes detach themselves; when they end, their parent
# is long gone and they would stay zombies of the machine's init. The lab's
# shell makes itself the subreaper of everything it starts (the flag
# survives exec), so they come back to it and bash reaps them.
tvl_become_reaper() {  # SCRIPT ARGS...
    [ -n "${TVL_REAPER:-}" ] && return 0
    export TVL_REAPER=1
    exec /usr/bin/python3 -c '
import ctypes, os, sys
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
os.execvp("bash", ["bash"] + sys.argv[1:])' "$@"
}

tvl_say() { echo "lab: $*" >&2; }
tvl_die() { echo "lab: $*" >&2; exit 1; }

tvl_ws_ip() { echo "10.77.0.$((10 + $1))"; }

# One lab at a time on a machine: the names are fixed, so a second run
# would tear down the first one's network. While this is held, anything
# named tvl-* is left over from a run that died, and is ours to remove.
tvl_lock() {
    exec 9>"$TVL_LOCKFILE"
    if ! flock -w "${1:-1200}" 9; then
        tvl_die "another lab run holds $TVL_LOCKFILE"
    fi
}

tvl_missing_packages() {
    local p missing=()
    for p in "${TVL_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    echo "${missing[*]}"
}

# Installs what is missing. Package scripts must not start the system's own
# sshd or glusterd on the host: a policy-rc.d that forbids it is put in
# place for the install when the machine has none.
tvl_install() {
    local missing
    missing="$(tvl_missing_packages)"
    [ -z "$missing" ] && return 0
    tvl_say "installing $missing"
    local policy=/usr/sbin/policy-rc.d made=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made=1
    fi
    local rc=0
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing; } \
        >"${TMPDIR:-/tmp}/tvl-apt.log" 2>&1 || rc=$?
    [ "$made" = 1 ] && rm -f "$policy"
    [ "$rc" = 0 ] || { tail -5 "${TMPDIR:-/tmp}/tvl-apt.log" >&2; return 1; }
}

# Prints why the lab cannot run here, or nothing when it can.
tvl_why_not() {
    [ "$(id -u)" = 0 ] || { echo "needs root (network and mount namespaces, FUSE mounts)"; return; }
    [ -c /dev/fuse ] || { echo "no /dev/fuse on this machine"; return; }
    grep -qw fuse /proc/filesystems || { echo "the kernel has no FUSE file system"; return; }
    local m
    m="$(tvl_missing_packages)"
    [ -z "$m" ] || { echo "missing packages: $m"; return; }
    if ! ip netns add "tvlchk$$" 2>/dev/null; then
        echo "cannot create network namespaces"
        return
    fi
    local ok=1
    ip netns exec "tvlchk$$" unshare --mount --propagation private true 2>/dev/null || ok=0
    ip netns del "tvlchk$$" 2>/dev/null
    [ "$ok" = 1 ] || echo "cannot create mount namespaces"
}

# A holder is ready once its exec chain has reached sleep, in a network and
# mount namespace other than ours.
tvl_holder_ready() {
    [ "$(cat "/proc/$1/comm" 2>/dev/null)" = sleep ] &&
        [ "$(readlink "/proc/$1/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] &&
        [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]
}

tvl_holder() { cat "$TVL_STATE/hosts/$1" 2>/dev/null; }

# Runs a command on a lab host (srv, ws1, ...), in its network and mount
# namespace. nsenter execs the command, so its PID is the command's.
tvl_on() {
    local host="$1"
    shift
    local pid
    pid="$(tvl_holder "$host")"
    [ -n "$pid" ] || tvl_die "no lab host $host"
    nsenter -t "$pid" --net --mount -- "$@" 9>&-
}

# Starts a daemon on a host in the background, its output to a log file,
# and records its PID as $TVL_STATE/pids/NAME.
tvl_start() {
    local host="$1" name="$2"
    shift 2
    local pid
    pid="$(tvl_holder "$host")"
    setsid nsenter -t "$pid" --net --mount -- "$@" </dev/null >"$TVL_STATE/logs/$name.log" 2>&1 9>&- &
    echo $! >"$TVL_STATE/pids/$name"
}

tvl_alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Ends one process by PID: TERM, then KILL after a grace period. A child of
# this shell stays a zombie until reaped, so that counts as ended too.
tvl_end_pid() {
    # Clean-up goes on past any one failure.
    local -
    set +e
    local pid="$1" grace="${2:-10}" i
    tvl_alive "$pid" || { wait "$pid" 2>/dev/null; return 0; }
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i <= grace * 10; i++)); do
        if ! tvl_alive "$pid" || [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ]; then
            wait "$pid" 2>/dev/null
            return 0
        fi
        [ "$i" = $((grace * 10)) ] && kill -KILL "$pid" 2>/dev/null
        sleep 0.1
    done
    wait "$pid" 2>/dev/null
    return 0
}

tvl_stop() {  # NAME [grace]
    # Clean-up goes on past any one failure.
    local -
    set +e
    local f="$TVL_STATE/pids/$1"
    [ -f "$f" ] || return 0
    tvl_end_pid "$(cat "$f")" "${2:-10}"
    rm -f "$f"
}

# Waits until a command succeeds, up to SECONDS.
tvl_wait_for() {
    local seconds="$1" i
    shift
    for ((i = 0; i < seconds * 10; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

tvl_host_names() {
    ls "$TVL_STATE/hosts" 2>/dev/null
}

tvl_ws_count() {
    ls "$TVL_STATE/hosts" 2>/dev/null | grep -c '^ws' || true
}

# Network: the bridge namespace, the server and N workstations.
tvl_net_up() {
    local n="$1" i host
    # A new lab starts from nothing: no brick, share or logs of an earlier
    # one, and keys made afresh for this one only.
    rm -rf "$TVL_STATE"/{brick,share,smbshare,samba,probe,ssh,logs}
    mkdir -p "$TVL_STATE"/{hosts,pids,logs}
    chmod 700 "$TVL_STATE"
    ip netns add tvl-net
    ip -n tvl-net link set lo up
    ip -n tvl-net link add tvlbr0 type bridge
    ip -n tvl-net link set tvlbr0 up
    local hosts=(srv ctl)
    for ((i = 1; i <= n; i++)); do hosts+=("ws$i"); done
    for host in "${hosts[@]}"; do
        local addr home=""
        case "$host" in
            srv) addr="$TVL_SRV_IP" ;;
            ctl) addr="$TVL_CTL_IP" ;;
            *) addr="$(tvl_ws_ip "${host#ws}")" ;;
        esac
        # The workstations and the user's machine each get a home of their
        # own (~/.ssh, the logs on a local disk), not the machine's /root.
        [ "$host" = srv ] || home="mount -t tmpfs -o size=64m,mode=700 tvl-home /root &&"
        ip netns add "tvl-$host"
        # Both ends are made directly inside their namespaces: no interface
        # of the lab ever appears in the host's own namespace.
        ip link add eth0 netns "tvl-$host" type veth peer name "p-$host" netns tvl-net
        ip -n tvl-net link set "p-$host" master tvlbr0 up
        ip -n "tvl-$host" link set lo up
        ip -n "tvl-$host" addr add "$addr/24" dev eth0
        ip -n "tvl-$host" link set eth0 up
        # The holder: this host's network namespace plus a private mount
        # namespace. /mnt gets a small tmpfs of the host's own for the mount
        # point; the glusterfs state and log directories are private too,
        # so the lab never writes into the machine's own.
        setsid ip netns exec "tvl-$host" unshare --mount --propagation private -- \
            sleep infinity </dev/null >/dev/null 2>&1 9>&- &
        echo $! >"$TVL_STATE/hosts/$host"
        tvl_wait_for 5 tvl_holder_ready $! || tvl_die "host $host did not come up"
        # The new namespace holds a copy of every mount the machine had:
        # a FUSE file system of someone else's among them (another test's)
        # would outlive its unmount there, and its daemon would never end.
        tvl_on "$host" sh -c "
            awk '\$3 == \"fuse\" || \$3 == \"fuseblk\" || \$3 ~ /^fuse\\./ { print \$2 }' /proc/self/mounts |
                while read -r m; do umount -l \"\$(printf '%b' \"\$m\")\"; done
            $home
            mount -t tmpfs -o size=1m,mode=755 tvl-mnt /mnt && mkdir -p $TVL_MNT &&
            mkdir -p /run/gluster /var/lib/glusterd /var/log/glusterfs &&
            mount -t tmpfs -o mode=755 tvl-gd /var/lib/glusterd &&
            mount -t tmpfs -o mode=755 tvl-gl /var/log/glusterfs &&
            mount -t tmpfs -o mode=755 tvl-gr /run/gluster" \
            || tvl_die "cannot set up the mounts of host $host"
    done
}

# Everything down, also what a run that died left behind: FUSE mounts,
# daemons by their pid files, then whatever still runs in a lab namespace
# (all of it started by the lab), then the namespaces.
tvl_down() {
    # Clean-up goes on past any one failure.
    local -
    set +e
    local f host pid
    for host in $(tvl_host_names); do
        [ "$host" = srv ] && continue
        tvl_alive "$(tvl_holder "$host")" && tvl_on "$host" umount -l "$TVL_MNT" 2>/dev/null
    done
    if [ -d "$TVL_STATE/pids" ]; then
        for f in "$TVL_STATE"/pids/*; do
            [ -f "$f" ] && tvl_stop "$(basename "$f")" 5
        done
    fi
    local ns
    for ns in $(ip netns list 2>/dev/null | awk '$1 ~ /^tvl-/ {print $1}'); do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
    done
    for ns in $(ip netns list 2>/dev/null | awk '$1 ~ /^tvl-/ {print $1}'); do
        local i
        for ((i = 0; i < 50; i++)); do
            [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
            sleep 0.1
        done
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
    done
    # Reap our own background children (holders, daemons) so none is left
    # as a zombie of this shell.
    wait 2>/dev/null
    # The keys were for this lab only; the logs and the brick stay for a
    # look after a failed run, until the next lab starts.
    rm -rf "$TVL_STATE/hosts" "$TVL_STATE/pids" "$TVL_STATE/ssh" "$TVL_STATE/samba/private" \
        "$TVL_STATE/samba/password"
}

# ---- GlusterFS --------------------------------------------------------

# The client-side translators that cache data or metadata, or hold writes
# back: all off for the coherent mount.
TVL_GLUSTER_OFF=(performance.write-behind performance.flush-behind performance.read-ahead
                 performance.io-cache performance.quick-read performance.stat-prefetch
                 performance.open-behind performance.readdir-ahead performance.nl-cache
                 performance.parallel-readdir performance.client-io-threads)

tvl_gluster() { tvl_on srv gluster --mode=script "$@"; }

tvl_gluster_server_up() {
    mkdir -p "$TVL_STATE/brick"
    tvl_start srv glusterd glusterd -N --log-file=- --log-level=WARNING
    tvl_wait_for 30 tvl_gluster volume list || tvl_die "glusterd did not answer"
    if ! tvl_gluster volume info "$TVL_VOL" >/dev/null 2>&1; then
        tvl_gluster volume create "$TVL_VOL" "$TVL_SRV_IP:$TVL_STATE/brick" force >/dev/null \
            || tvl_die "cannot create the volume"
    fi
    tvl_gluster volume start "$TVL_VOL" >/dev/null || tvl_die "cannot start the volume"
    tvl_wait_for 30 sh -c "nsenter -t $(tvl_holder srv) --net --mount -- gluster --mode=script volume status $TVL_VOL | grep -q '^Brick.* Y '" \
        || tvl_die "the brick did not come online"
}

tvl_gluster_server_down() {
    # Clean-up goes on past any one failure.
    local -
    set +e
    tvl_alive "$(tvl_holder srv)" || return 0
    tvl_gluster volume stop "$TVL_VOL" force >/dev/null 2>&1
    tvl_stop glusterd
}

# coherent: translators off and direct I/O; cached: the volume's defaults.
tvl_gluster_mode() {
    local opt
    tvl_gluster volume reset "$TVL_VOL" force >/dev/null 2>&1 || true
    if [ "$1" = coherent ]; then
        for opt in "${TVL_GLUSTER_OFF[@]}"; do
            tvl_gluster volume set "$TVL_VOL" "$opt" off >/dev/null || tvl_die "cannot set $opt"
        done
    fi
}

tvl_gluster_clients_up() {
    local mode="$1" i extra=()
    if [ "$mode" = coherent ]; then
        extra=(--direct-io-mode=enable --attribute-timeout=0 --entry-timeout=0 --negative-timeout=0)
    fi
    for ((i = 1; i <= $(tvl_ws_count); i++)); do
        tvl_start "ws$i" "glusterfs-ws$i" glusterfs -N --volfile-server="$TVL_SRV_IP" \
            --volfile-id="$TVL_VOL" --log-file=- --log-level=WARNING "${extra[@]}" "$TVL_MNT"
    done
    for ((i = 1; i <= $(tvl_ws_count); i++)); do
        tvl_wait_for 30 tvl_on "ws$i" grep -q " $TVL_MNT fuse.glusterfs " /proc/self/mounts \
            || tvl_die "ws$i did not mount the volume (see $TVL_STATE/logs/glusterfs-ws$i.log)"
        tvl_wait_for 30 tvl_on "ws$i" stat "$TVL_MNT/." || tvl_die "ws$i: the mount does not answer"
    done
}

tvl_clients_down() {
    # Clean-up goes on past any one failure.
    local -
    set +e
    local i
    for ((i = 1; i <= $(tvl_ws_count); i++)); do
        tvl_alive "$(tvl_holder "ws$i")" && tvl_on "ws$i" umount "$TVL_MNT" 2>/dev/null
        tvl_stop "glusterfs-ws$i"
        tvl_stop "sshfs-ws$i"
        tvl_stop "smbnetfs-ws$i"
        tvl_alive "$(tvl_holder "ws$i")" && tvl_on "ws$i" umount -l "$TVL_MNT" 2>/dev/null
    done
    return 0
}

# ---- sshfs -------------------------------------------------------------

tvl_sshd_up() {
    local d="$TVL_STATE/ssh"
    mkdir -p "$d" "$TVL_STATE/share"
    chmod 700 "$d"
    # A throwaway host key and client key, made for this lab run only.
    [ -f "$d/host_key" ] || ssh-keygen -q -t ed25519 -N '' -C tvl-lab-host -f "$d/host_key"
    [ -f "$d/id" ] || ssh-keygen -q -t ed25519 -N '' -C tvl-lab-client -f "$d/id"
    cp "$d/id.pub" "$d/authorized_keys"
    echo "$TVL_SRV_IP $(cut -d' ' -f1,2 "$d/host_key.pub")" >"$d/known_hosts"
    cat >"$d/sshd_config" <<EOF
ListenAddress $TVL_SRV_IP
Port 22
HostKey $d/host_key
PidFile none
AuthorizedKeysFile $d/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AllowTcpForwarding no
X11Forwarding no
PermitTTY no
Subsystem sftp internal-sftp
EOF
    # The privilege separation directory sshd insists on.
    mkdir -p /run/sshd
    tvl_start srv sshd /usr/sbin/sshd -D -e -f "$d/sshd_config"
    tvl_wait_for 20 tvl_on srv bash -c "exec 3<>/dev/tcp/$TVL_SRV_IP/22" \
        || tvl_die "sshd did not start (see $TVL_STATE/logs/sshd.log)"
}

tvl_sshd_down() { tvl_stop sshd; }

# direct: direct I/O and no attribute, entry or directory caching, so every
# read and write goes to the server; cached: sshfs's defaults.
tvl_sshfs_clients_up() {
    local mode="$1" i d="$TVL_STATE/ssh" opts
    opts="IdentityFile=$d/id,UserKnownHostsFile=$d/known_hosts,StrictHostKeyChecking=yes,BatchMode=yes"
    opts="$opts,GlobalKnownHostsFile=/dev/null"
    if [ "$mode" = direct ]; then
        opts="$opts,direct_io,dir_cache=no,attr_timeout=0,entry_timeout=0,negative_timeout=0"
    fi
    for ((i = 1; i <= $(tvl_ws_count); i++)); do
        tvl_start "ws$i" "sshfs-ws$i" sshfs -f -F /dev/null "root@$TVL_SRV_IP:$TVL_STATE/share" "$TVL_MNT" -o "$opts"
    done
    for ((i = 1; i <= $(tvl_ws_count); i++)); do
        tvl_wait_for 30 tvl_on "ws$i" grep -q " $TVL_MNT fuse.sshfs " /proc/self/mounts \
            || tvl_die "ws$i did not mount the share (see $TVL_STATE/logs/sshfs-ws$i.log)"
    done
}

# ---- Samba -------------------------------------------------------------

# smbd on the server with a configuration and state of its own (nothing of
# the machine's Samba set-up is read or written), SMB on 10.77.0.1:445 only,
# one share, one account (root) with a password made for this lab run. The
# workstations mount it through smbnetfs, a FUSE client on libsmbclient,
# which shows the network as HOST/SHARE below its mount point.
TVL_SMB_SHARE=tarvel
# shellcheck source=lab/samba.sh
source "$(dirname "${BASH_SOURCE[0]}")/samba.sh"

tvl_smbd_up() {
    local s="$TVL_STATE/samba"
    mkdir -p "$s"/{private,lock,state,cache,run,ncalrpc,bind-dns} "$TVL_STATE/smbshare"
    chmod 700 "$s"
    {
        lab_smb_global "$TVL_SRV_IP" "$s" "$s/log.%m"
        cat <<EOF
[$TVL_SMB_SHARE]
  path = $TVL_STATE/smbshare
  read only = no
  valid users = root
EOF
    } >"$s/smb.conf"
    # The password exists only in the server's private passdb and in each
    # workstation's ~/.smb (mode 600, a tmpfs of the lab), for this run.
    head -c 18 /dev/urandom | base64 >"$s/password"
    chmod 600 "$s/password"
    printf '%s\n%s\n' "$(cat "$s/password")" "$(cat "$s/password")" |
        tvl_on srv smbpasswd -c "$s/smb.conf" -s -a root >/dev/null || tvl_die "cannot add the Samba account"
    tvl_start srv smbd /usr/sbin/smbd --foreground --no-process-group --debug-stdout -s "$s/smb.conf"
    tvl_wait_for 20 tvl_on srv bash -c "exec 3<>/dev/tcp/$TVL_SRV_IP/445" \
        || tvl_die "smbd did not start (see $TVL_STATE/logs/smbd.log)"
}

tvl_smbd_down() {
    tvl_stop smbd
    # smbd's children (one per client connection) end with their parent,
    # but not at once.
    rm -f "$TVL_STATE/samba/password"
}

tvl_smb_clients_up() {
    local i pw
    pw="$(cat "$TVL_STATE/samba/password")"
    for ((i = 1; i <= $(tvl_ws_count); i++)); do
        printf '%s\n' "auth \"$TVL_SRV_IP\" \"root\" \"$pw\"" "host $TVL_SRV_IP visible=true" \
            "smb_query_browsers false" |
            tvl_on "ws$i" sh -c 'umask 077 && mkdir -p /root/.smb && cat >/root/.smb/smbnetfs.conf'
        tvl_start "ws$i" "smbnetfs-ws$i" smbnetfs "$TVL_MNT" -f -o config=/root/.smb/smbnetfs.conf
    done
    for ((i = 1; i <= $(tvl_ws_count); i++)); do
        tvl_wait_for 30 tvl_on "ws$i" test -d "$TVL_MNT/$TVL_SRV_IP/$TVL_SMB_SHARE/." \
            || tvl_die "ws$i did not mount the share (see $TVL_STATE/logs/smbnetfs-ws$i.log)"
    done
}

# ---- the workstations' own sshd, for the driver on ctl ----------------

# Every workstation runs an sshd of its own on its lab address only, with a
# host key made for this lab; the user on ctl logs in to each with a key of
# this lab, checked against a known_hosts file that holds exactly those
# host keys. The same settings are in $TVL_STATE/ssh/config (for ssh -F)
# and in ctl's own ~/.ssh/config, as a user would have them. The sanitizer
# settings of a sanitizer build go along to the programs on the workstations.
TVL_SSH_CONFIG="$TVL_STATE/ssh/config"

tvl_ws_sshd_up() {
    local d="$TVL_STATE/ssh" i n
    n="$(tvl_ws_count)"
    mkdir -p "$d"
    chmod 700 "$d"
    [ -f "$d/user" ] || ssh-keygen -q -t ed25519 -N '' -C tvl-lab-user -f "$d/user"
    : >"$d/ws_known_hosts"
    : >"$d/config"
    mkdir -p /run/sshd
    for ((i = 1; i <= n; i++)); do
        local ws="ws$i" ip
        ip="$(tvl_ws_ip "$i")"
        [ -f "$d/$ws-host" ] || ssh-keygen -q -t ed25519 -N '' -C "tvl-lab-$ws" -f "$d/$ws-host"
        echo "$ws $(cut -d' ' -f1,2 "$d/$ws-host.pub")" >>"$d/ws_known_hosts"
        cat >>"$d/config" <<EOF
Host $ws
    HostName $ip
    User root
    IdentityFile $d/user
    IdentitiesOnly yes
    UserKnownHostsFile $d/ws_known_hosts
    GlobalKnownHostsFile /dev/null
    StrictHostKeyChecking yes
    HostKeyAlias $ws
    BatchMode yes
    SendEnv ASAN_OPTIONS UBSAN_OPTIONS
EOF
        cat >"$d/$ws-sshd_config" <<EOF
ListenAddress $ip
Port 22
HostKey $d/$ws-host
PidFile none
AuthorizedKeysFile .ssh/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes yes
PermitTTY yes
PrintMotd no
AllowTcpForwarding no
AllowAgentForwarding no
X11Forwarding no
MaxSessions 40
MaxStartups 40
AcceptEnv ASAN_OPTIONS UBSAN_OPTIONS
Subsystem sftp internal-sftp
EOF
        # The user's key goes into the workstation's own ~/.ssh.
        tvl_on "$ws" sh -c "umask 077 && mkdir -p /root/.ssh && cat >/root/.ssh/authorized_keys" <"$d/user.pub"
        tvl_start "$ws" "sshd-$ws" /usr/sbin/sshd -D -e -f "$d/$ws-sshd_config"
    done
    # The user's machine: the same settings in its own ~/.ssh/config.
    tvl_on ctl sh -c "umask 077 && mkdir -p /root/.ssh && cat >/root/.ssh/config" <"$d/config"
    for ((i = 1; i <= n; i++)); do
        tvl_wait_for 20 tvl_on ctl bash -c "exec 3<>/dev/tcp/$(tvl_ws_ip "$i")/22" \
            || tvl_die "ws$i: sshd did not start (see $TVL_STATE/logs/sshd-ws$i.log)"
    done
}

tvl_ws_sshd_down() {
    local i
    for ((i = 1; i <= $(tvl_ws_count); i++)); do tvl_stop "sshd-ws$i"; done
}

# Runs a command on a workstation from ctl over ssh, as the driver does.
tvl_ssh() {  # WS CMD...
    local ws="$1"
    shift
    tvl_on ctl ssh -F "$TVL_SSH_CONFIG" "$ws" "$@"
}

# ---- the cases ---------------------------------------------------------

TVL_CASES=(gluster-coherent gluster-cached sshfs-direct sshfs-cached samba unmounted)
TVL_ALL_CASES=("${TVL_CASES[@]}")

tvl_case_describe() {
    case "$1" in
        gluster-coherent) echo "GlusterFS, client caching translators off, direct I/O" ;;
        gluster-cached) echo "GlusterFS, default caching" ;;
        sshfs-direct) echo "sshfs, direct I/O, no attribute or directory caching" ;;
        sshfs-cached) echo "sshfs, default caching" ;;
        samba) echo "Samba, smbnetfs (FUSE, libsmbclient) with its defaults" ;;
        unmounted) echo "coherent GlusterFS, the last workstation's share not mounted: its test path is a local folder" ;;
        *) return 1 ;;
    esac
}

# Brings the file system of a case up on the server and every workstation.
tvl_case_up() {
    case "$1" in
        gluster-coherent | gluster-cached)
            local mode="${1#gluster-}"
            [ -f "$TVL_STATE/pids/glusterd" ] || tvl_gluster_server_up
            tvl_gluster_mode "$mode"
            tvl_gluster_clients_up "$mode"
            ;;
        sshfs-direct | sshfs-cached)
            [ -f "$TVL_STATE/pids/sshd" ] || tvl_sshd_up
            tvl_sshfs_clients_up "${1#sshfs-}"
            ;;
        samba)
            [ -f "$TVL_STATE/pids/smbd" ] || tvl_smbd_up
            tvl_smb_clients_up
            ;;
        unmounted)
            # As a workstation whose mount failed at boot: the folder is
            # there, on its own disk, and nothing tells a program apart.
            tvl_case_up gluster-coherent
            local ws
            ws="ws$(tvl_ws_count)"
            tvl_on "$ws" umount "$TVL_MNT" || tvl_die "$ws: cannot unmount the share"
            tvl_stop "glusterfs-$ws"
            tvl_on "$ws" grep -q " $TVL_MNT fuse" /proc/self/mounts && tvl_die "$ws: the share is still mounted"
            tvl_on "$ws" test -d "$TVL_MNT" || tvl_die "$ws: no local folder $TVL_MNT"
            ;;
        *) tvl_die "unknown case $1 (${TVL_ALL_CASES[*]})" ;;
    esac
}

tvl_case_down() {
    tvl_clients_down
    case "$1" in
        gluster-* | unmounted) tvl_gluster_server_down ;;
        sshfs-*) tvl_sshd_down ;;
        samba) tvl_smbd_down ;;
    esac
}

# The directory of the share as a workstation sees it.
tvl_case_dir() {
    case "$1" in
        samba) echo "$TVL_MNT/$TVL_SRV_IP/$TVL_SMB_SHARE" ;;
        *) echo "$TVL_MNT" ;;
    esac
}

# ---- the probe: the file system's locks and data, without the tester ----

# tvl_probe N DIR: two lines: whether a lock held on one workstation excludes another
# workstation, and how many of the increments of a locked counter that the
# workstations made at the same time were lost.
tvl_probe() {
    local n="${1:-400}" dir="$TVL_STATE/probe" f="${2:-$TVL_MNT}/tvl-probe.dat" i
    local probe
    probe="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/probe.py"
    rm -rf "$dir" && mkdir -p "$dir"
    tvl_on ws1 /usr/bin/python3 "$probe" init "$f"
    tvl_on ws1 /usr/bin/python3 "$probe" hold "$f" "$dir/ready" "$dir/release" &
    local holder=$!
    tvl_wait_for 20 test -e "$dir/ready" || { echo "probe: the lock was never granted"; kill "$holder"; return 1; }
    local other
    other="$(tvl_on ws2 /usr/bin/python3 "$probe" trylock "$f")"
    local same
    same="$(tvl_on ws1 /usr/bin/python3 "$probe" trylock "$f")"
    touch "$dir/release"
    wait "$holder"
    echo "lock held on ws1: another workstation's request $other, a request on the same workstation $same"
    local pids=()
    for ((i = 1; i <= $(tvl_ws_count); i++)); do
        tvl_on "ws$i" /usr/bin/python3 "$probe" count "$f" "$n" "$dir/go" >"$dir/count-ws$i" 2>&1 &
        pids+=($!)
    done
    sleep 0.5
    touch "$dir/go"
    local ok=1
    for i in "${pids[@]}"; do wait "$i" || ok=0; done
    [ "$ok" = 1 ] || { echo "probe: a counting copy failed"; cat "$dir"/count-ws*; return 1; }
    local total=$((n * $(tvl_ws_count))) final
    final="$(tvl_on ws1 /usr/bin/python3 "$probe" read "$f")"
    echo "locked counter: $total increments from $(tvl_ws_count) workstations, final value $final, lost $((total - final))"
    for ((i = 1; i <= $(tvl_ws_count); i++)); do echo "  ws$i: $(cat "$dir/count-ws$i")"; done
}
