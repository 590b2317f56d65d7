#!/usr/bin/env bash
# The lab: a file server and workstations on this machine (network and mount
# namespaces), real shared file systems between them, and copies of the
# tester on every workstation against one test file on the share.
#
#   lab.sh [run] [--seconds N] [--workstations N] [--logs DIR] [--force-errors]
#              [CASE...]
#                        run the tester on each case (default: the three
#                        cases gluster-coherent gluster-cached sshfs-direct)
#                        and print the driver's table and verdict per case;
#                        --force-errors answers yes to forced random errors
#   lab.sh probe [CASE...]   the lock and coherence probe, without the tester
#   lab.sh up CASE [--workstations N]   build the lab and mount CASE; stays up
#   lab.sh on HOST CMD...    run a command on a lab host (srv, ws1, ...)
#   lab.sh down              stop everything, also what a failed run left
#   lab.sh test              the lab's tests (as CTest runs them)
#
# Cases: gluster-coherent, gluster-cached, sshfs-direct, sshfs-cached.
# Needs root, network namespaces and FUSE; installs its Debian packages.
# Environment: TVL_BUILD (build directory, default ../build).
set -euo pipefail
LAB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$LAB/.." && pwd)"
BUILD="${TVL_BUILD:-$ROOT/build}"
# shellcheck source=lab/lib.sh
source "$LAB/lib.sh"

usage() { sed -n '6,20p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

SECONDS_PER_CASE=20
WORKSTATIONS=4
LOGS=""
FORCE=n
CASES=()

parse() {
    while [ $# -gt 0 ]; do
        case "$1" in
            --seconds) SECONDS_PER_CASE="$2"; shift 2 ;;
            --workstations) WORKSTATIONS="$2"; shift 2 ;;
            --logs) LOGS="$2"; shift 2 ;;
            --force-errors) FORCE=y; shift ;;
            -h | --help) usage ;;
            -*) usage ;;
            *) tvl_case_describe "$1" >/dev/null || tvl_die "unknown case $1 (${TVL_ALL_CASES[*]})"
               CASES+=("$1"); shift ;;
        esac
    done
    [ "$WORKSTATIONS" -ge 2 ] 2>/dev/null || tvl_die "--workstations needs 2 or more"
}

prepare() {
    [ "$(id -u)" = 0 ] || tvl_die "the lab needs root (network and mount namespaces, FUSE)"
    tvl_install || tvl_die "cannot install the lab's packages"
    local why
    why="$(tvl_why_not)"
    [ -z "$why" ] || tvl_die "cannot run here: $why"
    tvl_lock
    tvl_down
    trap 'tvl_down' EXIT
    trap 'exit 130' INT TERM
    tvl_net_up "$WORKSTATIONS"
    tvl_ws_sshd_up
}

# The programs that run on the workstations: TarvelD and TarvelO taking
# turns, one per workstation, and one TarvelW on the first workstation when
# it and its driver script are built.
lineup() {
    local i
    LINEUP=()
    PLACES=()
    for ((i = 1; i <= WORKSTATIONS; i++)); do
        if ((i % 2)); then LINEUP+=("TarvelD=LAB$i"); else LINEUP+=("TarvelO=LAB$i"); fi
        PLACES+=("ws$i")
    done
    if [ -x "$BUILD/windows/TarvelW" ] && [ -f "$ROOT/tools/tarvelw-user.sh" ]; then
        LINEUP+=("TarvelW=LAB1W")
        PLACES+=(ws1)
    fi
}

# The driver starts programs from one directory; here that directory holds
# small stand-ins that put each program on its workstation, in the order the
# driver starts them (one after another), and then exec the real program, so
# the driver's PID is the program's own. The program keeps the driver's
# working directory (entering a mount namespace would put it at /).
make_bin() {
    local bin="$1" prog
    mkdir -p "$bin/console" "$bin/windows"
    printf '%s\n' "${PLACES[@]}" >"$bin/places"
    echo 0 >"$bin/next"
    : >"$bin/placement"
    for prog in TarvelD TarvelO TarvelW; do
        local real="$BUILD/console/$prog" dir=console
        [ "$prog" = TarvelW ] && real="$BUILD/windows/$prog" && dir=windows
        cat >"$bin/$dir/$prog" <<EOF
#!/bin/bash
exec 8>>"$bin/next.lock"
flock 8
n=\$(cat "$bin/next")
echo \$((n + 1)) >"$bin/next"
host=\$(sed -n "\$((n + 1))p" "$bin/places")
echo "\$((n + 1)) $prog \$host" >>"$bin/placement"
exec 8>&-
exec nsenter -t "\$(cat "$TVL_STATE/hosts/\$host")" --net --mount --wd="\$PWD" -- "$real" "\$@"
EOF
        chmod 755 "$bin/$dir/$prog"
    done
}

