#!/usr/bin/env bash
# The second configuration, on the real libdatachannel: the library from the pinned
# sources (scripts/build-deps.sh linux, cached outside the tree), then build-ldc/
# configured on its prefix and built. With targets named, an existing configuration
# on the same prefix only builds those.
#
#   build-ldc.sh [TARGET...]          (TZ_LDC_BUILD_DIR for another folder)
#
# Exit status: build-deps.sh's when the library cannot be had (3 sources missing, 4 of
# another version, its line on stderr), else the build's.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LDC="${TZ_LDC_BUILD_DIR:-$ROOT/build-ldc}"

deps_out="$(mktemp)"
trap 'rm -f "$deps_out"' EXIT
status=0
bash "$ROOT/scripts/build-deps.sh" linux >"$deps_out" || status=$?
[ "$status" = 0 ] || exit "$status"
sed '$d' "$deps_out"
prefix="$(tail -n1 "$deps_out")"

if [ $# -gt 0 ] && grep -qxF "CMAKE_PREFIX_PATH:UNINITIALIZED=$prefix" "$LDC/CMakeCache.txt" 2>/dev/null; then
  cmake --build "$LDC" --target "$@"
else
  TZ_BUILD_DIR="$LDC" TZ_BUILD_TARGETS="$*" bash "$ROOT/scripts/build.sh" -DTZ_USE_LIBDATACHANNEL=ON \
    -DCMAKE_PREFIX_PATH="$prefix"
fi
