#!/bin/bash
# Runs Windows programs of the tool under wine on a private X display.
#   wine-run.sh start DIR          Xvfb on a free display, a fresh WINEPREFIX in DIR/prefix
#                                  (wineboot once); DIR/env holds
#                                  WINEPREFIX, DISPLAY and the pids
#   wine-run.sh exec DIR PROG ...  runs PROG (a .exe) in that prefix, in the foreground
#   wine-run.sh shot DIR FILE      screenshot of the whole display (for people, not for checks)
#   wine-run.sh stop DIR           ends the wineserver (and its programs) and Xvfb
# Run it inside the network namespace the programs belong to: wine's sockets
# are made by the wineserver.
set -eu
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINE" ] || WINE=$(command -v wine64 || true)
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver || true)
verb=${1:?verb}
dir=${2:?dir}

load_env() {
    # shellcheck disable=SC1091
    . "$dir/env"
    export WINEPREFIX DISPLAY WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

case "$verb" in
start)
    [ -x "$WINE" ] || { echo "wine-run.sh: wine64 is not installed" >&2; exit 3; }
    command -v Xvfb >/dev/null || { echo "wine-run.sh: Xvfb is not installed" >&2; exit 3; }
    mkdir -p "$dir"
    : > "$dir/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 600); do
        [ -s "$dir/display" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || { cat "$dir/xvfb.log" >&2; exit 1; }
        sleep 0.1
    done
    [ -s "$dir/display" ] || { echo "wine-run.sh: Xvfb gave no display" >&2; kill "$xvfb_pid"; exit 1; }
    {
        echo "WINEPREFIX='$dir/prefix'"
        echo "DISPLAY=:$(head -n1 "$dir/display")"
        echo "XVFB_PID=$xvfb_pid"
    } > "$dir/env"
    load_env
    mkdir -p "$WINEPREFIX"
    # The overrides keep wineboot from asking for Mono and Gecko.
    timeout 300 "$WINE" wineboot -i >"$dir/wineboot.log" 2>&1
    ;;
exec)
    load_env
    shift 2
    exec "$WINE" "$@"
    ;;
shot)
    load_env
    import -window root "${3:?file}"
    ;;
stop)
    [ -f "$dir/env" ] || exit 0
    load_env
    "$WINESERVER" -k 2>/dev/null || true
    kill "$XVFB_PID" 2>/dev/null || true
    ;;
*)
    echo "wine-run.sh: unknown verb $verb" >&2
    exit 2
    ;;
esac