# One case: mount it, run the driver over all workstations, print its table
# and a summary per workstation, take it down again. The driver's exit code
# is this function's result (0 clean, 1 locking failed, 3 a copy did not run).
run_case() {
    local c="$1" out="$2"
    mkdir -p "$out"
    echo
    echo "=== $c: $(tvl_case_describe "$c") ==="
    tvl_case_up "$c"
    lineup
    make_bin "$out/bin"
    # Every case starts from no test file: the first copy creates it.
    local dir
    dir="$(tvl_case_dir "$c")"
    tvl_on ws1 rm -f "$dir/LOCKTST.LCK"
    local rc=0
    # The driver itself runs on the first workstation, as its user would,
    # from the case's folder: it sees the share where the programs see it,
    # and the Xvfb it starts for TarvelW, xdotool and TarvelW all live on
    # that workstation. Its stand-ins put each copy on its own workstation.
    tvl_on ws1 env -C "$out" "$BUILD/tools/tarvelrun" --quiet --bin "$out/bin/console" \
        --file "$dir/LOCKTST.LCK" --logs "$out" --seconds "$SECONDS_PER_CASE" \
        --force-errors "$FORCE" "${LINEUP[@]}" >"$out/table.txt" 2>"$out/driver.err" || rc=$?
    echo "$rc" >"$out/driver.rc"
    cat "$out/table.txt"
    /usr/bin/python3 "$LAB/summary.py" "$out" "$out/bin/placement" --json "$out/summary.json" "${LINEUP[@]}" | tee "$out/summary.txt"
    tvl_case_down "$c"
    return "$rc"
}

lab_main() {
    tvl_become_reaper "$0" "$@"
    cmd="run"
    if [ $# -gt 0 ]; then
        case "$1" in run | probe | up | down | on | test) cmd="$1"; shift ;; esac
    fi
    case "$cmd" in
        run)
            parse "$@"
            [ ${#CASES[@]} -gt 0 ] || CASES=("${TVL_CASES[@]}")
            [ -x "$BUILD/tools/tarvelrun" ] || tvl_die "no driver at $BUILD/tools/tarvelrun (build first: ./run lab)"
            [ -n "$LOGS" ] || LOGS="$ROOT/out/lab-$(date +%Y%m%d-%H%M%S)"
            mkdir -p "$LOGS"
            LOGS="$(cd "$LOGS" && pwd)"
            prepare
            echo "lab: $WORKSTATIONS workstations, $SECONDS_PER_CASE seconds per case, forced errors $FORCE, logs in $LOGS"
            for c in "${CASES[@]}"; do
                run_case "$c" "$LOGS/$c" || true
            done
            exit 0
            ;;
        probe)
            parse "$@"
            [ ${#CASES[@]} -gt 0 ] || CASES=("${TVL_ALL_CASES[@]}")
            prepare
            for c in "${CASES[@]}"; do
                echo "=== $c: $(tvl_case_describe "$c") ==="
                tvl_case_up "$c"
                tvl_probe 400 "$(tvl_case_dir "$c")"
                tvl_case_down "$c"
            done
            ;;
        up)
            parse "$@"
            [ ${#CASES[@]} -eq 1 ] || tvl_die "up needs one case"
            prepare
            tvl_case_up "${CASES[0]}"
            trap - EXIT
            echo "lab: ${CASES[0]} is up on $WORKSTATIONS workstations at $TVL_MNT; 'lab.sh on ws1 CMD', 'lab.sh down'"
            ;;
        on)
            [ $# -ge 2 ] || usage
            tvl_on "$@"
            ;;
        down)
            tvl_lock 60
            tvl_down
            ;;
        test)
            exec "$LAB/test.sh" "$@"
            ;;
    esac
}

# test.sh sources this file for its procedures; run as a command, it is the
# lab's command line.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    lab_main "$@"
fi
