#!/usr/bin/env bash
# The kernel lab: guests with their own kernel (Debian's, under qemu) in
# place of the namespace workstations, for the kernel's own NFS and SMB
# clients against the kernel nfsd and Samba. One server guest (srv) and
# three client guests (c1, c2, c3), one tap each on a bridge in a network
# namespace made for this run; the driver runs in that namespace and reaches
# the guests over ssh; ping_pong runs in the clients beside the tester.
#
#   guests.sh run [--seconds N] [--repeat N] [CASE...]
#                 every case (default all): ping_pong on the three clients,
#                 then the driver's run (TarvelD, TarvelD, TarvelO, or the
#                 case's programs); a table
#   guests.sh faults [--repeat N] [FAULT...]   the faults, one run each (N)
#   guests.sh bench [--seconds N] [--rounds N] [CASE...]   the cycle against
#                 the floor (CASE local: the guest's own tmpfs)
#   guests.sh shell [CASE]    boot, mount CASE, a shell in the namespace
#   guests.sh list            the cases and the faults
#
# Needs root, /dev/net/tun, network namespaces and the packages of
# ./run lab. Environment: TVK_BUILD (the build, default ../build),
# TVK_ACCEL (auto: KVM tried with a bound, else emulation; kvm; tcg),
# TVK_OUT (where the results go, default ../out/guests-DATE).
set -euo pipefail
LAB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$LAB/.." && pwd)"
BUILD="${TVK_BUILD:-$ROOT/build}"
TVK_GUEST="$LAB/guest.sh"
TVK_SRV_IP=10.207.0.2
TVK_HOST_IP=10.207.0.1
TVK_CLIENTS=(c1 c2 c3)
TVK_MNT=/mnt/tarvel
# A guest the kernel under KVM does not bring up by then is taken as hung.
TVK_KVM_BOUND=${TVK_KVM_BOUND:-20}
TVK_BOOT_BOUND=120
TVK_GRACE=10
TVK_LEASE=10

tvk_say() { echo "guests: $*" >&2; }
# A guest that cannot boot: the tests skip on it (TVK_NO_GUEST_EXIT=77).
tvk_no_guest() { echo "guests: $*" >&2; exit "${TVK_NO_GUEST_EXIT:-1}"; }
tvk_die() { echo "guests: $*" >&2; exit 1; }

tvk_guest_ip() {
    case "$1" in
        srv) echo "$TVK_SRV_IP" ;;
        c*) echo "10.207.0.$((10 + ${1#c}))" ;;
    esac
}

tvk_kernel_version() {
    local v
    for v in $(ls /lib/modules 2>/dev/null | sort -rV); do
        [ -f "/boot/vmlinuz-$v" ] && [ -f "/lib/modules/$v/modules.dep" ] && { echo "$v"; return 0; }
    done
    return 1
}

# Prints why the guests cannot run here, or nothing when they can.
tvk_why_not() {
    [ "$(id -u)" = 0 ] || { echo "needs root (network namespaces, taps)"; return; }
    [ -c /dev/net/tun ] || { echo "no /dev/net/tun for the guests' taps"; return; }
    local b
    for b in qemu-system-x86_64 busybox ping_pong ssh sshd ip; do
        command -v "$b" >/dev/null || { echo "no $b (./run lab installs it)"; return; }
    done
    tvk_kernel_version >/dev/null || { echo "no kernel with modules in /boot and /lib/modules (linux-image-amd64)"; return; }
    ip netns add "tvk-chk$$" 2>/dev/null || { echo "cannot create network namespaces"; return; }
    ip -n "tvk-chk$$" tuntap add tvk-chk mode tap 2>/dev/null || echo "cannot make a tap device"
    ip netns del "tvk-chk$$"
}

# ---- the initramfs ------------------------------------------------------

# busybox and the modules that reach the root (virtio, 9p, overlay), loaded
# in the order modules.dep gives; everything else loads from the 9p root.
tvk_initramfs() {  # OUTPUT
    local out="$1" k d
    k="$(tvk_kernel_version)"
    d="$(mktemp -d "$TVK_STATE/initramfs.XXXXXX")"
    mkdir -p "$d"/{bin,proc,sys,dev,lower,upper,newroot,lib/modules}
    cp /usr/bin/busybox "$d/bin/busybox"
    local -A seen=()
    local order=()
    want() {
        local m="$1" path deps dep
        [ -n "${seen[$m]:-}" ] && return 0
        seen[$m]=1
        path="$(awk -F: -v m="$m" '{ n = $1; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); if (n == m) { print; exit } }' \
            "/lib/modules/$k/modules.dep")"
        [ -n "$path" ] || return 0  # built in
        deps="${path#*:}"
        for dep in $deps; do
            dep="${dep##*/}"
            want "${dep%%.ko*}"
        done
        order+=("${path%%:*}")
    }
    local m
    for m in virtio virtio_ring virtio_pci 9pnet 9pnet_virtio netfs fscache 9p overlay; do want "$m"; done
    : >"$d/modules"
    for m in "${order[@]}"; do
        local base="${m##*/}"
        case "$base" in
            *.ko.xz) xz -dc "/lib/modules/$k/$m" >"$d/lib/modules/${base%.xz}"; base="${base%.xz}" ;;
            *.ko.zst) zstd -qdc "/lib/modules/$k/$m" >"$d/lib/modules/${base%.zst}"; base="${base%.zst}" ;;
            *) cp "/lib/modules/$k/$m" "$d/lib/modules/$base" ;;
        esac
        echo "$base" >>"$d/modules"
    done
    cat >"$d/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in \$(cat /modules); do insmod /lib/modules/\$m; done
