#!/usr/bin/env bash
# The verdict on real runs that go wrong in the middle: a sign that only the
# log holds, a copy killed between its signature and the record's restore
# (beside another copy, and alone so that the next run finds what it left),
# a test folder removed while the copies run, a TarvelW starved of the
# lock by console copies beside it, and what the kernel's log says of locks.
#   verdict_runs.sh BUILD_DIR
set -uo pipefail
RUN="$1/tools/tarvelrun"
# shellcheck source=tests/support/tempdir.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tempdir.sh"
# shellcheck source=tests/support/check.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
tarvel_tempdir DIR tarvel-verdict-runs
driver=""
cleanup() {
    [ -n "$driver" ] && kill "$driver" 2>/dev/null && wait "$driver" 2>/dev/null
}
tarvel_at_exit cleanup

# The PID of the driver's child running PROGRAM, waited for up to 20 s.
child() {
    python3 - "$1" "$2" <<'EOF'
import os, sys, time
driver, program = int(sys.argv[1]), sys.argv[2]
until = time.time() + 20
while time.time() < until:
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            ppid = int(open("/proc/%s/stat" % p).read().rsplit(")", 1)[1].split()[1])
            comm = open("/proc/%s/comm" % p).read().strip()
        except (OSError, ValueError, IndexError):
            continue
        if ppid == driver and comm == program:
            print(p)
            sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
EOF
}

# Kills PID at a moment its signature SIG stands in record A of FILE: stops
# it, looks, and lets it go on until it is caught there.
kill_in_cycle() {
    python3 - "$1" "$2" "$3" <<'EOF'
import os, signal, sys, time
pid, path, sig = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
def state():
    return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0]
until = time.time() + 12
attempt = 0
while time.time() < until:
    attempt += 1
    os.kill(pid, signal.SIGSTOP)
    while state() not in "Tt":
        time.sleep(0.0005)
    with open(path, "rb") as f:
        head = f.read(80)
    if head.startswith(sig):
        os.kill(pid, signal.SIGKILL)
        print("killed in its cycle after %d looks" % attempt)
        sys.exit(0)
    os.kill(pid, signal.SIGCONT)
    time.sleep(0.002)
os.kill(pid, signal.SIGCONT)
sys.exit(1)
EOF
}

# Waits until FILE's log holds a line with TEXT (up to 20 s).
log_has() {
    for _ in $(seq 200); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}

mkdir -p "$DIR/logs"
"$RUN" --quiet --no-probe --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 1 TarvelD=MAKE >/dev/null

# 1. A sign in the log of a copy that ended without its statistics block:
# its counters are its last screen's, which may never have shown it.
"$RUN" --quiet --no-probe --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 20 TarvelD=LOGONLY >"$DIR/out1" 2>&1 &
driver=$!
log_has "$DIR/logs/TarvelD-LOGONLY.log" " BEGIN"
pid=$(child "$driver" TarvelD)
sleep 0.5
printf 'FOREIGN' | dd of="$DIR/T.LCK" bs=64 count=1 iflag=fullblock oflag=seek_bytes seek=100 conv=notrunc status=none
log_has "$DIR/logs/TarvelD-LOGONLY.log" "Misplaced signature"
kill -KILL "$pid"
wait "$driver"
status=$?
driver=""
out="$(cat "$DIR/out1")"
echo "$out"
check "a sign only in the log of a copy without its block fails the run" test "$status" = 1
check "and the verdict names it" has "$out" "verdict: LOCKING FAILED: 1 misplaced signatures (DOSLOGONLY)"

# 2. A copy killed while its signature stands in record A, beside another
# copy: the other reads it, and that is named, not called broken locking.
"$RUN" --quiet --no-probe --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 15 TarvelD=DEAD TarvelO=LIVE >"$DIR/out2" 2>&1 &
driver=$!
log_has "$DIR/logs/TarvelO-LIVE.log" " BEGIN"
log_has "$DIR/logs/TarvelD-DEAD.log" " BEGIN"
pid=$(child "$driver" TarvelD)
sleep 0.5
kill_in_cycle "$pid" "$DIR/T.LCK" DOSDEAD
killed=$?
wait "$driver"
status=$?
driver=""
out="$(cat "$DIR/out2")"
echo "$out"
check "the copy was killed with its signature in record A" test "$killed" = 0
check "its left signature is no sign of broken locking" lacks "$out" "LOCKING FAILED"
check "it is named as what it is" \
    has "$out" "not counted: copy 2 (TarvelO OS2LIVE) read the signature copy 1 (TarvelD DOSDEAD) left in record A when it ended in the middle of its cycle"
