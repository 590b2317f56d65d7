#!/usr/bin/env bash
# What one lock cycle costs beyond its system calls, in numbers that do not
# depend on how busy the machine is. Not part of the test run.
#
# 1. Instructions per cycle in user space (valgrind's callgrind) of the floor,
#    TarvelD and TarvelO: each runs twice, for a short and a long time, and
#    the difference of the instructions is divided by the difference of the
#    cycles, so start-up and the end of the test drop out.
# 2. The system calls of one cycle of each program (strace), which must be
#    the floor's, in the same order.
#
# Exits 1 when a program's system calls differ from the floor's, or when it
# needs more instructions a cycle than its budget: about a tenth above what
# it needed when the budget was set (TarvelD 2586, TarvelO 2565 on
# 2026-12-24), so that a change that costs shows.
#
#   bench/cycle-cost.sh [TARVELD-BUDGET TARVELO-BUDGET]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BUDGET_TarvelD="${1:-2850}"
BUDGET_TarvelO="${2:-2800}"
for tool in valgrind strace callgrind_annotate; do
    command -v "$tool" >/dev/null || { echo "cycle-cost: $tool is not installed" >&2; exit 2; }
done

DIR="$(mktemp -d /dev/shm/tarvel-cost.XXXXXX)"
trap 'rm -rf "$DIR"' EXIT
FILE="$DIR/LOCKTST.LCK"

# The keys a user types: second locks yes, no forced errors, the log, the
# test file, the ID; then, after SECONDS, the key that ends the test.
keys() {  # LOG SECONDS
    printf 'yn'
    printf '\b%.0s' $(seq 13); printf '%s\r' "$1"
    printf '\b%.0s' $(seq 11); printf '%s\r' "$FILE"
    printf 'B1\r'
    sleep "$2"
    printf q
}

loops() { awk -F'= ' '/^Number of loops/ { n = $2 } END { print n + 0 }' "$1"; }
instructions() { awk '/^summary:/ { print $2 }' "$1"; }

# program SECONDS: "instructions cycles" of one run under callgrind
measure() {
    local program="$1" seconds="$2" out="$DIR/cg.$1.$2" log="$DIR/$1.$2.log"
    if [ "$program" = floor ]; then
        local cycles
        cycles="$(valgrind --tool=callgrind --callgrind-out-file="$out" "$BUILD/bench/floor" "$FILE" "$seconds" 2>/dev/null | awk '{ print $1 }')"
        echo "$(instructions "$out") $cycles"
    else
        keys "$log" "$seconds" | valgrind --tool=callgrind --callgrind-out-file="$out" \
            "$BUILD/console/$program" >/dev/null 2>&1
        echo "$(instructions "$out") $(loops "$log")"
    fi
}

# The system calls of the 20th cycle: from one look at the keyboard to the
# next, with the fcntl command beside each fcntl.
one_cycle() {  # STRACE-OUTPUT
    awk '{ sub(/^[0-9]+ +/, ""); name = $0; sub(/\(.*/, "", name)
           if (name == "fcntl") { split($0, a, ", "); name = name " " a[2] }
           if (name == "poll") { if (++n == 20) { print seq " poll"; exit } seq = "" }
           else if (n > 0) seq = seq " " name }' "$1"
}

keys "$DIR/make.log" 1 | "$BUILD/console/TarvelD" >/dev/null 2>&1
strace -o "$DIR/st.floor" "$BUILD/bench/floor" "$FILE" 0.2 >/dev/null
floorCalls="$(one_cycle "$DIR/st.floor")"

status=0
printf "%-8s %14s %12s\n" program "instr/cycle" "syscalls"
for program in floor TarvelD TarvelO; do
    read -r i1 c1 <<<"$(measure "$program" 2)"
    read -r i2 c2 <<<"$(measure "$program" 6)"
    per="$(awk -v a="$i1" -v b="$i2" -v x="$c1" -v y="$c2" 'BEGIN { if (y > x) printf "%.0f", (b - a) / (y - x); else print "-" }')"
    calls=same
    if [ "$program" != floor ]; then
        keys "$DIR/st.log" 1 | strace -o "$DIR/st.$program" "$BUILD/console/$program" >/dev/null 2>&1
        if [ "$(one_cycle "$DIR/st.$program")" != "$floorCalls" ]; then
            calls=DIFFERENT
            status=1
            echo "$program: $(one_cycle "$DIR/st.$program")" >&2
        fi
        budget="BUDGET_$program"
        if [ "$per" = - ] || [ "$per" -gt "${!budget}" ]; then
            status=1
            echo "$program: $per instructions a cycle, over its budget of ${!budget}" >&2
        fi
    fi
    printf "%-8s %14s %12s\n" "$program" "$per" "$calls"
done
echo "floor system calls of one cycle:$floorCalls"
exit "$status"
