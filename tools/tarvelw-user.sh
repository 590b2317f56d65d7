#!/usr/bin/env bash
# What a user does with TarvelW, done with xdotool on $DISPLAY, for the run
# driver and the tests:
#   tarvelw-user.sh start PID TESTFILE LOGFILE ID SECONDLOCKS(0|1) FORCEERRORS(0|1) [LOGHERE]
#       About box OK, the two file dialogs (the path typed over the selected
#       default name, Enter, the create prompt answered yes if it comes),
#       Option Settings (ID, boxes, OK); returns once the test runs (its
#       settings lines are in the log, read at LOGHERE when the program
#       names it otherwise, as TarvelW.exe under Wine does: Z:\...).
#   tarvelw-user.sh stop PID
#       File > Exit in the main window.
# Every step waits for the window it needs, up to a minute, and gives up at
# once when TarvelW has ended. Without a window manager keys go to the
# window under the pointer, so the pointer is moved there first.
set -uo pipefail

fail() { echo "tarvelw-user: $*"; exit 1; }

# window PID TITLE [EXCEPT]: the visible window of PID with exactly TITLE
window() {
    local pid="$1" title="$2" except="${3:-}" w
    for _ in $(seq 60); do
        kill -0 "$pid" 2>/dev/null || return 1
        for w in $(timeout 1 xdotool search --all --sync --onlyvisible --pid "$pid" --name "^${title}\$" 2>/dev/null); do
            [ "$w" != "$except" ] && { echo "$w"; return 0; }
        done
    done
    return 1
}

keys() {
    local w="$1"; shift
    xdotool mousemove --window "$w" 20 20
    xdotool windowfocus --sync "$w" 2>/dev/null
    xdotool "$@"
}

# after_choice PID TITLE DIALOG NEXT: answers the create prompt if one comes
# (another window with the dialog's title), until the NEXT dialog is up. The
# program may see another file system than this script, so whether the file
# exists is not judged from here.
after_choice() {
    local w answered=""
    for _ in $(seq 600); do
        kill -0 "$1" 2>/dev/null || return 1
        xdotool search --all --onlyvisible --pid "$1" --name "^${4}\$" >/dev/null 2>&1 && return 0
        for w in $(xdotool search --all --onlyvisible --pid "$1" --name "^${2}\$" 2>/dev/null); do
            [ "$w" = "$3" ] || [ "$w" = "$answered" ] && continue
            keys "$w" key Return
            answered="$w"
        done
        sleep 0.1
    done
    return 1
}

choose() {  # choose PID TITLE PATH NEXT-TITLE
    local pid="$1" title="$2" path="$3" next="$4" w
    w="$(window "$pid" "$title")" || fail "no \"$title\" dialog"
    # File Name comes up with the default name selected: typing replaces it.
    keys "$w" type --delay 10 -- "$path"
    keys "$w" key Return
    after_choice "$pid" "$title" "$w" "$next" || fail "\"$title\" did not lead on to \"$next\""
}

case "${1:-}" in
start)
    [ $# -eq 7 ] || [ $# -eq 8 ] || fail "start needs PID TESTFILE LOGFILE ID SECONDLOCKS FORCEERRORS [LOGHERE]"
    pid="$2" test="$3" log="$4" id="$5" second="$6" force="$7" loghere="${8:-$4}"
    about="$(window "$pid" "About TarvelW")" || fail "no About box"
    keys "$about" key Return
    choose "$pid" "Lock File Path" "$test" "Log File Path"
    choose "$pid" "Log File Path" "$log" "Option Settings"
    options="$(window "$pid" "Option Settings")" || fail "no Option Settings dialog"
    keys "$options" type --delay 20 -- "$id"
    boxes=(key Tab)
    [ "$second" = 1 ] && boxes+=(space)
    boxes+=(Tab)
    [ "$force" = 1 ] && boxes+=(space)
    boxes+=(Return)
    keys "$options" "${boxes[@]}"
    for _ in $(seq 600); do
        grep -qF -- "Workstation ID: WIN$id" "$loghere" 2>/dev/null && exit 0
        kill -0 "$pid" 2>/dev/null || fail "TarvelW ended during its start"
        sleep 0.1
    done
    fail "the test did not start"
    ;;
stop)
    pid="$2"
    main="$(window "$pid" "TarvelW")" || fail "no main window"
    # The item's key goes once the menu is up and has the keyboard.
    before="$(xdotool search --all --onlyvisible --pid "$pid" --name '.*' 2>/dev/null | wc -l)"
    keys "$main" key alt+f
    for _ in $(seq 600); do
        now="$(xdotool search --all --onlyvisible --pid "$pid" --name '.*' 2>/dev/null | wc -l)"
        [ "$now" -gt "$before" ] && { xdotool key x; exit 0; }
        kill -0 "$pid" 2>/dev/null || exit 0
        sleep 0.1
    done
    fail "the File menu did not open"
    ;;
*)
    fail "usage: tarvelw-user.sh start PID TESTFILE LOGFILE ID SECONDLOCKS FORCEERRORS [LOGHERE] | stop PID"
    ;;
esac