check "the run is not clean: a copy did not run its test to the end" test "$status" = 3

# 3. Alone, nobody puts the record back: the next run finds the signature
# before it starts and does not fail on it.
"$RUN" --quiet --no-probe --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 20 TarvelD=ALONE >"$DIR/out3" 2>&1 &
driver=$!
log_has "$DIR/logs/TarvelD-ALONE.log" " BEGIN"
pid=$(child "$driver" TarvelD)
sleep 0.3
kill_in_cycle "$pid" "$DIR/T.LCK" DOSALONE
killed=$?
wait "$driver"
driver=""
check "the lone copy was killed with its signature in record A" test "$killed" = 0
check "the file keeps it" bash -c "head -c 8 '$DIR/T.LCK' | grep -q '^DOSALONE'"
out="$("$RUN" --no-probe --file "$DIR/T.LCK" --logs "$DIR/logs" --seconds 2 TarvelD=NEXT 2>&1)"
status=$?
echo "$out"
check "the next run names the signature it found before the start" \
    has "$out" "before the run: the test file $DIR/T.LCK holds the signature \"DOSALONE\" in record A"
check "and the note on standard error says it before the copies start" \
    has "$out" "tarvelrun: the test file $DIR/T.LCK holds the signature \"DOSALONE\""
check "its reading is not counted" has "$out" "not counted: copy 1 (TarvelD DOSNEXT) read the signature \"DOSALONE\" that an earlier run left"
check "the next run is clean" test "$status" = 0
check "with a clean verdict" has "$out" "verdict: no sign of broken locking in "

# 4. The test folder removed while the copies run: they go on with a deleted
# file, which is no test of the share.
mkdir -p "$DIR/gone"
"$RUN" --quiet --file "$DIR/gone/T.LCK" --logs "$DIR/logs" --seconds 3 TarvelD=RM TarvelO=RM >"$DIR/out4" 2>&1 &
driver=$!
log_has "$DIR/logs/TarvelO-RM.log" " BEGIN"
sleep 1
rm -rf "$DIR/gone"
wait "$driver"
status=$?
driver=""
out="$(cat "$DIR/out4")"
echo "$out"
check "a removed test folder makes the run incomplete" test "$status" = 3
check "and is named" has "$out" "not checked: copy 1 (TarvelD DOSRM): its test folder $DIR/gone was gone after the run: the copies went on with a deleted file"

# 5, 6. TarvelW beside two console copies gets the lock about once a second
# where they make thousands: its silence says little. The box is amber and
# the run passes, unless --strict asks for every copy to have been tested.
if [ -x "$1/windows/TarvelW" ]; then
    for strict in "" --strict; do
        # The case needs a TarvelW that ran its test and was starved. One that
        # could not be brought up through its window, or that got its share of
        # the lock because the console copies were slowed down, on a loaded
        # machine says nothing of the verdict: that run is made again.
        for try in 1 2 3; do
            rm -f "$DIR/w.json"
            out="$(env -u DISPLAY "$RUN" --quiet --no-probe $strict --file "$DIR/W.LCK" --logs "$DIR/logs" --seconds 4 \
                TarvelD=FAST TarvelO=FAST TarvelW=SLOW --json "$DIR/w.json" 2>&1)"
            status=$?
            why="$(python3 -c '
import json, sys
try:
    c = json.load(open(sys.argv[1]))["copies"]
except (OSError, ValueError, KeyError) as e:
    sys.exit(print("no JSON document: %s" % e))
