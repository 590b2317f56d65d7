#!/usr/bin/env bash
# Two TarvelD, two TarvelO and one TarvelW on one fresh test file for about
# ten seconds, then the driver's table. TarvelW goes on an Xvfb display of
# its own unless DISPLAY names one.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="$ROOT/out/demo-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$DIR"
echo "demo: test file and logs in $DIR"
set +e
"$ROOT/build/tools/tarvelrun" --file "$DIR/LOCKTST.LCK" --logs "$DIR" --seconds "${DEMO_SECONDS:-10}" \
    TarvelD TarvelD TarvelO TarvelO TarvelW "$@"
status=$?
set -e
echo "demo: logs kept in $DIR"
exit $status
