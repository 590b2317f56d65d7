#!/bin/sh
# The Wine prefix that the Windows tests of one run share: made in a fresh
# temporary folder ("up"), and ended with its wineserver and removed
# ("down"). RUNFILE holds the folder's path in between.
#   prefix.sh up|down RUNFILE
set -eu
what="$1" runfile="$2"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

down() {
    [ -f "$runfile" ] || return 0
    dir="$(cat "$runfile")"
    case "$dir" in /tmp/tarvel-wine.*) ;; *) echo "prefix.sh: not a prefix of ours: $dir" >&2; exit 1 ;; esac
    if [ -d "$dir/prefix" ]; then
        WINEPREFIX="$dir/prefix" timeout 30 wineserver -k 2>/dev/null || true
        WINEPREFIX="$dir/prefix" timeout 30 wineserver -w 2>/dev/null || true
    fi
    rm -rf "$dir" "$runfile"
}

case "$what" in
    up)
        down  # what an interrupted run left
        dir="$(mktemp -d /tmp/tarvel-wine.XXXXXX)"
        echo "$dir" > "$runfile"
        if ! WINEPREFIX="$dir/prefix" timeout 180 wineboot -i >"$dir/wineboot.log" 2>&1; then
            cat "$dir/wineboot.log" >&2
            echo "prefix.sh: wineboot failed" >&2
            exit 1
        fi
        # Its server goes, and with it the desktop process that wineboot
        # started without a display: the first windowed program starts
        # that again, on its own display.
        WINEPREFIX="$dir/prefix" timeout 60 wineserver -w || true
        echo "Wine prefix: $dir/prefix"
        ;;
    down) down ;;
    *) echo "usage: prefix.sh up|down RUNFILE" >&2; exit 2 ;;
esac