w = c[2] if len(c) > 2 else {}
if any(x.get("status") not in ("clean-end", "signs-seen") for x in c):
    print("not every copy ended cleanly: " + ", ".join("%s %s" % (x.get("id"), x.get("status")) for x in c))
elif not w.get("starved"):
    print("TarvelW was not starved (lock share %s)" % w.get("lockShare"))' "$DIR/w.json")"
            [ -z "$why" ] && break
            echo "note: try $try is no starved-copy case: $why"
            echo "$out" | sed 's/^/note:   | /'
        done
        echo "$out"
        want=0
        [ -n "$strict" ] && want=3
        what="a starved TarvelW${strict:+ with $strict}"
        check "$what: exit status $want" test "$status" = "$want"
        check "$what: the verdict says how little it was tested" grep -q \
            '^verdict: no sign of broken locking in [0-9]* cycles with the lock, [0-9]* handovers between copies, but \(.*; \)\?WINSLOW was barely tested: [0-9]* cycles\? with the lock in [0-9.]* s ([0-9.]* a second, [0-9.]*% of an even share), [0-9]* handovers\?$' \
            <<<"$out"
        check "$what: its row shows its share of the lock" grep -q '^3 *TarvelW *WINSLOW .* \(<0.01\|0\.0[0-9]\) ' <<<"$out"
        check "$what: its row says why: its pause against the console copies' cycle" grep -q \
            "^     starved: .*: its pause between lock attempts lasts to the next calendar second, the others' cycle [0-9.]* ms: one of them had the lock again at nearly every attempt$" <<<"$out"
        check "$what: the JSON has each copy's share and the amber box" python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
c = d["copies"]
assert c[2]["starved"] and c[2]["lockShare"] < 0.1 and c[0]["lockShare"] > 0.5, c
assert d["verdict"]["box"] == "incomplete" and d["verdict"]["starved"], d["verdict"]' "$DIR/w.json"
    done
else
    echo "skipped: no TarvelW in this build (the starved-copy runs)"
fi

# 7, 8. The kernel's word: a dmesg in front of the machine's that says, on
# its second reading (after the run), that the NFS client lost locks; and
# one that cannot read the kernel's log, as for a user where only root may.
mkdir -p "$DIR/kbin"
cat >"$DIR/kbin/dmesg" <<KERNEL
#!/bin/sh
echo "[    1.000000] Linux version 6.1.0"
echo "[    2.000000] NFS: 10.0.9.2: lost 1 locks"
[ -e "$DIR/kbin/read" ] && echo "[   40.000000] NFS: 10.0.9.2: lost 2 locks"
touch "$DIR/kbin/read"
KERNEL
chmod +x "$DIR/kbin/dmesg"
out="$(PATH="$DIR/kbin:$PATH" "$RUN" --quiet --no-probe --file "$DIR/K.LCK" --logs "$DIR/logs" --seconds 2 \
    TarvelD=KLOST TarvelO=KLOST 2>&1)"
status=$?
echo "$out"
check "a lock the kernel lost over the run fails it" test "$status" = 1
check "the locking line counts the new lost locks, not the old one" \
    grep -qx "verdict: LOCKING FAILED: 2 locks lost by a client's kernel (this machine)" <<<"$out"
check "a line gives the kernel's own words, and only the new ones" \
    test "$(grep "kernel: NFS" <<<"$out")" = "verdict: LOCKING FAILED: this machine's kernel: NFS: 10.0.9.2: lost 2 locks"
printf '#!/bin/sh\necho "dmesg: read kernel buffer failed: Operation not permitted" >&2\nexit 1\n' >"$DIR/kbin/dmesg"
out="$(PATH="$DIR/kbin:$PATH" "$RUN" --quiet --no-probe --file "$DIR/K.LCK" --logs "$DIR/logs" --seconds 2 \
    TarvelD=KSHUT TarvelO=KSHUT 2>&1)"
status=$?
echo "$out"
check "an unread kernel log is no sign" test "$status" = 0
check "and is named as not checked" has "$out" "not checked: whether this machine's kernel lost a lock: its log could not be read (dmesg: read kernel buffer failed: Operation not permitted)"

check_summary
