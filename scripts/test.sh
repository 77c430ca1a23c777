#!/usr/bin/env bash
# The whole test run: set-up, build, the Windows checks and zip, then every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TZ_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
bash "$ROOT/scripts/check-windows.sh"
# The MSVC build's CMake branches under vcpkg's names, compiled with MinGW-w64.
bash "$ROOT/scripts/check-windows-build.sh" "$BUILD/windows-check"
# The zip for Windows users, from the program the build made in build/mingw-program.
bash "$ROOT/scripts/package-windows.sh"
# Every fuzz target briefly from its seeds (a clang build of its own in build-fuzz/).
if [ "${TZ_FUZZ_SECONDS:-5}" != 0 ]; then
  # A fixed seed: each test run tries the same inputs in the same order, so a failure
  # here can be reproduced; long campaigns (scripts/fuzz.sh alone) vary the seed.
  bash "$ROOT/scripts/fuzz.sh" --seconds "${TZ_FUZZ_SECONDS:-5}" --seed 1
fi
cd "$BUILD"
ctest --output-on-failure --timeout 600 -j"${TZ_TEST_JOBS:-2}" "$@"
