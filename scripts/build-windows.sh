#!/usr/bin/env bash
# Cross-builds the whole Windows program with Debian's MinGW-w64: the libraries Debian
# lacks from scripts/build-deps.sh mingw (built once into their cache), Dear ImGui 1.92
# from ../shared/sdk, the same CMake branches as the MSVC build otherwise. Links
# vazezizidar.exe (static: no DLL beside it but Windows' own) and the Windows test
# programs that need the whole network half, then prints the DLLs the program imports.
#
#   build-windows.sh [BUILD_FOLDER]      (default build/mingw-program)
#
# Without ../shared/sdk (a plain clone) it prints one line and does nothing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-${TZ_BUILD_DIR:-$ROOT/build}/mingw-program}"
SDK="${TZ_SDK_DIR:-$ROOT/../shared/sdk}"
if [ ! -f "$SDK/imgui/imgui.h" ] || [ ! -d "$SDK/src" ] || [ ! -d "$SDK/amf/include" ]; then
  echo "build-windows: skipped, $SDK (library sources, Dear ImGui, vendor headers) is absent"
  exit 0
fi
SDK="$(cd "$SDK" && pwd)"
now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }
started="$(now)"

# The libraries: their last line is the prefix; a current cache costs nothing.
deps_log="$(mktemp)"
trap 'rm -f "$deps_log"' EXIT
if ! TZ_DEPS_SRC="$SDK/src" bash "$ROOT/scripts/build-deps.sh" mingw >"$deps_log"; then
  echo "build-windows: the MinGW-w64 libraries failed to build" >&2
  exit 1
fi
grep -v '^/' "$deps_log" || true
PREFIX="$(tail -n1 "$deps_log")"
deps_time="$(elapsed "$started")"

mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
# The project's toolchain with the prefix among the roots find_package may search.
cat >"$OUT/toolchain.cmake.new" <<EOF
include("$ROOT/cmake/mingw-w64.cmake")
list(APPEND CMAKE_FIND_ROOT_PATH "$PREFIX")
EOF
if ! cmp -s "$OUT/toolchain.cmake.new" "$OUT/toolchain.cmake"; then
  mv "$OUT/toolchain.cmake.new" "$OUT/toolchain.cmake"
  rm -f "$OUT/CMakeCache.txt" # another prefix: configure afresh
else
  rm "$OUT/toolchain.cmake.new"
fi

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
build_started="$(now)"
# Configured once; later changes to the CMake files re-run it from ninja.
[ -f "$OUT/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$OUT/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTZ_MINGW_PROGRAM=ON -DTZ_SDK_DIR="$SDK" -DTZ_BUILD_BENCH=OFF \
  -DCMAKE_PREFIX_PATH="$PREFIX" "${LAUNCHER[@]}" \
  -DTZ_NVENC_INCLUDE_DIR="$SDK/nvenc/include" -DTZ_AMF_INCLUDE_DIR="$SDK/amf/include" >"$OUT/configure.log" 2>&1 || {
  cat "$OUT/configure.log" >&2
  echo "build-windows: the configuration failed" >&2
  exit 1
}
# The program and the Windows test programs that need the whole network half; the
# others are built by the MinGW test build (tests/wine).
TARGETS=(vazezizidar)
# (grep reads the whole list: with -q it could leave ninja a broken pipe, which pipefail counts)
if ninja -C "$OUT" -t targets all | grep '^broadcast_win\.exe:' >/dev/null; then TARGETS+=(broadcast_win); fi
if ! nice ninja -C "$OUT" -j"${TZ_WINDOWS_JOBS:-2}" "${TARGETS[@]}" >"$OUT/build.log" 2>&1; then
  grep -B2 -A12 'FAILED\|error:' "$OUT/build.log" | head -80 >&2
  echo "build-windows: the build failed (see $OUT/build.log)" >&2
  exit 1
fi

EXE="$OUT/src/app/vazezizidar.exe"
# Every DLL the program loads at start must be one that Windows itself has.
mapfile -t DLLS < <(x86_64-w64-mingw32-objdump -p "$EXE" | sed -n 's/^[[:space:]]*DLL Name: //p')
SYSTEM_DLLS=(advapi32 bcrypt d3d11 d3dcompiler_47 dwmapi dxgi gdi32 imm32 iphlpapi kernel32 mmdevapi msvcrt ole32
  oleaut32 shell32 user32 winhttp ws2_32 api-ms-win-core-winrt-l1-1-0 api-ms-win-core-winrt-string-l1-1-0)
FOREIGN=()
for dll in "${DLLS[@]}"; do
  name="$(echo "${dll%.*}" | tr '[:upper:]' '[:lower:]')"
  [[ " ${SYSTEM_DLLS[*]} " == *" $name "* ]] || FOREIGN+=("$dll")
done
echo "build-windows: $(basename "$EXE") imports ${DLLS[*]}"
# The application manifest (src/app/win/vazezizidar.manifest) as resource 1 of type
# RT_MANIFEST (24), with its DPI awareness and supported Windows.
if ! x86_64-w64-mingw32-objdump -p "$EXE" | grep -A3 '^0[0-9a-f]*   Entry: ID: 0x000018,' | grep -q 'Entry: ID: 0x000001,' ||
   ! grep -aq '>PerMonitorV2</dpiAwareness>' "$EXE" || ! grep -aq '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' "$EXE"; then
  echo "build-windows: $(basename "$EXE") does not carry its manifest (RT_MANIFEST 1: per-monitor v2 DPI, Windows 10/11)" >&2
  exit 1
fi
echo "build-windows: $(basename "$EXE") carries its manifest: per-monitor v2 DPI awareness, Windows 10/11"
if [ ${#FOREIGN[@]} -gt 0 ]; then
  echo "build-windows: $(basename "$EXE") needs DLLs that Windows does not have: ${FOREIGN[*]}" >&2
  exit 1
fi
echo "build-windows: ${TARGETS[*]} built in $(elapsed "$build_started") s (libraries $deps_time s), $((($(stat -c %s "$EXE") + 1048575) / 1048576)) MiB program: $EXE"
