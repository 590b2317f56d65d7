#!/usr/bin/env bash
# The cycle against the floor on a share, inside a kernel-lab guest
# (lab/guests.sh bench runs it on a client): one copy of TarvelD and of
# TarvelO against bench/floor on FILE, interleaved rounds as in
# bench/run.sh (floor, the two in turn, floor), each program's ratio the
# median over the rounds of its rate against the mean of the floor runs
# around it. The client's own count of requests to the server (NFS: its
# RPC calls; SMB: the requests on its share) over one floor run, divided by
# the floor's cycles, is the round trips of one cycle's calls.
#
#   guest-floor.sh FILE SECONDS-PER-RUN ROUNDS
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
FILE="$1"
SECS="$2"
ROUNDS="$3"
DIR="$(mktemp -d /tmp/tvk-floor.XXXXXX)"
trap 'rm -rf "$DIR"' EXIT

# Requests this client has sent to the server of FILE's file system, all
# kinds together: NFS's RPC calls (NFSv3's lock calls go through lockd
# and are not among them), or SMB's requests on every share.
FSTYPE="$(stat -f -c %T "$(dirname "$FILE")")"
requests() {
    case "$FSTYPE" in
        nfs*) awk '$1 == "rpc" { print $2 }' /proc/net/rpc/nfs ;;
        smb* | cifs) awk '{ for (i = 1; i < NF; i++) if ($i == "SMBs:") n += $(i + 1) } END { print n + 0 }' /proc/fs/cifs/Stats ;;
        *) echo 0 ;;
    esac
}
one_copy() { "$BUILD/bench/copies" "$BUILD/console/$1" 1 "$FILE" "$SECS" "$DIR" | awk '$1 == "copy" { print $3 }' || true; }
floor_run() {
    local before after out
    before="$(requests)"
    out="$("$BUILD/bench/floor" "$FILE" "$SECS")"
    after="$(requests)"
    awk -v b="$before" -v a="$after" '{ printf "%s %.1f\n", $3, ($1 > 0 ? (a - b) / $1 : 0) }' <<<"$out"
}
median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.1f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
ratios() {  # FLOORS PROGRAM
    awk 'NR == FNR { f[NR] = $1; next }
         { a = f[FNR]; b = f[FNR + 1]; if ($1 != "" && a > 0 && b > 0) printf "%.4f\n", $1 / ((a + b) / 2) }' "$1" "$2" |
        sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) { print "-"; exit }
            m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
            printf "%.3f (%.3f-%.3f)\n", m, a[1], a[NR] }'
}

"$BUILD/bench/copies" "$BUILD/console/TarvelD" 1 "$FILE" 1 "$DIR" >/dev/null
: >"$DIR/D"
: >"$DIR/O"
floor_run >"$DIR/floor"
for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) = 1 ]; then
        d="$(one_copy TarvelD)"; o="$(one_copy TarvelO)"
    else
        o="$(one_copy TarvelO)"; d="$(one_copy TarvelD)"
    fi
    echo "$d" >>"$DIR/D"
    echo "$o" >>"$DIR/O"
    floor_run >>"$DIR/floor"
done
cut -d' ' -f1 "$DIR/floor" >"$DIR/f"
printf 'floor %s/s, TarvelD %s/s, TarvelO %s/s, D/floor %s, O/floor %s, requests to the server a floor cycle %s\n' \
    "$(median <"$DIR/f")" "$({ grep . "$DIR/D" || true; } | median)" "$({ grep . "$DIR/O" || true; } | median)" \
    "$(ratios "$DIR/f" "$DIR/D")" "$(ratios "$DIR/f" "$DIR/O")" "$(cut -d' ' -f2 "$DIR/floor" | median)"
