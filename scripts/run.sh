#!/usr/bin/env bash
# The main job: starts the room service on loopback (test mode) and the sender in a new room,
# and prints the room link to open in a browser. Where a display is reachable the
# sender opens its window (the room's card, the viewers, pause and stop are there);
# elsewhere, or with --headless, it runs in the console. Sets up and builds first when
# needed. Ctrl+C stops everything it started.
#
#   bash scripts/run.sh [--headless] [--port N] [--viewer] [--capture TEXT] [--password TEXT]
#                       [--rtc ours|libdatachannel]
#
#   --headless       no window, even where a display is reachable
#   --port N         the room service's port (default 8787; a free one when 8787 is taken)
#   --viewer         also watch the room in a headless Chromium and print, every second,
#                    what it decodes (everything then runs in a private network
#                    namespace, as ICE needs one here)
#   --capture TEXT   the source whose name contains TEXT (default: the first monitor of
#                    a reachable display, else the test pattern)
#   --password TEXT  a password room (4 to 64 characters)
#   --rtc NAME       the WebRTC library the sender is built on: "ours" (libs/rtc, the
#                    default, in build/) or "libdatachannel" (the real library, built
#                    from the pinned sources by scripts/build-deps.sh, in build-ldc/)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TZ_BUILD_DIR:-$ROOT/build}"

PORT=8787
HEADLESS=0
VIEWER=0
CAPTURE=""
PASSWORD=""
RTC=ours
ORIGINAL_ARGS=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) HEADLESS=1; shift ;;
    --port) PORT="${2:?--port needs a number}"; shift 2 ;;
    --viewer) VIEWER=1; shift ;;
    --capture) CAPTURE="${2:?--capture needs a text}"; shift 2 ;;
    --password) PASSWORD="${2:?--password needs a text}"; shift 2 ;;
    --rtc) RTC="${2:?--rtc needs ours or libdatachannel}"; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$PORT" in ''|*[!0-9]*) echo "run: --port needs a number" >&2; exit 2 ;; esac
case "$RTC" in
  ours) ;;
  libdatachannel) BUILD="${TZ_LDC_BUILD_DIR:-$ROOT/build-ldc}" ;;
  *) echo "run: --rtc takes ours or libdatachannel" >&2; exit 2 ;;
esac
SENDER="$BUILD/src/app/vazezizidar"

say() { printf '[run] %s\n' "$*"; }

# Set-up and build, outside the namespace (they may need the network).
if [ "${TZ_IN_NETNS:-}" != 1 ]; then
  if ! command -v node >/dev/null || ! command -v ninja >/dev/null || ! command -v cmake >/dev/null \
     || [ ! -d "$ROOT/room-service/node_modules" ] \
     || { [ "$VIEWER" = 1 ] && [ ! -d "$ROOT/tests/browser/node_modules" ]; }; then
    say "instalando o que falta (scripts/setup.sh)"
    bash "$ROOT/scripts/setup.sh"
  fi
  if [ "$RTC" = libdatachannel ]; then
    # The library from the pinned sources (once; then its cached prefix at once), then
    # only the program: the tests of this configuration are the test command's.
    [ -x "$SENDER" ] || say "libdatachannel a partir das fontes e o remetente em $BUILD (scripts/build-ldc.sh); a primeira vez demora"
    TZ_LDC_BUILD_DIR="$BUILD" bash "$ROOT/scripts/build-ldc.sh" vazezizidar >/dev/null
  elif [ ! -x "$SENDER" ]; then
    say "compilando (scripts/build.sh); a primeira vez demora"
    bash "$ROOT/scripts/build.sh"
  else
    cmake --build "$BUILD" --target vazezizidar >/dev/null
  fi
  if [ "$VIEWER" = 1 ]; then
    exec bash "$ROOT/scripts/netns-run.sh" bash "$0" "${ORIGINAL_ARGS[@]}"
  fi
fi

