#!/usr/bin/env bash
# The lab: a file server, a user's machine and workstations on this machine
# (network and mount namespaces), real shared file systems between them, an
# sshd on every workstation, and copies of the tester on every workstation
# against one test file on the share, all started by one driver.
#
#   lab.sh [run] [--seconds N] [--repeat N] [--workstations N] [--logs DIR]
#              [--force-errors] [--console-only] [CASE...]
#                        run the driver on each case (default: all cases)
#                        N times (default 1), print its table and verdict
#                        per run and a tally per case; --force-errors answers
#                        yes to forced random errors; --console-only leaves
#                        out the TarvelW on ws1
#   lab.sh probe [CASE...]   the lab's own lock and counter probe, no tester
#   lab.sh up CASE [--workstations N]   build the lab and mount CASE; stays up
#   lab.sh on HOST CMD...    run a command on a lab host (srv, ctl, ws1, ...)
#   lab.sh ssh WS CMD...     run a command on a workstation from ctl over ssh
#   lab.sh down              stop everything, also what a failed run left
#   lab.sh test [GROUP]      the lab's tests (as CTest runs them)
#
# Cases: gluster-coherent, gluster-cached, sshfs-direct, sshfs-cached, samba,
# unmounted (coherent GlusterFS, the last workstation's share not mounted).
# Needs root, network namespaces and FUSE; installs its Debian packages.
# Environment: TVL_BUILD (build directory, default ../build).
set -euo pipefail
LAB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$LAB/.." && pwd)"
BUILD="${TVL_BUILD:-$ROOT/build}"
# shellcheck source=lab/lib.sh
source "$LAB/lib.sh"

