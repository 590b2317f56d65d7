#!/usr/bin/env bash
# The cycle benchmark. Not part of the test run.
#
# 1. One copy of each console program against the floor (bench/floor: the
#    same system calls in the same order, nothing else), on a tmpfs file and
#    on a file on the disk, interleaved over several rounds; the median of
#    each, and the ratio program/floor. The floor once more without its two
#    flushes shows what they cost.
# 2. 1, 2, 4 and 8 copies of TarvelO on one file, over the window in which
#    all of them ran (bench/copies): the total, each copy's share and the
#    lock attempts it was refused (spin locks: refused at least once, then
#    granted; contentions: refused 200 times).
# 3. TarvelW on Xvfb: cycles per second against its 10 ms timer's 100.
# 4. With valgrind and strace installed: instructions per cycle and the
#    system calls of one cycle (bench/cycle-cost.sh).
#
# The machine's load average is printed beside each part: other work on the
# machine moves the rates, not the instruction counts.
#
#   bench/run.sh [SECONDS-PER-RUN] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
SECONDS_PER_RUN="${1:-5}"
ROUNDS="${2:-5}"
RUN="$BUILD/tools/tarvelrun"
FLOOR="$BUILD/bench/floor"
COPIES="$BUILD/bench/copies"

TMPFS_DIR="$(mktemp -d /dev/shm/tarvel-bench.XXXXXX)"
mkdir -p "$ROOT/out"
DISK_DIR="$(mktemp -d "$ROOT/out/bench.XXXXXX")"
trap 'rm -rf "$TMPFS_DIR" "$DISK_DIR"' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }

# cycles a second of one copy of PROGRAM on FILE, or nothing
one_copy() {  # PROGRAM FILE DIR
    "$COPIES" "$BUILD/console/$1" 1 "$2" "$SECONDS_PER_RUN" "$3" | awk '$1 == "copy" { print $3 }' || true
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.1f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.3f\n", a / b }'; }

echo "cycle benchmark, $(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) cores, ${SECONDS_PER_RUN}s a run, $ROUNDS rounds"
echo
printf "%-6s %-9s %10s %14s %10s %10s %8s %8s  %s\n" file fs floor floor-noflush TarvelD TarvelO D/floor O/floor "load before, after"
for where in tmpfs disk; do
    dir="$TMPFS_DIR"; [ "$where" = disk ] && dir="$DISK_DIR"
    fs="$(stat -f -c %T "$dir")"
    file="$dir/LOCKTST.LCK"
    "$COPIES" "$BUILD/console/TarvelD" 1 "$file" 1 "$dir" >/dev/null
    : > "$dir/floor"; : > "$dir/noflush"; : > "$dir/D"; : > "$dir/O"
    before="$(load)"
    for _ in $(seq "$ROUNDS"); do
        "$FLOOR" "$file" "$SECONDS_PER_RUN" | awk '{ print $3 }' >> "$dir/floor"
        one_copy TarvelD "$file" "$dir" >> "$dir/D"
        one_copy TarvelO "$file" "$dir" >> "$dir/O"
        "$FLOOR" "$file" "$SECONDS_PER_RUN" --no-flush | awk '{ print $3 }' >> "$dir/noflush"
    done
    f=$(median < "$dir/floor"); n=$(median < "$dir/noflush"); d=$(median < "$dir/D"); o=$(median < "$dir/O")
    printf "%-6s %-9s %10s %14s %10s %10s %8s %8s  %s; %s\n" "$where" "$fs" "$f" "$n" "$d" "$o" \
        "$(ratio "$d" "$f")" "$(ratio "$o" "$f")" "$before" "$(load)"
done

echo
echo "TarvelO copies on one tmpfs file, over the window in which all of them ran (load $(load))"
printf "%-6s %10s  %s\n" copies "total/s" "each copy: share, spin locks / lock contentions in the window"
file="$TMPFS_DIR/LOCKTST.LCK"
for n in 1 2 4 8; do
    out="$("$COPIES" "$BUILD/console/TarvelO" "$n" "$file" "$SECONDS_PER_RUN" "$TMPFS_DIR" || true)"
    total="$(echo "$out" | awk '$1 == "total" { print $2 }')"
    each="$(echo "$out" | awk '$1 == "copy" { printf "%s%% %d/%d  ", $6, $8, $11 }')"
    printf "%-6s %10s  %s\n" "$n" "${total:--}" "$each"
done

echo
if [ -x "$BUILD/windows/TarvelW" ]; then
    w="$("$RUN" --quiet --file "$file" --logs "$TMPFS_DIR" --seconds "$SECONDS_PER_RUN" TarvelW 2>/dev/null |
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