RUN_DIR="$BUILD/run"
mkdir -p "$RUN_DIR/config"
PIDS=()
cleanup() {
  trap - INT TERM EXIT
  local pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid="${PIDS[$i]}"
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'trap - INT TERM; say "parando"; exit 130' INT TERM

# The room service on loopback; the default port when it is free.
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  say "a porta $PORT está ocupada; usando uma livre"
  PORT=0
fi
# The rooms panel's password for this run: its hash goes to the service, the password
# only to this terminal.
PANEL_PASSWORD="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
PANEL_HASH="$(printf '%s' "$PANEL_PASSWORD" | node "$ROOT/room-service/index.js" hash-password)"
ROOM_SERVICE_ADMIN_PASSWORD_HASH="$PANEL_HASH" \
  node "$ROOT/room-service/index.js" --mode test --host 127.0.0.1 --port "$PORT" >"$RUN_DIR/room-service.out" 2>"$RUN_DIR/room-service.err" &
PIDS+=($!)
SERVICE=""
for _ in $(seq 1 100); do
  if line="$(head -n1 "$RUN_DIR/room-service.out" 2>/dev/null)" && [[ "$line" =~ \"event\":\"listening\".*\"url\":\"(http://[^\"]+)\" ]]; then
    SERVICE="${BASH_REMATCH[1]}"
    break
  fi
  kill -0 "${PIDS[0]}" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$SERVICE" ]; then
  echo "run: the room service did not start:" >&2; cat "$RUN_DIR/room-service.err" >&2; exit 1
fi
say "servidor de salas: $SERVICE (painel: $SERVICE/admin, senha $PANEL_PASSWORD; registro: $RUN_DIR/room-service.out)"

# The source: a display's first monitor when one is reachable, else the test pattern.
# With a display the sender also opens its window, unless --headless was given.
ARGS=(--autostart --server "$SERVICE" --site "$SERVICE" --name "${TZ_NAME:-Tavik Zeraro}")
DISPLAY_OK=0
if [ -n "${DISPLAY:-}" ] && [ -S "/tmp/.X11-unix/X$(echo "${DISPLAY#*:}" | cut -d. -f1)" ]; then
  DISPLAY_OK=1
fi
if [ "$DISPLAY_OK" = 1 ] && [ "$HEADLESS" = 0 ]; then
  say "abrindo a janela em DISPLAY=$DISPLAY (para sair: Parar transmissão e feche a janela, ou Ctrl+C)"
else
  ARGS=(--headless "${ARGS[@]}")
fi
if [ -n "$CAPTURE" ]; then
  ARGS+=(--capture "$CAPTURE")
elif [ "$DISPLAY_OK" = 1 ]; then
  say "transmitindo a tela de DISPLAY=$DISPLAY"
else
  ARGS+=(--capture "Padrão de teste 1280x720")
  say "sem tela acessível: transmitindo o padrão de teste 1280x720"
fi
if [ -n "$PASSWORD" ]; then ARGS+=(--password "$PASSWORD"); fi

say "log do remetente: $RUN_DIR/config/VazezIzidar/logs/vazezizidar.log"
FIFO="$RUN_DIR/sender.out"
rm -f "$FIFO"; mkfifo "$FIFO"
XDG_CONFIG_HOME="$RUN_DIR/config" "$SENDER" "${ARGS[@]}" >"$FIFO" 2>"$RUN_DIR/sender.err" </dev/null &
PIDS+=($!)
SENDER_PID=$!

VIEWER_STARTED=0
while IFS= read -r line; do
  echo "$line"
  if [[ "$line" == "Link da sala: "* ]]; then
    LINK="${line#Link da sala: }"
    echo
    echo "    Abra no navegador: $LINK"
    echo
    if [ "$VIEWER" = 1 ] && [ "$VIEWER_STARTED" = 0 ]; then
      VIEWER_STARTED=1
      (cd "$ROOT/tests/browser" && exec node "$ROOT/tests/e2e/watch.mjs" "$LINK") &
      PIDS+=($!)
    fi
  fi
done <"$FIFO"
wait "$SENDER_PID" && STATUS=0 || STATUS=$?
if [ -s "$RUN_DIR/sender.err" ]; then cat "$RUN_DIR/sender.err" >&2; fi
say "o remetente terminou (código $STATUS)"
exit "$STATUS"
