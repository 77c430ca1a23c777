#!/usr/bin/env bash
# Runs the Windows test programs under Wine with a prefix and an Xvfb display of their
# own, both kept in one state folder and reused by every program of a test run.
#
#   wine-run.sh --setup STATE              make (or reuse) the prefix, start Xvfb and a
#                                          lingering wineserver; with TZ_WINE_DESKTOP_HOLDER
#                                          (tests/wine's desktop_holder.exe), the one Wine
#                                          desktop that every program of the run shares
#   wine-run.sh --teardown STATE           stop them
#   wine-run.sh STATE [--servers HELPER] PROGRAM.exe [ARGS...]
#                                          run one program; with --servers, HELPER (a Linux
#                                          program) runs beside it and the NAME=VALUE lines
#                                          it prints before "ready" reach the program as
#                                          environment variables
set -euo pipefail

mode=run
case "${1:-}" in
  --setup) mode=setup; shift ;;
  --teardown) mode=teardown; shift ;;
esac
STATE="${1:?state folder}"
shift
mkdir -p "$STATE"
STATE="$(cd "$STATE" && pwd)"

export WINEPREFIX="$STATE/prefix"
export WINEDEBUG=-all
# No .NET or HTML engine to install, no menu entries or file associations on the host;
# no debugger either: a program that crashes ends at once instead of waiting in winedbg
# until the test's time limit.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export WINEARCH=win64
# The wrapper in /usr/bin/wine warns about a missing 32-bit Wine on every start.
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE="$(command -v wine64 || command -v wine)"
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver)"

# A wineserver that outlives each program by a while, with Wine's own services already
# started, so that each program starts fast. The services start with the first program
# of a new wineserver and keep that program's standard output and error open until they
# end: a caller that reads a program's output to its end would wait for them. Started
# here they hold none of the caller's. (A wineserver is already running: nothing to do;
# the lock keeps a program started at the same time from coming before the services.)
start_server() {
  (
    flock 9
    # (neither they nor the wineserver may keep the lock)
    if "$WINESERVER" -p30 </dev/null >/dev/null 2>&1 9>&-; then
      "$WINE" reg query 'HKCU\Software\Wine\Explorer' </dev/null >/dev/null 2>&1 9>&- || true
      start_desktop_holder
    fi
  ) 9>"$STATE/server.lock"
}

# The desktop's explorer.exe is alike: started by the first program that needs a desktop,
# it keeps that program's standard error, and Wine closes the desktop a second after its
# last program ends. A program that starts just then (as the next test does, once the
# old explorer.exe lets go of the previous one's output) finds no usable desktop, and the
# explorer.exe it starts never ends. The holder stays on the desktop until the wineserver
# ends: one explorer.exe, started here, serves every program.
start_desktop_holder() {
  [ -s "$STATE/desktop-holder" ] || return 0
  local log="$STATE/desktop-holder.log" pid
  rm -f "$log"
  setsid "$WINE" "$(cat "$STATE/desktop-holder")" </dev/null >"$log" 2>&1 9>&- &
  pid=$!
  for _ in $(seq 900); do
    grep -q '^ready' "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "wine-run: the desktop holder did not start" >&2
  cat "$log" >&2 || true
  return 1
}

stop_display() {
  if [ -f "$STATE/xvfb.pid" ]; then
    local pid
    pid="$(cat "$STATE/xvfb.pid")"
    if [ -n "$pid" ] && [ "$(ps -o comm= -p "$pid" 2>/dev/null)" = Xvfb ]; then kill "$pid" 2>/dev/null || true; fi
    rm -f "$STATE/xvfb.pid" "$STATE/display"
  fi
}

if [ "$mode" = teardown ]; then
  "$WINESERVER" -k 2>/dev/null || true
  stop_display
  exit 0
fi

if [ "$mode" = setup ]; then
  "$WINESERVER" -k 2>/dev/null || true
  stop_display
  # The prefix is remade when Wine or its settings below change.
  stamp="$("$WINE" --version 2>/dev/null || echo unknown) desktop-1280x1024"
  if [ ! -f "$WINEPREFIX/.tz-stamp" ] || [ "$(cat "$WINEPREFIX/.tz-stamp")" != "$stamp" ]; then
    rm -rf "$WINEPREFIX"
    started=$SECONDS
    "$WINE" wineboot -i >"$STATE/wineboot.log" 2>&1
    # One virtual desktop window holds every window of the programs: no window manager
    # to wait for on each new window, and a taskbar with a notification area.
    "$WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >>"$STATE/wineboot.log" 2>&1
    "$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >>"$STATE/wineboot.log" 2>&1
    "$WINESERVER" -w
    echo "$stamp" >"$WINEPREFIX/.tz-stamp"
    echo "wine-run: prefix made in $((SECONDS - started)) s"
  fi
  # Xvfb picks a free display number itself and writes it to fd 3.
  rm -f "$STATE/display"
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$STATE/display" \
    </dev/null >"$STATE/xvfb.log" 2>&1 &
  echo $! >"$STATE/xvfb.pid"
  for _ in $(seq 100); do
    [ -s "$STATE/display" ] && break
    sleep 0.1
  done
  if [ ! -s "$STATE/display" ]; then
    echo "wine-run: Xvfb did not start" >&2
    cat "$STATE/xvfb.log" >&2 || true
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$STATE/display")"
  # (kept for a wineserver that a program of the run starts again)
  printf '%s' "${TZ_WINE_DESKTOP_HOLDER:-}" >"$STATE/desktop-holder"
  start_server
  echo "wine-run: display :$(head -n1 "$STATE/display"), prefix $WINEPREFIX"
  exit 0
fi

if [ ! -s "$STATE/display" ]; then
  echo "wine-run: no display; run with --setup first (ctest does, through the wine fixture)" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$STATE/display")"
# The one of --setup has ended when no program ran for a while.
start_server

SERVERS=""
if [ "${1:-}" = --servers ]; then
  SERVERS="$2"
  shift 2
fi
PROGRAM="$1"
shift

helper_pid=""
cleanup() {
  if [ -n "$helper_pid" ]; then kill "$helper_pid" 2>/dev/null || true; wait "$helper_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

if [ -n "$SERVERS" ]; then
  fifo="$STATE/servers.$$"
  rm -f "$fifo"
  mkfifo "$fifo"
  "$SERVERS" >"$fifo" &
  helper_pid=$!
  exec 4<"$fifo"
  rm -f "$fifo"
  while IFS= read -r -t 30 line <&4; do
    [ "$line" = ready ] && break
    case "$line" in
      *=*) export "${line?}" ;;
    esac
  done
fi

# Wine hands the Unix environment to the program; its exit code is the program's.
cd "$(dirname "$PROGRAM")"
set +e
"$WINE" "$PROGRAM" "$@"
rc=$?
set -e
exit $rc