# The host's root read-only, its pages cached here (it does not change under
# a run), below a tmpfs that takes every write.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 tvkroot /lower || exec sh
mount -t tmpfs -o size=256m tvk-upper /upper
mkdir -p /upper/u /upper/w
mount -t overlay -o lowerdir=/lower,upperdir=/upper/u,workdir=/upper/w tvk-root /newroot || exec sh
mkdir -p /newroot/tvk
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 tvkshare /newroot/tvk || exec sh
umount /proc /sys /dev
exec switch_root /newroot /bin/bash $TVK_GUEST init
EOF
    chmod 755 "$d/init"
    (cd "$d" && find . | cpio -o -H newc --quiet | gzip -1) >"$out"
    rm -rf "$d"
}

# ---- up and down --------------------------------------------------------

# ip netns exec gives each process a copy of every mount the machine has:
# a FUSE file system of someone else's among them (another test's) would
# outlive its unmount in that copy, and its daemon would not end while a
# guest runs. Each process of the namespace drops those copies first (its
# mounts are a slave of the machine's: nothing goes back), then is the
# command itself, so a PID recorded is the command's own.
TVK_DROP_FUSE="$(cat <<'EOF'
awk '$3 == "fuse" || $3 == "fuseblk" || $3 ~ /^fuse\./ { print $2 }' /proc/self/mounts |
    while read -r m; do umount -l "$(printf '%b' "$m")" 2>/dev/null; done
exec "$@"
EOF
)"
tvk_ns_exec() { ip netns exec "$TVK_NS" sh -c "$TVK_DROP_FUSE" tvk-ns "$@"; }

# Runs a command in a guest over ssh, from the namespace.
tvk_on() {  # GUEST CMD...
    local g="$1"
    shift
    tvk_ns_exec ssh -F "$TVK_STATE/ssh_config" "$g" "$@"
}

tvk_keys() {
    local s="$TVK_STATE/share" g
    mkdir -p "$s/keys" "$s/logs"
    chmod 700 "$s/keys"
    ssh-keygen -q -t ed25519 -N '' -C tvk-user -f "$s/keys/user"
    : >"$TVK_STATE/known_hosts"
    : >"$TVK_STATE/ssh_config"
    {
        echo "127.0.0.1 localhost"
        echo "$TVK_HOST_IP tvk-host"
        for g in srv "${TVK_CLIENTS[@]}"; do echo "$(tvk_guest_ip "$g") $g"; done
    } >"$s/hosts"
    for g in srv "${TVK_CLIENTS[@]}"; do
        ssh-keygen -q -t ed25519 -N '' -C "tvk-$g" -f "$s/keys/$g-host"
        echo "$g $(cut -d' ' -f1,2 "$s/keys/$g-host.pub")" >>"$TVK_STATE/known_hosts"
        cat >>"$TVK_STATE/ssh_config" <<EOF
Host $g
    HostName $(tvk_guest_ip "$g")
    User root
    IdentityFile $s/keys/user
    IdentitiesOnly yes
    UserKnownHostsFile $TVK_STATE/known_hosts
    GlobalKnownHostsFile /dev/null
    StrictHostKeyChecking yes
    HostKeyAlias $g
    BatchMode yes
    ConnectTimeout 10
    ServerAliveInterval 5
    ServerAliveCountMax 6
EOF
    done
    head -c 18 /dev/urandom | base64 >"$s/keys/smb-password"
    chmod 600 "$s/keys/"*
    cat >"$s/sshd_config" <<EOF
Port 22
PidFile none
AuthorizedKeysFile .ssh/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PermitTTY yes
PrintMotd no
AllowTcpForwarding no
X11Forwarding no
MaxSessions 40
MaxStartups 40
Subsystem sftp internal-sftp
EOF
}

