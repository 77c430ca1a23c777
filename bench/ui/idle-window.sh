#!/usr/bin/env bash
# CPU share of the windowed program left alone: the window shown, nothing transmitted,
# no input (the loop then draws on every 250 ms boundary). Runs the real program under a
# private Xvfb and reads its CPU time (and the X server's) from /proc.
#   bash bench/ui/idle-window.sh [seconds]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${TZ_BUILD_DIR:-$ROOT/build}"
SENDER="$BUILD/src/app/vazezizidar"
MEASURE="${1:-30}"
TICKS="$(getconf CLK_TCK)"

HOME_DIR="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$HOME_DIR"
}
trap cleanup EXIT

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp -noreset 2>/dev/null & echo "pid $!")
read -r _ XVFB_PID <&3
PIDS+=("$XVFB_PID")
read -r NUMBER <&3
export DISPLAY=":$NUMBER"

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Nothing listens on the discard port: the update check fails at once and stays quiet.
XDG_CONFIG_HOME="$HOME_DIR" "$SENDER" --server http://127.0.0.1:9 --site http://127.0.0.1:9 >/dev/null 2>&1 &
SENDER_PID=$!
PIDS=("$SENDER_PID" "${PIDS[@]}")
sleep 5 # start-up, the first frames

p0="$(cpu "$SENDER_PID")"; x0="$(cpu "$XVFB_PID")"
sleep "$MEASURE"
p1="$(cpu "$SENDER_PID")"; x1="$(cpu "$XVFB_PID")"
awk -v p="$((p1 - p0))" -v x="$((x1 - x0))" -v t="$TICKS" -v s="$MEASURE" 'BEGIN {
  printf "idle window: program %.2f %% of one core, X server %.2f %% (over %d s, window shown, no input)\n",
         100 * p / t / s, 100 * x / t / s, s
}'
