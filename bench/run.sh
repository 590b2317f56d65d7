#!/usr/bin/env bash
# The cycle benchmark. Not part of the test run.
#
# 1. One copy of each console program against the floor (bench/floor: the
#    same system calls in the same order, nothing else), on a tmpfs file and
#    on a file on the disk, interleaved over several rounds: floor, TarvelD
#    and TarvelO (the two in turn first), the floor without its flushes
#    (what they cost), and the floor again to close the round. The rates are
#    medians; a program's ratio is the median over the rounds of its rate
#    against the mean of the two floor runs around it, so that the machine's
#    speed, which drifts from minute to minute on a shared machine, is the
#    same for both sides of each ratio. The lowest and highest of the
#    rounds' ratios follow in brackets.
# 2. 1, 2, 4 and 8 copies of TarvelO on one file, over the window in which
#    all of them ran (bench/copies): the total, each copy's share and the
#    lock attempts it was refused (spin locks: refused at least once, then
#    granted; contentions: refused 200 times); beside them as many copies of
#    the floor that pause when refused, as TarvelO does (a floor that asks
#    again at once would take the lock far more often than any program), and
#    TarvelO's total against theirs.
# 3. TarvelW on Xvfb: cycles per second against its 10 ms timer's 100.
# 4. With valgrind and strace installed: instructions per cycle and the
#    system calls of one cycle (bench/cycle-cost.sh).
#
# The machine's load average is printed beside each part: other work on the
# machine moves the rates, not the instruction counts. Every run is pinned
# with taskset: one copy to one processor, the same for the floor and the
# programs, N copies to N processors; BENCH_CPUS names them (a list of
# processor numbers), else the last of those this shell may use.
#
#   bench/run.sh [SECONDS-PER-RUN] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
SECONDS_PER_RUN="${1:-3}"
ROUNDS="${2:-9}"
RUN="$BUILD/tools/tarvelrun"
FLOOR="$BUILD/bench/floor"
COPIES="$BUILD/bench/copies"

TMPFS_DIR="$(mktemp -d /dev/shm/tarvel-bench.XXXXXX)"
mkdir -p "$ROOT/out"
DISK_DIR="$(mktemp -d "$ROOT/out/bench.XXXXXX")"
trap 'rm -rf "$TMPFS_DIR" "$DISK_DIR"' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }

# The processors to pin to, the first of them for a single copy.
read -r -a CPUS <<<"${BENCH_CPUS:-$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0))[-8:])))')}"
pinned() {  # COUNT COMMAND...: COMMAND on the first COUNT processors of CPUS
    local n="$1" list
    shift
    list="$(IFS=,; echo "${CPUS[*]:0:$n}")"
    taskset -c "$list" "$@"
}

# cycles a second of one copy of PROGRAM on FILE, or nothing
one_copy() {  # PROGRAM FILE DIR
    pinned 1 "$COPIES" "$BUILD/console/$1" 1 "$2" "$SECONDS_PER_RUN" "$3" | awk '$1 == "copy" { print $3 }' || true
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.1f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# The ratios of each round's PROGRAM rate to the mean of the floor runs
# before and after it, one a line: FLOORS has one line more than PROGRAM.
round_ratios() {  # FLOORS PROGRAM
    awk 'NR == FNR { f[NR] = $1; next }
         { a = f[FNR]; b = f[FNR + 1]; if ($1 != "" && a > 0 && b > 0) printf "%.4f\n", $1 / ((a + b) / 2) }' "$1" "$2"
}
# "median (lowest-highest)" of the ratios on standard input, or -
ratio_cell() {
    sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) { print "-"; exit }
        m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "%.3f (%.3f-%.3f)\n", m, a[1], a[NR] }'
}

echo "cycle benchmark, $(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) cores, ${SECONDS_PER_RUN}s a run, $ROUNDS rounds, pinned to processors ${CPUS[*]}"
echo
floor_run() { pinned 1 "$FLOOR" "$@" | awk '{ print $3 }'; }
printf "%-6s %-9s %10s %14s %10s %10s %21s %21s  %s\n" file fs floor floor-noflush TarvelD TarvelO \
    "D/floor (range)" "O/floor (range)" "load before, after"
