#!/bin/bash
# Runs inside a kernel-lab guest (lab/guests.sh boots them): the host's root
# file system, read-only over 9p under a tmpfs overlay, with the writable 9p
# share of the run at /tvk (its keys, settings and the logs that come back).
#
#   guest.sh init             PID 1: mounts, network, sshd, the kernel log
#   guest.sh nfs-server       the kernel nfsd: NFSv3 with NLM, NFSv4.0 to 4.2
#   guest.sh nfsd-restart S   nfsd stopped for S seconds, then started again
#   guest.sh smb-server       Samba, one share, one account
#   guest.sh smb-restart      smbd stopped and started again
#   guest.sh mount OPTIONS... the share at /mnt/tarvel (see guests.sh's cases)
#   guest.sh umount
#   guest.sh cut S            this guest off the network for S seconds
#   guest.sh hold-cut FILE HOLD CUT   a holder of byte 1 of FILE (lab/probe.py
#                             cuthold, HOLD seconds); once it holds it, this
#                             guest off the network for CUT seconds; the
#                             holder's calls in /tmp/tvk-hold.txt
set -uo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# shellcheck source=lab/samba.sh
source "$(dirname "${BASH_SOURCE[0]}")/samba.sh"
SHARE=/tvk
MNT=/mnt/tarvel
SRV_IP=10.207.0.2

arg() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $(cat /proc/cmdline) "; }
# PID 1 reads its name once its own /proc is there (below it, the host's
# root shows the host's).
[ "${1:-}" = init ] && mount -t proc proc /proc
NAME="$(arg tvk.name)"
LOGS="$SHARE/logs/$NAME"

guest_init() {
    mount -t sysfs sysfs /sys
    mount -t devtmpfs devtmpfs /dev
    # What udev would add: a shell's process substitution needs /dev/fd.
    ln -sf /proc/self/fd /dev/fd
    mkdir -p /dev/pts /dev/shm
    mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
    mount -t tmpfs tmpfs /dev/shm
    # The host's home, its state of NFS and Samba and its logs must not be
    # seen (a root's shell start-up files, an earlier statd's peers): each
    # guest has its own, empty, in memory.
    local d project keep=/dev/shm/tvk-project
    project="$(cd "$(dirname "$0")/.." && pwd -P)"
    mkdir -p "$keep"
    mount --bind "$project" "$keep"
    for d in /run /tmp /root /var/lib/nfs /var/log /var/tmp /var/lib/samba /var/cache/samba /mnt /srv; do
        mount -t tmpfs -o mode=755 tmpfs "$d"
    done
    # A checkout below one of those (a clone in /tmp) is hidden now, and the
    # guests run its scripts and its build: it goes back where it was.
    if [ -e "$project/lab/guest.sh" ]; then
        umount "$keep"
    else
        mkdir -p "$project"
        mount --move "$keep" "$project"
    fi
    chmod 700 /root
    chmod 1777 /tmp /var/tmp
    mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/v4recovery /run/sshd "$MNT" "$LOGS"
    hostname "$NAME"
    echo "$NAME" >/etc/hostname
    cp "$SHARE/hosts" /etc/hosts
    modprobe virtio_net
    local i
    for ((i = 0; i < 50; i++)); do [ -e /sys/class/net/eth0 ] && break; sleep 0.1; done
    ip link set lo up
    ip addr add "$(arg tvk.ip)/24" dev eth0
    ip link set eth0 up
    # The kernel's own log, as it comes, on the share: what a client's NFS
    # or SMB code said about a lost lock is the ground truth of a fault.
    setsid sh -c "exec dmesg -w >'$LOGS/dmesg.log' 2>&1" </dev/null &
    umask 077
    mkdir -p /root/.ssh
    cp "$SHARE/keys/user.pub" /root/.ssh/authorized_keys
    /usr/sbin/sshd -f "$SHARE/sshd_config" -h "$SHARE/keys/$NAME-host" -E "$LOGS/sshd.log" -o "ListenAddress=$(arg tvk.ip)"
    umask 022
    echo "tvk: $NAME up" >/dev/ttyS0
    # PID 1 reaps whatever ends below it.
    while :; do
        sleep 3600 &
        wait $! 2>/dev/null
    done
}

# nfsd's times are set before it starts: lockd's grace period defaults to
# 50 s and NFSv4 locks wait for it. The NFSv4 root cannot be an overlay:
# a tmpfs is exported as the root (fsid=0), and an ext4 image beside it.
nfs_server() {
    modprobe nfsd || return 1
    modprobe loop
    echo "${TVK_GRACE:-10}" >/proc/sys/fs/nfs/nlm_grace_period
    mountpoint -q /proc/fs/nfsd || mount -t nfsd nfsd /proc/fs/nfsd
    echo "${TVK_LEASE:-10}" >/proc/fs/nfsd/nfsv4leasetime
    echo "${TVK_GRACE:-10}" >/proc/fs/nfsd/nfsv4gracetime
    mkdir -p /srv/tvk /srv/ext4
    mountpoint -q /srv/tvk || mount -t tmpfs -o size=64m,mode=1777 tvk-export /srv/tvk
    if ! mountpoint -q /srv/ext4; then
        truncate -s 64M /run/tvk-ext4.img
        mkfs.ext4 -q -F /run/tvk-ext4.img && mount -o loop /run/tvk-ext4.img /srv/ext4 && chmod 1777 /srv/ext4
    fi
    cat >/etc/exports <<EOF
/srv/tvk *(rw,sync,no_subtree_check,no_root_squash,insecure,fsid=0)
/srv/ext4 *(rw,sync,no_subtree_check,no_root_squash,insecure,fsid=1)
EOF
    pidof rpcbind >/dev/null || rpcbind -w
    pidof rpc.statd >/dev/null || rpc.statd --no-notify
    exportfs -ra
    pidof rpc.mountd >/dev/null || rpc.mountd
    rpc.nfsd 8
    date +%s >/run/tvk-nfsd-started
}