tvk_boot() {  # GUEST ACCEL
    local g="$1" accel="$2" ip n cpu mem=512 smp=1
    ip="$(tvk_guest_ip "$g")"
    n="$(printf '%02x' "${ip##*.}")"
    if [ "$accel" = kvm ]; then cpu=(-accel kvm -cpu host); else cpu=(-accel tcg,thread=multi,tb-size=256 -cpu max); fi
    # Emulated, an iretq from user mode reads its stack as the kernel
    # would: with SMAP on, Wine's first return to its program faults in the
    # guest's kernel (an Oops in wineboot.exe). The guest that runs Wine
    # gets a processor without SMAP.
    # Its Wine prefix (some 700 MB) lives in its home, a tmpfs of half its
    # memory.
    if [ "$g" = "${TVK_WINE_GUEST:-}" ]; then
        mem=2048
        [ "$accel" = tcg ] && cpu=(-accel tcg,thread=multi,tb-size=256 -cpu max,-smap)
    fi
    [ "$g" = srv ] && { mem=768; smp=2; }
    local k
    k="$(tvk_kernel_version)"
    ip -n "$TVK_NS" tuntap add "tvkt-$g" mode tap
    ip -n "$TVK_NS" link set "tvkt-$g" master tvkbr0 up
    # ip netns exec execs qemu: the PID recorded is qemu's own.
    setsid ip netns exec "$TVK_NS" sh -c "$TVK_DROP_FUSE" tvk-ns qemu-system-x86_64 -name "tvk-$g" -nodefaults -no-user-config -nographic \
        -no-reboot -monitor none -serial "file:$TVK_STATE/console-$g.log" "${cpu[@]}" -smp "$smp" -m "$mem" \
        -kernel "/boot/vmlinuz-$k" -initrd "$TVK_STATE/initramfs.gz" \
        -append "console=ttyS0 quiet loglevel=4 panic=-1 tvk.name=$g tvk.ip=$ip nfs.nfs4_unique_id=tvk-$g" \
        -virtfs "local,path=/,mount_tag=tvkroot,security_model=none,readonly=on,multidevs=remap" \
        -virtfs "local,path=$TVK_STATE/share,mount_tag=tvkshare,security_model=none,multidevs=remap" \
        -netdev "tap,id=n0,ifname=tvkt-$g,script=no,downscript=no" \
        -device "virtio-net-pci,romfile=,netdev=n0,mac=52:54:00:cf:00:$n" \
        </dev/null >"$TVK_STATE/qemu-$g.log" 2>&1 &
    echo $! >"$TVK_STATE/pids/$g"
}

tvk_booted() { grep -q "tvk: $1 up" "$TVK_STATE/console-$1.log" 2>/dev/null; }
tvk_answers() { tvk_on "$1" true </dev/null >/dev/null 2>&1; }

tvk_wait() {  # SECONDS COMMAND...
    local until=$((SECONDS + $1))
    shift
    while ((SECONDS < until)); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}

tvk_qemu_alive() { local p; p="$(cat "$TVK_STATE/pids/$1" 2>/dev/null)" && kill -0 "$p" 2>/dev/null; }

tvk_end() {  # GUEST
    local -
    set +e
    local f="$TVK_STATE/pids/$1" p i
    [ -f "$f" ] || return 0
    p="$(cat "$f")"
    kill -TERM "$p" 2>/dev/null
    for ((i = 0; i < 50; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
    rm -f "$f"
}

# KVM where the kernel comes up under it within the bound, else emulation;
# the choice and its reason go into $TVK_STATE/accel.
tvk_pick_accel() {
    local want="${TVK_ACCEL:-auto}"
    if [ "$want" = tcg ]; then echo "tcg (asked for)" >"$TVK_STATE/accel"; return; fi
    if [ ! -w /dev/kvm ]; then echo "tcg (no usable /dev/kvm)" >"$TVK_STATE/accel"; return; fi
    local t0=$SECONDS
    tvk_boot srv kvm
    if tvk_wait "$TVK_KVM_BOUND" tvk_booted srv; then
        echo "kvm (the server came up in $((SECONDS - t0)) s)" >"$TVK_STATE/accel"
        return
    fi
    tvk_end srv
    ip -n "$TVK_NS" link del tvkt-srv
    [ "$want" = kvm ] && tvk_die "KVM did not bring the kernel up within $TVK_KVM_BOUND s"
    echo "tcg (under KVM the kernel did not come up within $TVK_KVM_BOUND s)" >"$TVK_STATE/accel"
}

tvk_up() {
    local why
    why="$(tvk_why_not)"
    [ -z "$why" ] && [ -x "$BUILD/tools/tarvelrun" ] || tvk_die "cannot run here: ${why:-no $BUILD/tools/tarvelrun}"
    TVK_NS="tvk-$$"
    TVK_STATE="$(mktemp -d /tmp/tvk-guests.XXXXXX)"
    mkdir -p "$TVK_STATE/pids" "$TVK_STATE/share"
    trap 'tvk_down' EXIT
    trap 'exit 130' INT TERM HUP
    local t0=$SECONDS
    ip netns add "$TVK_NS"
    ip -n "$TVK_NS" link set lo up
    ip -n "$TVK_NS" link add tvkbr0 type bridge
    ip -n "$TVK_NS" addr add "$TVK_HOST_IP/24" dev tvkbr0
    ip -n "$TVK_NS" link set tvkbr0 up
    tvk_keys
    tvk_initramfs "$TVK_STATE/initramfs.gz"
    tvk_pick_accel
    local accel g
    accel="$(cut -d' ' -f1 "$TVK_STATE/accel")"
    for g in srv "${TVK_CLIENTS[@]}"; do
        [ -f "$TVK_STATE/pids/$g" ] || tvk_boot "$g" "$accel"
    done
    for g in srv "${TVK_CLIENTS[@]}"; do
        tvk_wait "$TVK_BOOT_BOUND" tvk_booted "$g" ||
            tvk_no_guest "$g did not come up within $TVK_BOOT_BOUND s ($(tr -d '\r' <"$TVK_STATE/console-$g.log" | grep . | tail -1))"
        tvk_wait 30 tvk_answers "$g" || tvk_no_guest "$g: no ssh within 30 s"
    done
    TVK_BOOT_SECONDS=$((SECONDS - t0))
    tvk_say "$((1 + ${#TVK_CLIENTS[@]})) guests up in $TVK_BOOT_SECONDS s, $(cat "$TVK_STATE/accel"), kernel $(tvk_kernel_version)"
    tvk_on srv "TVK_GRACE=$TVK_GRACE TVK_LEASE=$TVK_LEASE $TVK_GUEST nfs-server" </dev/null ||
        tvk_die "srv: nfsd did not start"
    tvk_on srv "$TVK_GUEST smb-server" </dev/null || tvk_die "srv: smbd did not start"
    TVK_NFSD_STARTED=$SECONDS
}

# Everything this run made goes, also after a failure or Ctrl-C: the guests
# by their PIDs, then the namespace (its bridge and taps with it), then the
# run's folder, the guests' kernel logs copied out first.
tvk_down() {
    local -
    set +e
    [ -n "${TVK_STATE:-}" ] && [ -d "$TVK_STATE" ] || return 0
    local g
    for g in srv "${TVK_CLIENTS[@]}"; do tvk_end "$g"; done
    # Whatever else runs in the namespace was started by this run (the
    # delaying switches and filters).
    local p
    for p in $(ip netns pids "$TVK_NS" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    if [ -n "${TVK_OUT:-}" ] && [ -d "$TVK_OUT" ]; then
        mkdir -p "$TVK_OUT/guests"
        cp -r "$TVK_STATE/share/logs/." "$TVK_OUT/guests/" 2>/dev/null
        cp "$TVK_STATE"/console-*.log "$TVK_OUT/guests/" 2>/dev/null
    fi
    ip netns del "$TVK_NS" 2>/dev/null
    rm -rf "$TVK_STATE"
    TVK_STATE=
}

# ---- the cases ----------------------------------------------------------

# name | kind vers options export | what it must be | what it is
TVK_CASE_TABLE="
nfs3            nfs  3    -                            /srv/tvk   coherent  NFSv3 with NLM, tmpfs export
nfs3-ext4       nfs  3    -                            /srv/ext4  coherent  NFSv3 with NLM, ext4 export
nfs3-nolock     nfs  3    nolock                       /srv/tvk   broken    NFSv3 nolock: locks local to each client
nfs4.0          nfs  4.0  -                            /         coherent  NFSv4.0 defaults
nfs4.1          nfs  4.1  -                            /         coherent  NFSv4.1 defaults
nfs4.2          nfs  4.2  -                            /         coherent  NFSv4.2 defaults
nfs4.2-noac     nfs  4.2  noac                         /         coherent  NFSv4.2 noac
nfs4.2-nocache  nfs  4.2  lookupcache=none,actimeo=0   /         coherent  NFSv4.2 lookupcache=none,actimeo=0
cifs-strict     cifs 3.1.1 cache=strict                -         coherent  CIFS 3.1.1 cache=strict
cifs-none       cifs 3.1.1 cache=none                  -         coherent  CIFS 3.1.1 cache=none
cifs-nobrl      cifs 3.1.1 nobrl                       -         broken    CIFS 3.1.1 nobrl: byte-range locks local to each client
smb2.1          cifs 2.1  -                            -         coherent  SMB 2.1 defaults
cifs-wine       cifs 3.1.1 cache=strict                -         coherent  CIFS 3.1.1 cache=strict, TarvelD.exe under Wine on c1
nfs3-tarvelw    nfs  3    -                            /srv/tvk   coherent  NFSv3 with NLM, TarvelW on an Xvfb on c1
"
tvk_cases() { awk 'NF { print $1 }' <<<"$TVK_CASE_TABLE"; }
# The programs on c1, c2, c3: TarvelD, TarvelD and TarvelO, but where a
# case puts a Windows program under Wine or TarvelW on c1.
tvk_case_lineup() {  # CASE
    case "$1" in
        cifs-wine) echo TarvelD.exe TarvelD TarvelO ;;
        nfs3-tarvelw) echo TarvelW TarvelD TarvelO ;;
        *) echo TarvelD TarvelD TarvelO ;;
    esac
}
# The Windows build: a build with the tests on puts it in win64, ./run
# windows in build-win.
tvk_win_bin() {
    if [ -d "$BUILD/win64" ]; then echo "$BUILD/win64"; else echo "$ROOT/build-win"; fi
}
# The cases run with both probe patterns: on NFSv4.1 and 4.2 a lock owner
# that releases its last lock on a file and relocks at once can be granted
# the lock beside another client; the careful pattern (another lock kept on
# the open file) is what a database can do against it.
TVK_BOTH_PATTERNS="nfs4.1 nfs4.2"
tvk_case_patterns() {  # CASE
    if [[ " $TVK_BOTH_PATTERNS " = *" $1 "* ]]; then echo relock careful; else echo relock; fi
}
tvk_case_field() { awk -v c="$1" -v f="$2" '$1 == c { print $f }' <<<"$TVK_CASE_TABLE"; }
tvk_case_describe() { awk -v c="$1" '$1 == c { $1 = $2 = $3 = $4 = $5 = $6 = ""; sub(/^ +/, ""); print }' <<<"$TVK_CASE_TABLE"; }

tvk_mount_all() {  # CASE
    local c="$1" kind vers opts export g
    kind="$(tvk_case_field "$c" 2)"
    vers="$(tvk_case_field "$c" 3)"
    opts="$(tvk_case_field "$c" 4)"
    export="$(tvk_case_field "$c" 5)"
    [ "$opts" = - ] && opts=""
    [ "$export" = - ] && export=""
    for g in "${TVK_CLIENTS[@]}"; do
        tvk_on "$g" "$TVK_GUEST mount $kind $vers '$opts' '$export'" </dev/null ||
            { tvk_say "$g: cannot mount $c"; return 1; }
    done
}

tvk_umount_all() {
    local g
    for g in "${TVK_CLIENTS[@]}"; do tvk_on "$g" "$TVK_GUEST umount" </dev/null || true; done
}

# The server's grace period after nfsd started: locks wait for it.
tvk_wait_grace() {
    local left=$((TVK_NFSD_STARTED + TVK_GRACE + 2 - SECONDS))
    ((left > 0)) && sleep "$left"
    return 0
}

# ping_pong on every client on one new file, SECONDS long; prints
# "coherent" or "broken" and why. In its -rw mode each holder of lock i
# adds one to byte i and prints the increment it saw since its own last
# turn whenever that changes: with N clients in turn it climbs to N as they
# start and falls as they end (they cannot all start and end at once), and
# any other course (a dip and a climb again, a value above N) is two
# holders of one lock.
tvk_ping_pong() {  # DIR FILE SECONDS OUT
    local dir="$1" file="$2" secs="$3" out="$4" g pids=()
    local n=${#TVK_CLIENTS[@]}
    for g in "${TVK_CLIENTS[@]}"; do
        tvk_on "$g" "timeout -s INT $secs ping_pong -rw $dir/$file $((n + 1)); true" </dev/null >"$out.$g" 2>&1 &
        pids+=($!)
    done
    local p
    for p in "${pids[@]}"; do wait "$p" || true; done
    /usr/bin/python3 "$LAB/ping_pong.py" "$n" "$out" "${TVK_CLIENTS[@]}"
}

# The driver's run on the three clients, after one copy alone made the file.
tvk_tarvel() {  # FILE SECONDS OUT [extra driver arguments]
    local file="$1" secs="$2" out="$3"
    shift 3
    mkdir -p "$out/logs"
    local drv=(env -C "$out" "$BUILD/tools/tarvelrun" --quiet --ssh-config "$TVK_STATE/ssh_config" --file "$file"
               --logs "$out/logs" --end-timeout 60)
    local try
    for try in 1 2 3; do
        tvk_ns_exec "${drv[@]}" --no-probe --seconds 1 TarvelD=MAKER@c1 >"$out/maker.txt" 2>&1 && break
        tvk_say "the test file could not be made, try $try of 3 (see $out/maker.txt)"
        sleep 2
    done
    # Every client sees the new file whole before the copies start: a
    # caching client may show it empty until its attributes run out.
    local g size
    size="$(tvk_on c1 "stat -c %s $file" </dev/null)"
    for g in "${TVK_CLIENTS[@]}"; do
        tvk_wait 30 tvk_sees "$g" "$file" "$size" || tvk_say "$g does not see $file whole after 30 s"
    done
    # One program a client, as the case has them.
    local lineup=() i=0 programs
    read -r -a programs <<<"${TVK_LINEUP:-TarvelD TarvelD TarvelO}"
    for g in "${TVK_CLIENTS[@]}"; do
        lineup+=("${programs[$((i % ${#programs[@]}))]}=K$((i + 1))@$g")
        i=$((i + 1))
    done
    # The driver runs Windows programs under Wine on its own machine only:
    # on c1 a TarvelD that starts TarvelD.exe under Wine stands in for the
    # Linux one, the others run the build's.
    if [[ " ${programs[*]} " = *.exe\ * ]]; then
        tvk_wine_bin || return 2
        lineup=(--remote-bin /tmp/tvk-bin "${lineup[@]//.exe/}")
    fi
    local rc=0
    tvk_ns_exec "${drv[@]}" --seconds "$secs" --json "$out/run.json" "$@" "${lineup[@]}" \
        >"$out/table.txt" 2>"$out/driver.err" || rc=$?
    echo "$rc" >"$out/driver.rc"
    return "$rc"
}
# /tmp/tvk-bin in every client: the build's programs, and on c1 a TarvelD
# that is TarvelD.exe under Wine (its screen and log are the Linux one's).
tvk_wine_bin() {
    local g exe
    exe="$(tvk_win_bin)/console/TarvelD.exe"
    [ -f "$exe" ] || { tvk_say "no $exe (./run windows)"; return 1; }
    for g in "${TVK_CLIENTS[@]}"; do
        tvk_on "$g" "mkdir -p /tmp/tvk-bin && cd /tmp/tvk-bin && rm -f TarvelD TarvelO tarvelrun &&
            ln -s '$BUILD/console/TarvelD' TarvelD && ln -s '$BUILD/console/TarvelO' TarvelO &&
            ln -s '$BUILD/tools/tarvelrun' tarvelrun" </dev/null || return 1
    done
    # Its screen through a pipe, as the driver runs Wine on its own machine:
    # on a terminal Wine's console hides and shows the cursor around every
    # character it writes.
    tvk_on c1 "cd /tmp/tvk-bin && rm TarvelD && printf '%s\n' '#!/bin/bash' \
        'export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=' 'exec > >(exec cat)' 'exec wine $exe \"\$@\"' \
        >TarvelD && chmod 755 TarvelD" </dev/null
}

# Wine's prefix in the guest's own home, made before the run: under
# emulation its first start takes longer than a copy may take to start.
tvk_wine_prefix() {  # GUEST OUT
    local t0=$SECONDS
    if tvk_on "$1" "test -d /root/.wine || WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= timeout 300 wineboot -i" \
        </dev/null >"$2/wineboot.txt" 2>&1; then
        echo "$1: Wine's prefix ready in $((SECONDS - t0)) s" | tee -a "$2/wineboot.txt"
    else
        echo "$1: wineboot failed after $((SECONDS - t0)) s" | tee -a "$2/wineboot.txt"
    fi
}
tvk_sees() { [ "$(tvk_on "$1" "stat -c %s $2" </dev/null 2>/dev/null)" = "$3" ]; }

# The verdict's lines, shortened for the table: locking, share I/O,
# coherence.
tvk_verdict() {  # TABLE RC
    local v
    v="$(grep '^verdict: ' "$1" | sed 's/^verdict: //' | cut -c1-90 | paste -sd'|' -)"
    echo "exit $2: ${v:-no verdict}"
}

tvk_run_case() {  # CASE OUT SECONDS RUN [PATTERN]
    local c="$1" out="$2" secs="$3" k="$4" pattern="${5:-relock}" rc=0
    mkdir -p "$out"
    echo "$pattern" >"$out/pattern"
    if [[ "$(tvk_case_lineup "$c")" = *.exe* ]] && [ ! -f "$(tvk_win_bin)/console/TarvelD.exe" ]; then
        echo "no $(tvk_win_bin)/console/TarvelD.exe (./run windows)" >"$out/skipped"
        printf '%s\t%s\t%s\t%s\t%s\n' "$c" "$k" "$pattern" "-" "skipped: $(cat "$out/skipped")" >>"$TVK_OUT/cases.tsv"
        echo "--- $c, run $k: skipped: $(cat "$out/skipped")"
        return 0
    fi
    tvk_mount_all "$c" || { echo "$c	run $k	$pattern	mount failed	-" >>"$TVK_OUT/cases.tsv"; return 0; }
    local pp
    pp="$(tvk_ping_pong "$TVK_MNT" "pp-$k$pattern-$$.dat" 10 "$out/ping_pong")"
    local lineup
    lineup="$(tvk_case_lineup "$c")"
    [[ "$lineup" = *.exe* ]] && tvk_wine_prefix c1 "$out"
    TVK_LINEUP="$lineup" tvk_tarvel "$TVK_MNT/t$k$pattern-$$.lck" "$secs" "$out" --probe-pattern "$pattern" || rc=$?
    for g in "${TVK_CLIENTS[@]}"; do tvk_on "$g" "dmesg" </dev/null >"$out/dmesg-$g.txt" 2>&1 || true; done
    tvk_umount_all
    printf '%s\t%s\t%s\t%s\t%s\n' "$c" "$k" "$pattern" "$pp" "$(tvk_verdict "$out/table.txt" "$rc")" >>"$TVK_OUT/cases.tsv"
    echo "--- $c, run $k, probe pattern $pattern: ping_pong $pp"
    cat "$out/table.txt"
}

tvk_table() {  # CASE...
    echo
    local c
    for c in "$@"; do echo "$c: $(tvk_case_describe "$c"), must be $(tvk_case_field "$c" 6)"; done
    echo
    /usr/bin/python3 "$LAB/kernel_table.py" "$TVK_OUT" "$@"
}

tvk_main_run() {
    local secs=20 repeat=1 cases=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --seconds) secs="$2"; shift 2 ;;
            --repeat) repeat="$2"; shift 2 ;;
            -*) sed -n '9,22p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
            *) tvk_case_field "$1" 1 | grep -q . || tvk_die "unknown case $1 ($(tvk_cases | paste -sd' '))"
               cases+=("$1"); shift ;;
        esac
    done
    [ ${#cases[@]} -gt 0 ] || mapfile -t cases < <(tvk_cases)
    for c in "${cases[@]}"; do
        if [[ "$(tvk_case_lineup "$c")" = *.exe* ]]; then TVK_WINE_GUEST=c1; fi
    done
    TVK_OUT="${TVK_OUT:-$ROOT/out/guests-$(date +%Y%m%d-%H%M%S)}"
    mkdir -p "$TVK_OUT"
    TVK_OUT="$(cd "$TVK_OUT" && pwd)"
    : >"$TVK_OUT/cases.tsv"
    tvk_up
    tvk_wait_grace
    local c k p
    for c in "${cases[@]}"; do
        echo
        echo "=== $c: $(tvk_case_describe "$c") (must be $(tvk_case_field "$c" 6)) ==="
        for ((k = 1; k <= repeat; k++)); do
            for p in $(tvk_case_patterns "$c"); do
                local dir="$TVK_OUT/$c/run$k"
                [ "$p" = relock ] || dir="$dir-$p"
                tvk_run_case "$c" "$dir" "$secs" "$k" "$p"
            done
        done
    done
    tvk_table "${cases[@]}" | tee "$TVK_OUT/table.md"
}

# ---- the faults ---------------------------------------------------------

# name | case | what is done, AT seconds into the run | run length
TVK_FAULT_TABLE="
cut-nfs4       nfs4.2       c3 cut off for 25 s (lease 10 s)        60
cut-nlm        nfs3         c3 cut off for 25 s                     60
hold-cut-nfs4  nfs4.2       c3 cut off for 25 s while it holds the copies' lock (lease 10 s)  60
hold-cut-nlm   nfs3         c3 cut off for 25 s while it holds the copies' lock  60
nfsd-restart4  nfs4.2       nfsd stopped for 2 s and started again  45
nfsd-restart3  nfs3         nfsd stopped for 2 s and started again  45
smb-restart    cifs-strict  smbd stopped and started again          45
delay-nfs4     nfs4.2       every client's link 10 ms +- 5 ms each way  30
delay-cifs     cifs-strict  every client's link 10 ms +- 5 ms each way  30
"
TVK_FAULT_AT=10
tvk_faults() { awk 'NF { print $1 }' <<<"$TVK_FAULT_TABLE"; }
tvk_fault_field() { awk -v c="$1" -v f="$2" '$1 == c { print $f }' <<<"$TVK_FAULT_TABLE"; }
tvk_fault_describe() { awk -v c="$1" '$1 == c { $1 = $2 = $NF = ""; sub(/^ +/, ""); sub(/ +$/, ""); print }' <<<"$TVK_FAULT_TABLE"; }

# A delaying link for a guest: its tap moves from the network's bridge to a
# bridge of its own with tap A; vde_switch on A and wirefilter between the
# switch and tap B, which takes the guest's place on the network's bridge.
# Both directions pass the filter.
tvk_delay_link() {  # GUEST MS JITTER
    local g="$1" ms="$2" jitter="$3" d="$TVK_STATE/vde-$1"
    mkdir -p "$d"
    ip -n "$TVK_NS" link add "tvkd-$g" type bridge
    ip -n "$TVK_NS" tuntap add "tvka-$g" mode tap
    ip -n "$TVK_NS" tuntap add "tvkb-$g" mode tap
    ip -n "$TVK_NS" link set "tvkt-$g" nomaster
    ip -n "$TVK_NS" link set "tvkt-$g" master "tvkd-$g"
    ip -n "$TVK_NS" link set "tvka-$g" master "tvkd-$g" up
    ip -n "$TVK_NS" link set "tvkb-$g" master tvkbr0 up
    ip -n "$TVK_NS" link set "tvkd-$g" up
    tvk_ns_exec vde_switch --daemon --hub --tap "tvka-$g" --sock "$d/sock" --pidfile "$d/switch.pid" \
        </dev/null >"$d/switch.log" 2>&1
    tvk_wait 10 test -S "$d/sock/ctl" || { tvk_say "vde_switch for $g did not start"; return 1; }
    tvk_ns_exec setsid -f sh -c "sleep infinity | wirefilter -v '$d/sock:tap://tvkb-$g' -d $ms+$jitter" \
        </dev/null >"$d/wirefilter.log" 2>&1
}

# Round trip from the server to a guest, the median of 20 pings.
tvk_rtt() { tvk_on srv "ping -q -c 20 -i 0.05 $(tvk_guest_ip "$1")" </dev/null 2>/dev/null | sed -n 's|.* = [0-9.]*/\([0-9.]*\)/.*|\1 ms|p'; }

# The kernel log lines a run added, NFS, lockd, SMB and block layer ones.
tvk_kernel_said() {  # FILE-BEFORE FILE-AFTER
    { diff "$1" "$2" 2>/dev/null || true; } | sed -n 's/^> \[ *[0-9.]*\] //p' |
        { grep -iE 'nfs|lockd|cifs|smb|lost|lock|server' || true; } |
        sort | uniq -c | sed 's/^ *\([0-9]*\) /\1x /' | paste -sd';' - | cut -c1-400
}

tvk_run_fault() {  # FAULT OUT
    local f="$1" out="$2" c secs g rc=0
    c="$(tvk_fault_field "$f" 2)"
    secs="$(tvk_fault_field "$f" "$(awk -v c="$f" '$1 == c { print NF }' <<<"$TVK_FAULT_TABLE")")"
    mkdir -p "$out"
    echo
    echo "=== $f: $(tvk_case_describe "$c"), $(tvk_fault_describe "$f") ==="
    if [[ "$f" = delay-* ]]; then
        for g in "${TVK_CLIENTS[@]}"; do tvk_delay_link "$g" 10 5 || return 0; done
        echo "round trip srv to c1 with the delay: $(tvk_rtt c1)" | tee "$out/rtt.txt"
    fi
    tvk_mount_all "$c" || { printf '%s\t%s\t%s\t%s\n' "$f" "mount failed" "-" "-" >>"$TVK_OUT/faults.tsv"; return 0; }
    for g in "${TVK_CLIENTS[@]}"; do tvk_on "$g" dmesg </dev/null >"$out/dmesg-before-$g.txt" 2>&1 || true; done
    # A new name for every run: one deleted and made again can leave a
    # client with a stale view of it.
    TVK_FAULT_N=$((${TVK_FAULT_N:-0} + 1))
    local file="$TVK_MNT/f-$f-$$-$TVK_FAULT_N.lck"
    # The NFSv4.2 cut with the careful probes: the relock pattern's own
    # double grant would stand beside what the cut did.
    local args=()
    [ "$f" = hold-cut-nfs4 ] && args=(--probe-pattern careful)
    tvk_tarvel "$file" "$secs" "$out" "${args[@]}" &
    local driver=$!
    # The copies start a few seconds after the file is made: wait for the
    # run's own copies on c3 before the fault.
    tvk_wait 60 tvk_on c3 "pgrep -x TarvelO" </dev/null >/dev/null 2>&1 || true
    sleep "$TVK_FAULT_AT"
    case "$f" in
        cut-*) tvk_on c3 "setsid -f $TVK_GUEST cut 25 </dev/null >/dev/null 2>&1" </dev/null ;;
        # A holder on c3 takes the lock byte the copies ask for; the cut
        # comes once it has it, and it ends 10 s after the cut, as a
        # holder that went on believing it held the lock.
        hold-cut-*) tvk_on c3 "$TVK_GUEST hold-cut $file 35 25" </dev/null | tee "$out/hold-cut.txt" || true ;;
        nfsd-restart*) tvk_on srv "$TVK_GUEST nfsd-restart 2" </dev/null ;;
        smb-restart) tvk_on srv "$TVK_GUEST smb-restart" </dev/null ;;
    esac
    echo "fault at $(date -u +%T)" >"$out/fault.txt"
    wait "$driver" || rc=$?
    cat "$out/table.txt"
    local said=""
    for g in "${TVK_CLIENTS[@]}"; do
        tvk_on "$g" dmesg </dev/null >"$out/dmesg-after-$g.txt" 2>&1 || true
        local k
        k="$(tvk_kernel_said "$out/dmesg-before-$g.txt" "$out/dmesg-after-$g.txt")"
        [ -n "$k" ] && said="$said$g: $k. "
    done
    tvk_on srv dmesg </dev/null >"$out/dmesg-srv.txt" 2>&1 || true
    [[ "$f" = hold-cut-* ]] &&
        tvk_on c3 "cat /tmp/tvk-hold.txt.cut /tmp/tvk-hold.txt" </dev/null 2>&1 | tee -a "$out/hold-cut.txt" || true
    # The copies' logs as each client has them, also where the driver gave
    # up on a client that stopped answering for a while.
    for g in "${TVK_CLIENTS[@]}"; do
        mkdir -p "$out/on-$g"
        tvk_on "$g" "cd '$out/logs' && tar -cf - ." </dev/null 2>/dev/null | tar -C "$out/on-$g" -xf - 2>/dev/null || true
    done
    tvk_umount_all
    printf '%s\t%s\t%s\t%s\n' "$f" "$(tvk_fault_describe "$f")" "${said:-nothing}" \
        "$(tvk_verdict "$out/table.txt" "$rc")" >>"$TVK_OUT/faults.tsv"
    # The next fault gets a whole network and an nfsd out of its grace.
    if [[ "$f" = delay-* ]]; then tvk_undelay; fi
    TVK_NFSD_STARTED=$SECONDS
    [[ "$f" = nfsd-* ]] && tvk_wait_grace
    return 0
}

