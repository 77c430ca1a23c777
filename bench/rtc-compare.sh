#!/usr/bin/env bash
# libs/rtc and libdatachannel side by side, one command: builds what the benchmarks need
# in build/ (libs/rtc) and build-ldc/ (libdatachannel from the pinned sources), runs the
# sending benchmark and the end-to-end benchmark on each in a private network namespace,
# and prints one table with the load average at which each figure was taken.
#
#   bash bench/rtc-compare.sh
#
# TZ_BENCH_JOINS, TZ_BENCH_FRAMES, TZ_BENCH_CPU_SECONDS, TZ_BENCH_CPU_ROUNDS and
# TZ_BENCH_RUNS are the end-to-end benchmark's (bench/e2e/sender-bench.mjs).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OURS="${TZ_BUILD_DIR:-$ROOT/build}"
LDC="${TZ_LDC_BUILD_DIR:-$ROOT/build-ldc}"

if [ "${TZ_IN_NETNS:-}" != 1 ]; then
  targets=(vazezizidar bench_peers_send)
  TZ_LDC_BUILD_DIR="$LDC" bash "$ROOT/scripts/build-ldc.sh" "${targets[@]}"
  if [ -f "$OURS/CMakeCache.txt" ]; then
    cmake --build "$OURS" --target "${targets[@]}"
  else
    TZ_BUILD_DIR="$OURS" TZ_BUILD_TARGETS="${targets[*]}" bash "$ROOT/scripts/build.sh"
  fi
  exec bash "$ROOT/scripts/netns-run.sh" bash "$0" "$@"
fi
cd "$ROOT/tests/browser"
exec node "$ROOT/bench/rtc-compare.mjs" "$OURS" "$LDC"
