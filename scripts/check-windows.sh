#!/usr/bin/env bash
# Compiles every Windows source file with MinGW-w64 as a syntax check, so code that
# only runs on Windows at least compiles here. Header-only libraries are reached
# through a folder of links, never through /usr/include, whose C library headers
# would shadow MinGW's.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CXX=x86_64-w64-mingw32-g++-posix
if ! command -v "$CXX" >/dev/null; then
  echo "check-windows: $CXX missing (run scripts/setup.sh)" >&2
  exit 1
fi
BUILD="${TZ_BUILD_DIR:-$ROOT/build}"
INC="$BUILD/mingw-include"
# The headers the build generates (base/Product.h: name, version, addresses) come from
# its configuration; a build folder not configured yet is configured first.
GENERATED="$BUILD/generated"
if [ ! -f "$GENERATED/base/Product.h" ]; then
  GENERATOR=()
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then GENERATOR=(-G Ninja); fi
  cmake -S "$ROOT" -B "$BUILD" "${GENERATOR[@]+"${GENERATOR[@]}"}" >/dev/null
fi
rm -rf "$INC"; mkdir -p "$INC"
ln -s /usr/include/nlohmann "$INC/nlohmann"
ln -s /usr/include/fmt "$INC/fmt"
ln -s /usr/include/vpl "$INC/vpl"
# Vendor headers that Debian lacks (NVENC, AMF, the WinRT capture ABI, Dear ImGui 1.92
# with its Win32 and DX11 back ends), beside the project.
SDK="${TZ_SDK_DIR:-$ROOT/../shared/sdk}"
SDK_FLAGS=()
if [ -d "$SDK" ]; then
  SDK_FLAGS=(-I"$SDK/nvenc/include" -I"$SDK/amf/include" -I"$SDK/mingw-winrt/include"
             -I"$SDK/imgui" -I"$SDK/imgui/backends")
fi

mapfile -t FILES < <(cd "$ROOT" && find src libs -path '*/win/*' \( -name '*.cpp' -o -name '*.cc' \) | sort)
# Portable sources that the Windows build compiles as well; checking them here
# catches code that only builds against the Linux C library (char paths, POSIX calls).
PORTABLE_DIRS=(src/base src/settings src/broadcast src/encode src/capture src/control)
PORTABLE_FILES=(src/app/MainLoop.cpp)
for d in "${PORTABLE_DIRS[@]}"; do
  if [ -d "$ROOT/$d" ]; then
    mapfile -t -O "${#FILES[@]}" FILES < <(cd "$ROOT" && find "$d" -maxdepth 1 -name '*.cpp' | sort)
  fi
done
for f in "${PORTABLE_FILES[@]}"; do
  if [ -f "$ROOT/$f" ]; then FILES+=("$f"); fi
done
if [ ${#SDK_FLAGS[@]} -eq 0 ]; then
  KEPT=()
  for f in "${FILES[@]}"; do
    if ! grep -qE '(ffnvcodec/|encode/NvencApi\.h|encode/NvencEncoder\.h|encode/AmfEncoder\.h|<core/|<components/|windows\.graphics|<imgui|"ui/)' "$ROOT/$f"; then
      KEPT+=("$f")
    fi
  done
  echo "check-windows: $SDK absent; $(( ${#FILES[@]} - ${#KEPT[@]} )) sources that need its vendor headers skipped"
  FILES=("${KEPT[@]+"${KEPT[@]}"}")
fi
if [ ${#FILES[@]} -eq 0 ]; then
  echo "check-windows: no Windows sources"
  exit 0
fi
FAILED=0
for f in "${FILES[@]}"; do
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
      -DFMT_HEADER_ONLY -I"$ROOT/src" -I"$GENERATED" -I"$ROOT/src/win-decls" -I"$ROOT/libs/rtc/include" -I"$INC" "${SDK_FLAGS[@]+"${SDK_FLAGS[@]}"}" "$ROOT/$f"; then
    echo "check-windows: $f failed" >&2
    FAILED=1
  fi
done

# The window's panels against the Dear ImGui the Windows build draws them with (1.92).
UI_COUNT=0
if [ -f "$SDK/imgui/imgui.h" ]; then
  for f in $(cd "$ROOT" && find src/ui -maxdepth 1 -name '*.cpp' | sort); do
    UI_COUNT=$((UI_COUNT + 1))
    if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
        -DFMT_HEADER_ONLY -I"$ROOT/src" -I"$GENERATED" -I"$ROOT/libs/rtc/include" -I"$SDK/imgui" -I"$INC" "$ROOT/$f"; then
      echo "check-windows: $f failed against Dear ImGui 1.92" >&2
      FAILED=1
    fi
  done
else
  echo "check-windows: $SDK/imgui absent; the panels are not checked against Dear ImGui 1.92"
fi
if [ $FAILED -ne 0 ]; then exit 1; fi
echo "check-windows: ${#FILES[@]} sources and $UI_COUNT panel sources compile for Windows"
