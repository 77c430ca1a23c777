#!/usr/bin/env bash
# Configures and builds the program, the tests and the benchmarks into build/.
#
#   build.sh [CMAKE_OPTION...]     TZ_BUILD_DIR another folder, TZ_BUILD_TARGETS (names
#                                  separated by spaces) only those targets, TZ_BUILD_JOBS
#                                  the parallel jobs (default: every core)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TZ_BUILD_DIR:-$ROOT/build}"
LAUNCHER=()
# A compiler cache, when this machine has one, makes rebuilds in other checkouts cheap.
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${TZ_BUILD_TYPE:-RelWithDebInfo}" "${LAUNCHER[@]}" "$@" >/dev/null
TARGETS=()
if [ -n "${TZ_BUILD_TARGETS:-}" ]; then read -ra names <<<"$TZ_BUILD_TARGETS"; TARGETS=(--target "${names[@]}"); fi
cmake --build "$BUILD" -j"${TZ_BUILD_JOBS:-$(nproc)}" "${TARGETS[@]}"
