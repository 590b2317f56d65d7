#!/usr/bin/env bash
# The verdict on a share that fails, through tarvelfs: reads that fail (with
# and without the probe) are the share's I/O failing, not stale data; a file
# system killed in the middle of the run is no pass, nor one that stops
# answering and holds its copy in the kernel; copies on one mount are one
# client.
#   share_verdict.sh BUILD_DIR      exit 77 when FUSE cannot be mounted here
set -uo pipefail
BUILD="$1"
RUN="$BUILD/tools/tarvelrun"
FS="$BUILD/tools/tarvelfs/tarvelfs"
if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then echo "skipped: no usable /dev/fuse"; exit 77; fi
if ! command -v fusermount3 >/dev/null; then echo "skipped: no fusermount3 (package fuse3)"; exit 77; fi
# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
# shellcheck source=tests/support/check.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
tarvel_tempdir DIR tarvel-share-verdict
fspids=()
points=()
cleanup() {
    for p in "${points[@]}"; do
        grep -q " $p " /proc/self/mountinfo && { fusermount3 -u "$p" 2>/dev/null || fusermount3 -u -z "$p"; }
    done
    for pid in "${fspids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
}
tarvel_at_exit cleanup

mkdir -p "$DIR/backing" "$DIR/logs"
# The test file as the programs make it: 26 records and the version.
python3 -c 'import sys
d = bytearray()
for k in range(26): d += bytes(k + j + 32 for j in range(80))
open(sys.argv[1], "wb").write(d + b"v1.10 ")' "$DIR/backing/T.LCK"

# mount NAME OPTIONS: a tarvelfs mount of the backing folder at $DIR/NAME,
# its PID in $fspid.
mount_fs() {
    local point="$DIR/$1"
    mkdir -p "$point"
    "$FS" "$DIR/backing" "$point" -f ${2:+-o "$2"} 2>"$DIR/$1.err" &
    fspid=$!
    fspids+=("$fspid")
    points+=("$point")
    for _ in $(seq 250); do grep -q " $point " /proc/self/mountinfo && return 0; sleep 0.02; done
    echo "tarvelfs did not mount $point: $(cat "$DIR/$1.err")"
    return 1
}
unmount_all() {
    for p in "${points[@]}"; do
        for _ in $(seq 50); do
            grep -q " $p " /proc/self/mountinfo || break
            fusermount3 -u "$p" 2>/dev/null || sleep 0.1
        done
        grep -q " $p " /proc/self/mountinfo && fusermount3 -u -z "$p"
    done
    for pid in "${fspids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    fspids=()
    points=()
}

# 1, 2. Every 300th read fails, with and without the probe.
# A TarvelD that the other copy kept from the lock (a loaded machine) may not
# have made the 300 reads that meet a failed one: that run says nothing of
# the verdict, and it is made again.
for probe in --no-probe ""; do
    for try in 1 2 3; do
        mount_fs m1 error=read:300 || exit 1
        mount_fs m2 "" || exit 1
        out="$("$RUN" --quiet $probe --logs "$DIR/logs" --seconds 3 \
            TarvelD=R1:"$DIR/m1/T.LCK" TarvelO=R2:"$DIR/m2/T.LCK" 2>&1)"
        status=$?
        unmount_all
        # Its lock-share column: below a tenth, it was kept from the lock.
        awk '$3 == "DOSR1" && ($8 == "<0.01" || $8 + 0 < 0.1) { kept = 1 } END { exit !kept }' <<<"$out" || break
        echo "note: try $try is no failed-reads case: DOSR1 was starved of the lock"
    done
    echo "$out"
    what="failed reads ${probe:-with the probe}"
    check "$what: exit status 1" test "$status" = 1
    check "$what: the verdict names the share's failed I/O, the workstation and the time" \
        grep -q '^verdict: SHARE I/O FAILED: .*read errors (DOSR1[,)].*; first sign after [0-9.]* s$' <<<"$out"
    check "$what: no failure of data coherence is made of it" lacks "$out" "DATA COHERENCE FAILED"
    check "$what: nor of locking" lacks "$out" "LOCKING FAILED"
done

