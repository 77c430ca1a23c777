#!/usr/bin/env bash
# The whole test run: set-up, build (the Windows program too), the Windows checks and
# zip, then every test; then the same program and its tests built on the real
# libdatachannel (from the pinned sources, scripts/build-ldc.sh) in build-ldc/, and the
# tests that exercise the WebRTC layer run there too. Prints the time each step took.
# Up to three failed tests run once more, alone; those that pass then are named at the end.
#
#   TZ_LDC=0             leaves the libdatachannel configuration out
#   TZ_LDC_TESTS=REGEX   the ctest -R selection run there (default: every test but the
#                        Windows programs under Wine and the room service's own tests
#                        (label node-service), which do not involve the WebRTC layer)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TZ_BUILD_DIR:-$ROOT/build}"
LDC_BUILD="${TZ_LDC_BUILD_DIR:-$ROOT/build-ldc}"

now() { echo "${EPOCHREALTIME/,/.}"; }
STARTED="$(now)"
STEP_STARTED="$STARTED"
TIMES=()
step_done() { # NAME: records how long the step since the previous one took
  local t
  t="$(awk -v a="$STEP_STARTED" -v b="$(now)" 'BEGIN {printf "%.0f", b - a}')"
  TIMES+=("$(printf '%-48s %5s s' "$1" "$t")")
  echo "test: $1 took $t s (load $(cut -d' ' -f1-3 /proc/loadavg))"
  STEP_STARTED="$(now)"
}
summary() {
  echo "test: times"
  for line in "${TIMES[@]}"; do echo "  $line"; done
  echo "  $(printf '%-48s %5s s' total "$(awk -v a="$STARTED" -v b="$(now)" 'BEGIN {printf "%.0f", b - a}')")"
  for line in "${SECOND_TRY[@]}"; do echo "test: passed on the second try (flaky) in $line"; done
}

bash "$ROOT/scripts/setup.sh"
step_done "set-up"
bash "$ROOT/scripts/build.sh"
step_done "build (libs/rtc, MinGW tests, Windows program)"
bash "$ROOT/scripts/check-windows.sh"
step_done "Windows syntax check"
# The MSVC build's CMake branches under vcpkg's names, compiled with MinGW-w64.
bash "$ROOT/scripts/check-windows-build.sh" "$BUILD/windows-check"
step_done "Windows build check"
# The zip for Windows users, from the program the build made in build/mingw-program.
bash "$ROOT/scripts/package-windows.sh"
step_done "Windows zip"
# Every fuzz target briefly from its seeds (a clang build of its own in build-fuzz/).
if [ "${TZ_FUZZ_SECONDS:-5}" != 0 ]; then
  # A fixed seed: each test run tries the same inputs in the same order, so a failure
  # here can be reproduced; long campaigns (scripts/fuzz.sh alone) vary the seed.
  # Two at a time: a CI machine's two cores.
  bash "$ROOT/scripts/fuzz.sh" --seconds "${TZ_FUZZ_SECONDS:-5}" --seed 1 --parallel 2
  step_done "fuzz targets"
fi

# The libdatachannel configuration: its library from the pinned sources (cached outside
# the tree), then its own build folder. Without the sources it is skipped in one line.
LDC=0
if [ "${TZ_LDC:-1}" != 0 ]; then
  ldc_errors="$(mktemp)"
  ldc_status=0
  bash "$ROOT/scripts/build-ldc.sh" 2>"$ldc_errors" || ldc_status=$?
  ldc_err="$(cat "$ldc_errors")"
  rm -f "$ldc_errors"
  case "$ldc_status" in
    0)
      [ -z "$ldc_err" ] || echo "$ldc_err" >&2
      step_done "libdatachannel: library and build"
      LDC=1
      ;;
    3) echo "test: the libdatachannel configuration is skipped: ${ldc_err#build-deps: }" ;;
    *)
      echo "$ldc_err" >&2
      exit "$ldc_status"
      ;;
  esac
fi

# Runs ctest with these arguments. When at most three tests fail, they run once more,
# alone: a browser test now and then misses a deadline on a loaded machine. Each one
# that passes then is named in the summary ("passed on the second try"); whatever
# fails twice fails the run.
SECOND_TRY=()
run_tests() {
  local failed=0 list
  ctest --output-on-failure --timeout 600 -j"${TZ_TEST_JOBS:-2}" "$@" || failed=$?
  [ "$failed" = 0 ] && return 0
  list="Testing/Temporary/LastTestsFailed.log"
  if [ ! -s "$list" ] || [ "$(wc -l <"$list")" -gt 3 ]; then return 1; fi
  local names
  names="$(cut -d: -f2- "$list" | paste -sd' ')"
  echo "test: once more, alone: $names"
  ctest --rerun-failed --output-on-failure --timeout 600 -j1 || return 1
  SECOND_TRY+=("$(basename "$PWD"): $names")
}

status=0
cd "$BUILD"
run_tests "$@" || status=$?
step_done "tests (libs/rtc)"
if [ "$LDC" = 1 ]; then
  echo "test: the tests again on libdatachannel ($LDC_BUILD)"
  cd "$LDC_BUILD"
  selection=(-LE 'wine|node-service')
  if [ -n "${TZ_LDC_TESTS:-}" ]; then selection=(-R "$TZ_LDC_TESTS"); fi
  run_tests "${selection[@]}" "$@" || status=$?
  step_done "tests (libdatachannel)"
fi
summary
exit "$status"