for where in tmpfs disk; do
    dir="$TMPFS_DIR"; [ "$where" = disk ] && dir="$DISK_DIR"
    fs="$(stat -f -c %T "$dir")"
    file="$dir/LOCKTST.LCK"
    "$COPIES" "$BUILD/console/TarvelD" 1 "$file" 1 "$dir" >/dev/null
    : > "$dir/noflush"; : > "$dir/D"; : > "$dir/O"
    before="$(load)"
    floor_run "$file" "$SECONDS_PER_RUN" > "$dir/floor"
    for round in $(seq "$ROUNDS"); do
        # A program's line stays empty when its run gave no rate, so that
        # the lines of a round stay together.
        if [ $((round % 2)) = 1 ]; then
            d="$(one_copy TarvelD "$file" "$dir")"; o="$(one_copy TarvelO "$file" "$dir")"
        else
            o="$(one_copy TarvelO "$file" "$dir")"; d="$(one_copy TarvelD "$file" "$dir")"
        fi
        echo "$d" >> "$dir/D"; echo "$o" >> "$dir/O"
        floor_run "$file" "$SECONDS_PER_RUN" --no-flush >> "$dir/noflush"
        floor_run "$file" "$SECONDS_PER_RUN" >> "$dir/floor"
    done
    f=$(median < "$dir/floor"); n=$(median < "$dir/noflush")
    d=$({ grep . "$dir/D" || true; } | median); o=$({ grep . "$dir/O" || true; } | median)
    printf "%-6s %-9s %10s %14s %10s %10s %21s %21s  %s; %s\n" "$where" "$fs" "$f" "$n" "$d" "$o" \
        "$(round_ratios "$dir/floor" "$dir/D" | ratio_cell)" "$(round_ratios "$dir/floor" "$dir/O" | ratio_cell)" \
        "$before" "$(load)"
done

echo
echo "TarvelO copies on one tmpfs file, over the window in which all of them ran, and as many pausing floors (load $(load))"
printf "%-6s %10s %12s %9s  %s\n" copies "total/s" "floors' /s" "O/floors" \
    "each copy: share, spin locks / lock contentions in the window; the floors' spin locks / contentions"
file="$TMPFS_DIR/LOCKTST.LCK"
# The floors of one row, started together on N processors: the sum of
# their rates, then each one's spin locks/contentions.
pausing_floors() {  # N
    local i
    for i in $(seq "$1"); do
        pinned "$1" "$FLOOR" "$file" "$SECONDS_PER_RUN" --pause-when-refused >"$TMPFS_DIR/floor.$i" &
    done
    wait
    cat "$TMPFS_DIR"/floor.* | awk '{ sum += $3; gsub(",", ""); each = each sprintf("%d/%d ", $6, $9) }
        END { printf "%.1f %s\n", sum, each }'
    rm -f "$TMPFS_DIR"/floor.*
}
for n in 1 2 4 8; do
    out="$(pinned "$n" "$COPIES" "$BUILD/console/TarvelO" "$n" "$file" "$SECONDS_PER_RUN" "$TMPFS_DIR" || true)"
    total="$(echo "$out" | awk '$1 == "total" { print $2 }')"
    each="$(echo "$out" | awk '$1 == "copy" { printf "%s%% %d/%d  ", $6, $8, $11 }')"
    floors="$(pausing_floors "$n")"
    ftotal="${floors%% *}"
    ratio="$(awk -v o="${total:-0}" -v f="$ftotal" 'BEGIN { if (o > 0 && f > 0) printf "%.3f", o / f; else print "-" }')"
    printf "%-6s %10s %12s %9s  %s; %s\n" "$n" "${total:--}" "$ftotal" "$ratio" "$each" "${floors#* }"
done

echo
if [ -x "$BUILD/windows/TarvelW" ]; then
    w="$(pinned 2 "$RUN" --quiet --file "$file" --logs "$TMPFS_DIR" --seconds "$SECONDS_PER_RUN" TarvelW 2>/dev/null |
         awk '$1 ~ /^[0-9]+$/ { sub(/\*$/, "", $5); print $5 }' || true)"
    echo "TarvelW: ${w:--} cycles per second over its own run, against its timer's 100 a second (load $(load))"
else
    echo "TarvelW: not built"
fi

echo
if command -v valgrind >/dev/null && command -v strace >/dev/null; then
    BUILD="$BUILD" "$ROOT/bench/cycle-cost.sh" || true
else
    echo "instructions per cycle: skipped (needs valgrind and strace)"
fi
