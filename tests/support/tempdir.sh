# Temporary folders for the shell tests, sourced:
#
#   tarvel_tempdir VAR PREFIX [BASE]  makes a fresh BASE/PREFIX.XXXXXX (BASE:
#                                     $TMPDIR, else /tmp) and puts its path in VAR
#   tarvel_at_exit COMMAND            runs COMMAND (one shell word, a function's
#                                     name) at exit, before the folders go; the
#                                     last one given runs first
#
# Both own the script's EXIT trap: a script that needs its own cleaning up
# gives it to tarvel_at_exit instead of setting a trap. At exit every folder
# is removed with all in it; with TARVEL_KEEP_TEST_DIRS=1 it is kept and its
# path printed on standard error. The script's exit status stays its own.

_tarvel_tempdirs=()
_tarvel_exit_commands=()

_tarvel_on_exit() {
    local status=$? i d
    set +e
    for ((i = ${#_tarvel_exit_commands[@]} - 1; i >= 0; i--)); do "${_tarvel_exit_commands[i]}"; done
    for d in "${_tarvel_tempdirs[@]}"; do
        if [ -n "${TARVEL_KEEP_TEST_DIRS:-}" ] && [ "${TARVEL_KEEP_TEST_DIRS}" != 0 ]; then
            echo "kept test folder: $d" >&2
        else
            rm -rf -- "$d"
        fi
    done
    exit "$status"
}

tarvel_at_exit() {
    _tarvel_exit_commands+=("$1")
    trap _tarvel_on_exit EXIT
}

tarvel_tempdir() {
    local base="${3:-${TMPDIR:-/tmp}}" made
    # Not in a command substitution: the folder and the trap belong to this shell.
    if ! made="$(mktemp -d "$base/$2.XXXXXX")"; then
        echo "cannot make a test folder in $base" >&2
        exit 1
    fi
    _tarvel_tempdirs+=("$made")
    trap _tarvel_on_exit EXIT
    printf -v "$1" '%s' "$made"
}