tvk_undelay() {
    local g p
    for p in $(ip netns pids "$TVK_NS" 2>/dev/null); do
        case "$(cat "/proc/$p/comm" 2>/dev/null)" in vde_switch | wirefilter | sleep) kill -TERM "$p" 2>/dev/null ;; esac
    done
    for g in "${TVK_CLIENTS[@]}"; do
        ip -n "$TVK_NS" link del "tvkd-$g" 2>/dev/null
        ip -n "$TVK_NS" link del "tvka-$g" 2>/dev/null
        ip -n "$TVK_NS" link del "tvkb-$g" 2>/dev/null
        ip -n "$TVK_NS" link set "tvkt-$g" master tvkbr0 2>/dev/null
    done
    return 0
}

tvk_main_faults() {
    local faults=() repeat=1
    while [ $# -gt 0 ]; do
        case "$1" in
            --repeat) repeat="$2"; shift 2 ;;
            -*) sed -n '9,22p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
            *) tvk_fault_field "$1" 1 | grep -q . || tvk_die "unknown fault $1 ($(tvk_faults | paste -sd' '))"
               faults+=("$1"); shift ;;
        esac
    done
    [ ${#faults[@]} -gt 0 ] || mapfile -t faults < <(tvk_faults)
    TVK_OUT="${TVK_OUT:-$ROOT/out/guests-faults-$(date +%Y%m%d-%H%M%S)}"
    mkdir -p "$TVK_OUT"
    TVK_OUT="$(cd "$TVK_OUT" && pwd)"
    : >"$TVK_OUT/faults.tsv"
    tvk_up
    tvk_wait_grace
    local f k
    for f in "${faults[@]}"; do
        if [ "$repeat" = 1 ]; then
            tvk_run_fault "$f" "$TVK_OUT/$f"
        else
            for ((k = 1; k <= repeat; k++)); do tvk_run_fault "$f" "$TVK_OUT/$f/run$k"; done
        fi
    done
    {
        echo
        echo "| fault | what was done | the clients' kernels said | tarvel |"
        echo "|---|---|---|---|"
        local what said v
        while IFS=$'\t' read -r f what said v; do echo "| $f | $what | $said | $v |"; done <"$TVK_OUT/faults.tsv"
    } | tee "$TVK_OUT/faults.md"
}

# The cycle against the floor on c1 alone, the other clients idle.
tvk_main_bench() {
    local secs=3 rounds=5 cases=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --seconds) secs="$2"; shift 2 ;;
            --rounds) rounds="$2"; shift 2 ;;
            -*) sed -n '9,22p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
            *) cases+=("$1"); shift ;;
        esac
    done
    [ ${#cases[@]} -gt 0 ] || cases=(local nfs3 nfs4.2 cifs-strict)
    [ -x "$BUILD/bench/floor" ] && [ -x "$BUILD/bench/copies" ] || tvk_die "no bench/floor or bench/copies in $BUILD"
    TVK_OUT="${TVK_OUT:-$ROOT/out/guests-bench-$(date +%Y%m%d-%H%M%S)}"
    mkdir -p "$TVK_OUT"
    tvk_up
    tvk_wait_grace
    local c file what
    for c in "${cases[@]}"; do
        # local: the guest's own tmpfs, what the emulation costs alone.
        if [ "$c" = local ]; then
            file="/tmp/b-$$.lck"
            what="the guest's tmpfs"
        else
            tvk_mount_all "$c" || continue
            file="$TVK_MNT/b-$$-$c.lck"
            what="$(tvk_case_describe "$c")"
        fi
        echo "$c ($what): $(tvk_on c1 "BUILD=$BUILD $ROOT/bench/guest-floor.sh $file $secs $rounds" </dev/null)" |
            tee -a "$TVK_OUT/bench.txt"
        [ "$c" = local ] || tvk_umount_all
    done
}

tvk_main() {
    local cmd="${1:-run}"
    [ $# -gt 0 ] && shift
    case "$cmd" in
        run) tvk_main_run "$@" ;;
        faults) tvk_main_faults "$@" ;;
        bench) tvk_main_bench "$@" ;;
        list) echo "cases:"; tvk_cases | sed 's/^/  /'; echo "faults:"; tvk_faults | sed 's/^/  /' ;;
        shell)
            TVK_OUT="${TVK_OUT:-$ROOT/out/guests-shell}"
            mkdir -p "$TVK_OUT"
            tvk_up
            [ $# -gt 0 ] && { tvk_wait_grace; tvk_mount_all "$1"; }
            tvk_say "in the namespace; 'ssh -F $TVK_STATE/ssh_config c1'; exit ends the guests"
            tvk_ns_exec env TVK_STATE="$TVK_STATE" bash -i || true
            ;;
        *) sed -n '9,22p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    tvk_main "$@"
fi
