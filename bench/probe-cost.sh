#!/usr/bin/env bash
# What the data-coherence probe costs the copies it runs beside: two TarvelO
# copies on one tmpfs file (bench/copies), alone and with the probe on a
# side file next to it (tarvelrun --probe, as the driver starts it), in
# interleaved rounds whose order alternates. Each round's ratio is the
# copies' rate with the probe against the mean of the runs without it
# around it; the median of the rounds and their range are printed, with
# the probe's own increments a second. Not part of the test run.
#
#   bench/probe-cost.sh [SECONDS-PER-RUN] [ROUNDS] [COPIES]
# RUN=PATH runs another build's tarvelrun as the probe.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
SECONDS_PER_RUN="${1:-3}"
ROUNDS="${2:-7}"
COUNT="${3:-2}"
RUN="${RUN:-$BUILD/tools/tarvelrun}"
COPIES="$BUILD/bench/copies"
DIR="$(mktemp -d /dev/shm/tarvel-probe-cost.XXXXXX)"
PROBE=
cleanup() {
    [ -n "$PROBE" ] && kill "$PROBE" 2>/dev/null && wait "$PROBE" 2>/dev/null
    rm -rf "$DIR"
}
trap cleanup EXIT

copies() { "$COPIES" "$BUILD/console/TarvelO" "$COUNT" "$DIR/T.LCK" "$SECONDS_PER_RUN" "$DIR" | awk '$1 == "total" { print $2 }'; }

# Beside: the probe runs from before the copies start until after they end.
beside() {
    rm -f "$DIR/T.LCK.probe"
    "$RUN" --probe "$DIR/T.LCK.probe" --seconds $((SECONDS_PER_RUN + 30)) --writer bench >"$DIR/probe.out" 2>&1 &
    PROBE=$!
    local rate
    rate="$(copies)"
    kill -TERM "$PROBE" 2>/dev/null || echo "the probe had ended: $(cat "$DIR/probe.out")" >&2
    wait "$PROBE" || true
    PROBE=
    local line inc secs
    line="$(grep '^tarvel-probe ' "$DIR/probe.out")"
    inc="$(sed -n 's/.* increments=\([0-9]*\) .*/\1/p' <<<"$line")"
    secs="$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$line")"
    echo "$rate $(awk -v i="$inc" -v s="$secs" 'BEGIN { printf "%.0f", i / s }')"
}

copies >/dev/null  # makes the test file and warms up
echo "$COUNT TarvelO copies on one tmpfs file, $SECONDS_PER_RUN s a run, $ROUNDS rounds (load $(cut -d' ' -f1-3 /proc/loadavg))"
ratios=()
for ((r = 1; r <= ROUNDS; r++)); do
    if ((r % 2)); then
        a="$(copies)"; read -r b p <<<"$(beside)"; c="$(copies)"
    else
        read -r b p <<<"$(beside)"; a="$(copies)"; read -r b2 p2 <<<"$(beside)"
        c="$a"; b="$(awk -v x="$b" -v y="$b2" 'BEGIN { print (x + y) / 2 }')"
    fi
    ratio="$(awk -v a="$a" -v b="$b" -v c="$c" 'BEGIN { printf "%.3f", b / ((a + c) / 2) }')"
    ratios+=("$ratio")
    printf "round %d: without %.0f / %.0f, with the probe %.0f cycles/s (probe %s increments/s): %s\n" \
        "$r" "$a" "$c" "$b" "$p" "$ratio"
done
printf "%s\n" "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END {
    printf "copies beside the probe: %.3f of their rate without it (median of %d rounds; %.3f to %.3f)\n",
        (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), NR, v[1], v[NR] }'