# 3. The file system of one copy killed in the middle of the run.
mount_fs m1 "" || exit 1
dead=$fspid
mount_fs m2 "" || exit 1
"$RUN" --quiet --no-probe --logs "$DIR/logs" --seconds 6 --end-timeout 5 \
    TarvelD=K1:"$DIR/m1/T.LCK" TarvelO=K2:"$DIR/m2/T.LCK" >"$DIR/killed" 2>&1 &
driver=$!
for _ in $(seq 100); do grep -q " BEGIN" "$DIR/logs/TarvelO-K2.log" 2>/dev/null && break; sleep 0.1; done
sleep 2
kill -KILL "$dead"
wait "$driver"
status=$?
out="$(cat "$DIR/killed")"
unmount_all
echo "$out"
check "a file system that died: exit status 1" test "$status" = 1
check "a file system that died is named as the share failing, with the workstation" \
    grep -q '^verdict: SHARE I/O FAILED: .*test paths that stopped answering (DOSK1)' <<<"$out"
check "its row says what the look at its test path found" \
    has "$out" "its test path $DIR/m1/T.LCK could not be reached after the run: Transport endpoint is not connected"

# 4. The file system of one copy stops answering (its server stopped, not
# gone): that copy waits in the kernel in state D, no stop request ends the
# wait (a FUSE wait yields to SIGKILL only once its server answers), and
# its end is the share's failure, not the program's.
# A TarvelD that made no cycle before its server stopped (a loaded machine)
# has no last cycle to tell: that run is no test of the line, made again.
for try in 1 2 3; do
    mount_fs m1 "" || exit 1
    stopped=$fspid
    mount_fs m2 "" || exit 1
    "$RUN" --quiet --no-probe --logs "$DIR/logs" --seconds 4 --end-timeout 2 \
        TarvelD=D1:"$DIR/m1/T.LCK" TarvelO=D2:"$DIR/m2/T.LCK" >"$DIR/stopped" 2>&1 &
    driver=$!
    for _ in $(seq 100); do
        grep -q " BEGIN" "$DIR/logs/TarvelO-D2.log" 2>/dev/null && grep -q " BEGIN" "$DIR/logs/TarvelD-D1.log" 2>/dev/null &&
            break
        sleep 0.1
    done
    sleep 1.5
    kill -STOP "$stopped"
    wait "$driver"
    status=$?
    kill -CONT "$stopped"
    out="$(cat "$DIR/stopped")"
    unmount_all
    awk '$3 == "DOSD1" && $4 == "0" { none = 1 } END { exit !none }' <<<"$out" || break
    echo "note: try $try is no stopped-server case: DOSD1 made no cycle before its server stopped"
done
echo "$out"
check "a file system that stopped answering: exit status 1" test "$status" = 1
check "its copy is told as held by its file system, with its last cycle" grep -q \
    '^     copy 1 (TarvelD DOSD1): \(did not end within 2 s of its stop request: its file system stopped answering (state D); killed\|could not be ended: its file system stopped answering (state D)\); its last cycle with the lock at [0-9.]* s$' \
    <<<"$out"
check "and counted as the share failing" \
    grep -q '^verdict: SHARE I/O FAILED: .*1 copies stuck in their file system (DOSD1)' <<<"$out"

# 5. How many clients met on the file, from the probes: two mounts are two;
# copies that all go through one mount tested that client's locks only,
# which is no pass unless --single-client says it was meant.
mount_fs c1 "" || exit 1
mount_fs c2 "" || exit 1
while IFS='|' read -r name options paths want says; do
    [ -z "$name" ] && continue
    eval "set -- $paths"
    out="$("$RUN" --quiet $options --logs "$DIR/logs" --seconds 2 TarvelD=C1:"$DIR/$1/T.LCK" TarvelO=C2:"$DIR/$2/T.LCK" 2>&1)"
    status=$?
    echo "$out"
    check "$name: exit status $want" test "$status" = "$want"
    check "$name: says '$says'" grep -q -- "$says" <<<"$out"
done <<EOF
two mounts||c1 c2|0|^verdict: no sign of broken locking in [0-9]* cycles with the lock, [0-9]* handovers between copies, on 2 clients
one mount||c1 c1|3|^not checked: locking was tested within one client only: every copy reached the file through one mount
one mount, meant so|--single-client|c1 c1|0|^not checked: locking was tested within one client only (--single-client)$
EOF
unmount_all

check_summary