usage() { sed -n '7,23p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

SECONDS_PER_CASE=20
WORKSTATIONS=4
LOGS=""
FORCE=n
REPEAT=1
WINDOW=y
CASES=()

parse() {
    while [ $# -gt 0 ]; do
        case "$1" in
            --seconds) SECONDS_PER_CASE="$2"; shift 2 ;;
            --repeat) REPEAT="$2"; shift 2 ;;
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
    [ "$REPEAT" -ge 1 ] 2>/dev/null || tvl_die "--repeat needs 1 or more"
    [ "$SECONDS_PER_CASE" -ge 1 ] 2>/dev/null || tvl_die "--seconds needs 1 or more"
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

# On every workstation and on ctl: the programs' folder and the logs' folder,
# in each one's own home.
TVL_INSTALL=/root/tarvel
TVL_LOGS=/root/tarvel-logs

# The programs that run on the workstations: TarvelD and TarvelO taking
# turns, one per workstation, and one TarvelW on the first workstation when
# it and its driver script are built.
lineup() {
    local i
    LINEUP=()
    for ((i = 1; i <= WORKSTATIONS; i++)); do
        if ((i % 2)); then LINEUP+=("TarvelD=LAB$i@ws$i"); else LINEUP+=("TarvelO=LAB$i@ws$i"); fi
    done
    if [ "$WINDOW" = y ] && [ -x "$BUILD/windows/TarvelW" ] && [ -f "$ROOT/tools/tarvelw-user.sh" ]; then
        LINEUP+=("TarvelW=LAB1W@ws1")
    fi
}

# One run on a case that is up: a fresh test file, the driver over all
# workstations, its table and verdict printed. The driver's exit code is
# this function's result (0 clean, 1 broken, 3 a copy did not run).
run_once() {
    local c="$1" out="$2" dir rc=0
    mkdir -p "$out"
    lineup
    dir="$(tvl_case_dir "$c")"
    # Every run starts from no test file and no logs.
    # The driver runs on ctl, the user's machine on the lab network,
    # which has no mount of the share: everything the verdict rests on
    # (screens, logs, the probe) comes from the workstations over ssh,
    # each reached the same way, and no workstation carries the
    # driver's load. Its ssh settings are ctl's own ~/.ssh/config. The
    # programs are copied to each workstation's own home and the logs
    # are written there, so nothing reaches the driver but through ssh.
    local h
    for h in ctl $(printf 'ws%d ' $(seq "$WORKSTATIONS")); do tvl_on "$h" rm -rf "$TVL_LOGS"; done
    # The copies start at once. On a caching mount a copy that opens the
    # test file while another is still writing its header can read a short
    # version text and refuse the file with its version warning, and then
    # the run tests one copy fewer: one copy alone makes the file first, as
    # a user starts the first workstation first.
    # On a loaded machine a caching mount can show even the maker its own
    # new file as empty; the file is made again then (up to three tries,
    # each told), as a user would start that workstation again.
    local try
    for try in 1 2 3; do
        tvl_on ws1 rm -f "$dir/LOCKTST.LCK"
        tvl_on ctl env -C "$out" "$BUILD/tools/tarvelrun" --quiet --no-probe --install "$TVL_INSTALL" \
            --file "$dir/LOCKTST.LCK" --logs "$TVL_LOGS" --seconds 1 TarvelD=MAKER@ws1 \
            >"$out/maker.txt" 2>&1 && break
        tvl_say "$c: the test file could not be made, try $try of 3 (see $out/maker.txt)"
        sleep 2
    done
    # A caching mount may show the maker's workstation the new file as empty
    # until its cached attributes run out; the driver starts the copies
    # within a second, so the run waits for that view first (up to 30 s).
    for _ in $(seq 300); do
        [ "$(tvl_on ws1 stat -c %s "$dir/LOCKTST.LCK" 2>/dev/null || echo 0)" -gt 0 ] && break
        sleep 0.1
    done
    tvl_on ctl env -C "$out" "$BUILD/tools/tarvelrun" --quiet --install "$TVL_INSTALL" \
        --file "$dir/LOCKTST.LCK" --logs "$TVL_LOGS" --seconds "$SECONDS_PER_CASE" \
        --force-errors "$FORCE" --json "$out/run.json" "${LINEUP[@]}" \
        >"$out/table.txt" 2>"$out/driver.err" || rc=$?
    echo "$rc" >"$out/driver.rc"
    tvl_on ctl sh -c "cp $TVL_LOGS/* '$out/'" 2>/dev/null || true
    cat "$out/table.txt"
    return "$rc"
}

# One case, REPEAT runs: the file system up, every run after the first with
# the clients mounted afresh (no cache carried over), then down again.
run_case() {
    local c="$1" out="$2" k rc=0
    echo
    echo "=== $c: $(tvl_case_describe "$c") ==="
    tvl_case_up "$c"
    for ((k = 1; k <= REPEAT; k++)); do
        local o="$out"
        if [ "$REPEAT" -gt 1 ]; then
            o="$out/run$k"
            echo "--- $c, run $k of $REPEAT"
        fi
        if [ "$k" -gt 1 ]; then
            tvl_clients_down
            tvl_case_up "$c"
        fi
        run_once "$c" "$o" || rc=$?
    done
    tvl_case_down "$c"
    return "$rc"
}

lab_main() {
    tvl_become_reaper "$0" "$@"
    cmd="run"
    if [ $# -gt 0 ]; then
        case "$1" in run | probe | up | down | on | ssh | test) cmd="$1"; shift ;; esac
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
            echo "lab: $WORKSTATIONS workstations, $SECONDS_PER_CASE seconds a run, $REPEAT run(s) a case," \
                "forced errors $FORCE, the driver on ctl, logs in $LOGS"
            for c in "${CASES[@]}"; do
                run_case "$c" "$LOGS/$c" || true
            done
            echo
            /usr/bin/python3 "$LAB/tally.py" "$LOGS" "${CASES[@]}"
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
            echo "lab: ${CASES[0]} is up on $WORKSTATIONS workstations at $(tvl_case_dir "${CASES[0]}");" \
                "'lab.sh on ws1 CMD', 'lab.sh ssh ws1 CMD', 'lab.sh down'"
            ;;
        on)
            [ $# -ge 2 ] || usage
            tvl_on "$@"
            ;;
        ssh)
            [ $# -ge 2 ] || usage
            tvl_ssh "$@"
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
