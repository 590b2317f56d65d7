#!/usr/bin/env bash
# The cycle benchmark. Not part of the test run.
#
# 1. One copy of each console program against the floor (bench/floor: the
#    same system calls in the same order, nothing else), on a tmpfs file and
#    on a file on the disk, interleaved over several rounds; the median of
#    each, and the ratio program/floor. The floor once more without its two
#    flushes shows what they cost.
# 2. 1, 2, 4 and 8 copies of TarvelO on one file: total cycles per second and
#    each copy's share.
# 3. TarvelW on Xvfb: cycles per second against its 10 ms timer's 100.
#
#   bench/run.sh [SECONDS-PER-RUN] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
SECONDS_PER_RUN="${1:-5}"
ROUNDS="${2:-3}"
RUN="$BUILD/tools/tarvelrun"
FLOOR="$BUILD/bench/floor"

TMPFS_DIR="$(mktemp -d /dev/shm/tarvel-bench.XXXXXX)"
DISK_DIR="$(mktemp -d "$ROOT/out/bench.XXXXXX" 2>/dev/null || { mkdir -p "$ROOT/out"; mktemp -d "$ROOT/out/bench.XXXXXX"; })"
trap 'rm -rf "$TMPFS_DIR" "$DISK_DIR"' EXIT

# loops/s of the copies of one driver run, one number per line
copy_rates() {
    "$RUN" --quiet "$@" | awk '$1 ~ /^[0-9]+$/ { print $5 }'
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.1f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "cycle benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, ${SECONDS_PER_RUN}s a run, $ROUNDS rounds"
echo
printf "%-8s %-10s %12s %12s %12s %12s %10s %10s\n" "file" "fs" "floor" "floor-noflush" "TarvelD" "TarvelO" "D/floor" "O/floor"
for where in tmpfs disk; do
    dir="$TMPFS_DIR"; [ "$where" = disk ] && dir="$DISK_DIR"
    fs="$(stat -f -c %T "$dir")"
    file="$dir/LOCKTST.LCK"
    "$RUN" --quiet --file "$file" --logs "$dir" --seconds 1 TarvelD=MAKE >/dev/null
    : > "$dir/floor" ; : > "$dir/noflush"; : > "$dir/D"; : > "$dir/O"
    for _ in $(seq "$ROUNDS"); do
        "$FLOOR" "$file" "$SECONDS_PER_RUN" | awk '{ print $3 }' >> "$dir/floor"
        copy_rates --file "$file" --logs "$dir" --seconds "$SECONDS_PER_RUN" TarvelD >> "$dir/D"
        copy_rates --file "$file" --logs "$dir" --seconds "$SECONDS_PER_RUN" TarvelO >> "$dir/O"
        "$FLOOR" "$file" "$SECONDS_PER_RUN" --no-flush | awk '{ print $3 }' >> "$dir/noflush"
    done
    f=$(median < "$dir/floor"); n=$(median < "$dir/noflush"); d=$(median < "$dir/D"); o=$(median < "$dir/O")
    printf "%-8s %-10s %12s %12s %12s %12s %10.3f %10.3f\n" "$where" "$fs" "$f" "$n" "$d" "$o" \
        "$(awk -v a="$d" -v b="$f" 'BEGIN { print a / b }')" "$(awk -v a="$o" -v b="$f" 'BEGIN { print a / b }')"
done

echo
echo "TarvelO copies on one tmpfs file"
printf "%-7s %12s  %s\n" "copies" "total/s" "share of each copy"
file="$TMPFS_DIR/LOCKTST.LCK"
for n in 1 2 4 8; do
    names=(); for i in $(seq "$n"); do names+=(TarvelO); done
    rates="$(copy_rates --file "$file" --logs "$TMPFS_DIR" --seconds "$SECONDS_PER_RUN" "${names[@]}")"
    total="$(echo "$rates" | awk '{ s += $1 } END { printf "%.1f", s }')"
    shares="$(echo "$rates" | awk -v t="$total" '{ printf "%.1f%% ", 100 * $1 / t }')"
    printf "%-7s %12s  %s\n" "$n" "$total" "$shares"
done

echo
if [ -x "$BUILD/windows/TarvelW" ]; then
    w="$(copy_rates --file "$file" --logs "$TMPFS_DIR" --seconds "$SECONDS_PER_RUN" TarvelW | median)"
    echo "TarvelW: $w cycles per second against its timer's 100 a second"
else
    echo "TarvelW: not built"
fi
