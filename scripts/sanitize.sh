#!/usr/bin/env bash
# The tests under sanitizers, each in a build folder of its own:
#   bash scripts/sanitize.sh address [CTEST ARGS...]  ASan + UBSan, the whole suite (build-asan/)
#   bash scripts/sanitize.sh thread [CTEST ARGS...]   TSan, the threaded parts (build-tsan/):
#       pipeline, capture loop, sound, signaling, WebSocket, peers, libs/rtc, the log and the
#       broadcast
# TZ_SANITIZE_TARGETS="net_signaling_test peers_manager_test" limits either run to those
# test programs.
# Any report fails the test that meets it. Suppressions (scripts/sanitizers/) cover only
# the uninstrumented system libraries, each with its reason.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODE="${1:-address}"
shift || true
case "$MODE" in
  address) SAN="address,undefined"; BUILD="${TZ_ASAN_BUILD_DIR:-$ROOT/build-asan}" ;;
  thread) SAN="thread"; BUILD="${TZ_TSAN_BUILD_DIR:-$ROOT/build-tsan}" ;;
  *) echo "usage: $0 address|thread [ctest arguments]" >&2; exit 2 ;;
esac
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTZ_SANITIZE="$SAN" \
  -DTZ_BUILD_BENCH=OFF "${LAUNCHER[@]}" >/dev/null

SUPP="$ROOT/scripts/sanitizers"
# Every report goes to a file of its own, so that one from a process a test starts and
# stops itself (the sender under the end-to-end tests) fails the run as well.
REPORTS="$BUILD/sanitizer-reports"
rm -rf "$REPORTS"; mkdir -p "$REPORTS"
LOG="log_path=$REPORTS/report:log_exe_name=1"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}:$LOG"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$SUPP/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:$LOG"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$SUPP/tsan.supp:halt_on_error=1:second_deadlock_stack=1}:$LOG"

start=$(date +%s)
# TZ_SANITIZE_TARGETS="prog prog..." builds and runs only those test programs.
TARGETS=(${TZ_SANITIZE_TARGETS:-})
if [ "$MODE" = thread ] && [ ${#TARGETS[@]} -eq 0 ]; then
  # The threaded parts.
  TARGETS=(video_pipeline_test video_pipeline_end_to_end_test capture_loop_test audio_capture_test
           net_websocket_test net_signaling_test net_signaling_loopback_test peers_handlers_test
           peers_manager_test peers_setup_test rtc_TrackTest rtc_DtlsSrtpTest rtc_RtcpHandlersTest
           rtc_PeerConnectionTest base_log_test audio_pulse_test broadcast_test broadcast_room_service_test)
fi
if [ ${#TARGETS[@]} -gt 0 ]; then
  EXISTING=()
  ALL="$(ninja -C "$BUILD" -t targets all 2>/dev/null)"
  for t in "${TARGETS[@]}"; do
    if grep -q "^$t:" <<<"$ALL"; then EXISTING+=("$t"); fi
  done
  cmake --build "$BUILD" --target "${EXISTING[@]}" -j"${TZ_BUILD_JOBS:-2}"
  built=$(date +%s)
  LABELS="^($(IFS='|'; echo "${EXISTING[*]}"))\$"
  set +e
  (cd "$BUILD" && ctest --output-on-failure --timeout 900 -j"${TZ_TEST_JOBS:-2}" -L "$LABELS" "$@")
  rc=$?
  set -e
else
  cmake --build "$BUILD" -j"${TZ_BUILD_JOBS:-2}"
  built=$(date +%s)
  set +e
  (cd "$BUILD" && ctest --output-on-failure --timeout 900 -j"${TZ_TEST_JOBS:-2}" "$@")
  rc=$?
  set -e
fi
end=$(date +%s)
shopt -s nullglob
# A file that holds nothing but LeakSanitizer's warning that it could not suspend a
# thread is shown but fails nothing; anything else in a file (a finding, a sanitizer's
# own fatal error) fails the run.
reports=()
notes=0
for r in "$REPORTS"/report*; do
  echo "=== $(basename "$r")"
  cat "$r"
  if grep -vE 'was not suspended\. False leaks are possible\.$|^[[:space:]]*$' "$r" >/dev/null; then
    reports+=("$r")
  else
    notes=$((notes + 1))
  fi
done
echo "sanitize $MODE: build $((built - start)) s, tests $((end - built)) s, ${#reports[@]} report(s), $notes warning-only file(s)"
if [ ${#reports[@]} -gt 0 ] && [ $rc -eq 0 ]; then rc=1; fi
exit $rc