nfsd_restart() {
    rpc.nfsd 0
    sleep "${1:-2}"
    rpc.nfsd 8
}

smb_server() {
    local s=/run/tvk-samba
    mkdir -p "$s"/{private,lock,state,cache,run,ncalrpc,bind-dns} /srv/smb
    chmod 1777 /srv/smb
    {
        lab_smb_global "$SRV_IP" "$s" "$LOGS/samba.%m"
        cat <<EOF
[tarvel]
  path = /srv/smb
  read only = no
  valid users = root
EOF
    } >"$s/smb.conf"
    local pw
    pw="$(cat "$SHARE/keys/smb-password")"
    printf '%s\n%s\n' "$pw" "$pw" | smbpasswd -c "$s/smb.conf" -s -a root >/dev/null || return 1
    smb_start
}

smb_start() {
    setsid /usr/sbin/smbd --foreground --no-process-group --debug-stdout -s /run/tvk-samba/smb.conf \
        </dev/null >>"$LOGS/smbd.log" 2>&1 &
    echo $! >/run/tvk-smbd.pid
    local i
    for ((i = 0; i < 200; i++)); do
        (exec 3<>"/dev/tcp/$SRV_IP/445") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

smb_restart() {
    local pid
    pid="$(cat /run/tvk-smbd.pid)"
    kill -TERM "$pid"
    # Its children, one a client, end with it, not at once.
    local i
    for ((i = 0; i < 100; i++)); do
        [ -z "$(pidof smbd)" ] && break
        sleep 0.1
    done
    smb_start
}

# mount nfs VERS OPTIONS EXPORT | mount cifs VERS OPTIONS
guest_mount() {
    local kind="$1" vers="$2" opts="$3" export="${4:-/srv/tvk}"
    mkdir -p "$MNT"
    case "$kind" in
        nfs)
            local o="vers=$vers"
            [ -n "$opts" ] && o="$o,$opts"
            # NLM needs the client's statd; nolock and NFSv4 do not.
            if [ "$vers" = 3 ]; then
                pidof rpcbind >/dev/null || rpcbind -w
                pidof rpc.statd >/dev/null || rpc.statd --no-notify
            fi
            # The NFSv4 root is the exported tmpfs (fsid=0).
            [ "${vers%%.*}" = 4 ] && export=/
            timeout 60 mount -t nfs -o "$o" "$SRV_IP:$export" "$MNT"
            ;;
        cifs)
            umask 077
            printf 'username=root\npassword=%s\n' "$(cat "$SHARE/keys/smb-password")" >/root/.smbcred
            umask 022
            local o="vers=$vers,credentials=/root/.smbcred"
            [ -n "$opts" ] && o="$o,$opts"
            timeout 60 mount -t cifs -o "$o" "//$SRV_IP/tarvel" "$MNT"
            ;;
        *) return 2 ;;
    esac
}

guest_umount() {
    mountpoint -q "$MNT" || return 0
    timeout 30 umount "$MNT" || umount -f -l "$MNT"
}

# The guest off its network, as a pulled cable: every packet in and out
# dropped for S seconds, then the rules gone again.
guest_cut() {
    nft -f - <<'EOF' || return 1
table inet tvkcut {
  chain in { type filter hook input priority -300; policy drop; iifname "lo" accept; }
  chain out { type filter hook output priority -300; policy drop; oifname "lo" accept; }
}
EOF
    sleep "$1"
    nft delete table inet tvkcut
}

# The cut timed to a held lock: the holder waits for the lock as the copies
# do, and the cable goes only once it has it.
guest_hold_cut() {  # FILE HOLD CUT
    local out=/tmp/tvk-hold.txt held=/tmp/tvk-held i
    rm -f "$held" "$out.cut"
    setsid -f sh -c "echo \$\$ >/tmp/tvk-hold.pid; exec /usr/bin/python3 '$(dirname "${BASH_SOURCE[0]}")/probe.py' cuthold '$1' $held $2" \
        </dev/null >"$out" 2>&1
    for ((i = 0; i < 300; i++)); do [ -e "$held" ] && break; sleep 0.1; done
    [ -e "$held" ] || { kill "$(cat /tmp/tvk-hold.pid)"; echo "no lock within 30 s"; return 1; }
    echo "held at $(date -u +%T.%N | cut -c1-12); cut for $3 s"
    # Half a second for this ssh session to end before the cable goes.
    setsid -f bash -c "sleep 0.5; echo \"cut at \$(date -u +%T.%N | cut -c1-12)\"; '$0' cut $3;
        echo \"back at \$(date -u +%T.%N | cut -c1-12)\"" </dev/null >"$out.cut" 2>&1
}

case "${1:-}" in
    init) guest_init ;;
    nfs-server) nfs_server ;;
    nfsd-restart) nfsd_restart "${2:-2}" ;;
    smb-server) smb_server ;;
    smb-restart) smb_restart ;;
    mount) shift; guest_mount "$@" ;;
    umount) guest_umount ;;
    cut) guest_cut "$2" ;;
    hold-cut) guest_hold_cut "$2" "$3" "$4" ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
esac
