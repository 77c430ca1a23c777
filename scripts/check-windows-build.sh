#!/usr/bin/env bash
# Configures the real Windows build (the CMake branches the MSVC preset takes, with
# TZ_USE_LIBDATACHANNEL on) with Debian's MinGW-w64, and compiles every source of every
# Windows target, the program's and its native tests' included. Only the final links are
# left out. The vcpkg packages are stood in for by header-only packages of the same
# names and targets as vcpkg's ports export them (libdatachannel's and Dear ImGui's
# headers from ../shared/sdk, the others from Debian's headers), except {fmt}: the
# 12.2.0 that vcpkg ships, from scripts/build-deps.sh mingw. Our sources compile with
# -pedantic-errors, so extensions that MSVC rejects (__int128, ...) fail here too. Then
# checks that every Windows source of the tree is in a target.
#
#   check-windows-build.sh [BUILD_FOLDER]     (default build/windows-check)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build/windows-check}"
SDK="${TZ_SDK_DIR:-$ROOT/../shared/sdk}"
if [ ! -d "$SDK/libdatachannel/include" ] || [ ! -f "$SDK/imgui/imgui.h" ] || [ ! -d "$SDK/amf/include" ] ||
   [ ! -d "$SDK/src/fmt" ]; then
  echo "check-windows-build: skipped, $SDK (libdatachannel, Dear ImGui, AMF headers, {fmt} sources) is absent"
  exit 0
fi
for tool in x86_64-w64-mingw32-g++-posix cmake ninja; do
  command -v "$tool" >/dev/null || { echo "check-windows-build: $tool missing (run scripts/setup.sh)" >&2; exit 1; }
done
SDK="$(cd "$SDK" && pwd)"
started=$SECONDS
# {fmt} as vcpkg ships it (its join, for one, moved to <fmt/ranges.h> in 11).
deps_log="$(mktemp)"
trap 'rm -f "$deps_log"' EXIT
if ! TZ_DEPS_SRC="$SDK/src" bash "$ROOT/scripts/build-deps.sh" mingw >"$deps_log"; then
  echo "check-windows-build: the MinGW-w64 libraries (for {fmt}) failed to build" >&2
  exit 1
fi
FMT_DIR="$(tail -n1 "$deps_log")/lib/cmake/fmt"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
PKG="$OUT/packages"
rm -rf "$PKG"
mkdir -p "$PKG/include"
# Debian's headers through links, never all of /usr/include (its C library headers
# would shadow MinGW's).
for lib in nlohmann vpl opus; do ln -s "/usr/include/$lib" "$PKG/include/$lib"; done

# package NAME TARGET INCLUDE_DIRS... : a config package with one header-only target.
package() {
  local name="$1" target="$2"
  shift 2
  mkdir -p "$PKG/$name"
  {
    echo "if(NOT TARGET $target)"
    echo "  add_library($target INTERFACE IMPORTED)"
    echo "  set_target_properties($target PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"$*\")"
    echo "endif()"
  } >"$PKG/$name/${name}Config.cmake"
}
package LibDataChannel LibDataChannel::LibDataChannel "$SDK/libdatachannel/include"
# As vcpkg's static libdatachannel (x64-windows-static) declares it.
echo 'set_target_properties(LibDataChannel::LibDataChannel PROPERTIES INTERFACE_COMPILE_DEFINITIONS RTC_STATIC)' \
  >>"$PKG/LibDataChannel/LibDataChannelConfig.cmake"
package Opus Opus::opus "$PKG/include;$PKG/include/opus"
package imgui imgui::imgui "$SDK/imgui;$SDK/imgui/backends"
package VPL VPL::dispatcher "$PKG/include"
package nlohmann_json nlohmann_json::nlohmann_json "$PKG/include"
printf 'set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' >"$PKG/nlohmann_json/nlohmann_jsonConfigVersion.cmake"
package GTest GTest::gtest "/usr/src/googletest/googletest/include"
for t in gmock gtest_main gmock_main; do
  {
    echo "if(NOT TARGET GTest::$t)"
    echo "  add_library(GTest::$t INTERFACE IMPORTED)"
    echo "  set_target_properties(GTest::$t PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"/usr/src/googletest/googletest/include;/usr/src/googletest/googlemock/include\")"
    echo "endif()"
  } >>"$PKG/GTest/GTestConfig.cmake"
done
mkdir -p "$PKG/nvenc"
ln -s "$SDK/nvenc/include/ffnvcodec" "$PKG/nvenc/ffnvcodec"

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
rm -f "$OUT/CMakeCache.txt"
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTZ_SDK_DIR="$SDK" -DTZ_BUILD_BENCH=OFF "${LAUNCHER[@]}" \
  -DCMAKE_CXX_FLAGS=-pedantic-errors \
  -DLibDataChannel_DIR="$PKG/LibDataChannel" -DOpus_DIR="$PKG/Opus" -Dimgui_DIR="$PKG/imgui" \
  -DVPL_DIR="$PKG/VPL" -Dfmt_DIR="$FMT_DIR" -Dnlohmann_json_DIR="$PKG/nlohmann_json" -DGTest_DIR="$PKG/GTest" \
  -DTZ_NVENC_INCLUDE_DIR="$PKG/nvenc" -DTZ_AMF_INCLUDE_DIR="$SDK/amf/include" >"$OUT/configure.log" 2>&1 || {
  cat "$OUT/configure.log" >&2
  echo "check-windows-build: the Windows configuration failed" >&2
  exit 1
}
grep -q 'TZ_USE_LIBDATACHANNEL:BOOL=ON' "$OUT/CMakeCache.txt" || {
  echo "check-windows-build: TZ_USE_LIBDATACHANNEL is not on by default on Windows" >&2
  exit 1
}

# Every object file, resource and static library; no executable is linked.
mapfile -t TARGETS < <(ninja -C "$OUT" -t targets all | sed -n 's/^\([^:]*\.\(obj\|res\|a\)\): .*/\1/p' | sort -u)
if ! ninja -C "$OUT" -j2 "${TARGETS[@]}" >"$OUT/build.log" 2>&1; then
  grep -B2 -A12 'FAILED\|error:' "$OUT/build.log" | head -80 >&2
  echo "check-windows-build: Windows sources failed to compile (see $OUT/build.log)" >&2
  exit 1
fi

# Which sources the Windows targets compile, against the tree's Windows sources.
node -e '
const fs = require("fs"), path = require("path");
const [root, out] = process.argv.slice(1);
const compiled = new Set(JSON.parse(fs.readFileSync(path.join(out, "compile_commands.json"), "utf8"))
  .map(e => path.relative(root, path.resolve(e.directory, e.file))));
const walk = d => fs.readdirSync(path.join(root, d), { withFileTypes: true }).flatMap(e =>
  e.isDirectory() ? walk(path.join(d, e.name)) : [path.join(d, e.name)]);
const all = walk("src").filter(f => /\.(cpp|rc)$/.test(f));
const windows = all.filter(f => !f.includes("/linux/"));
const missing = windows.filter(f => !compiled.has(f));
const linux = [...compiled].filter(f => f.startsWith("src/") && f.includes("/linux/"));
const program = JSON.parse(fs.readFileSync(path.join(out, "compile_commands.json"), "utf8"))
  .filter(e => e.command.includes("vazezizidar.dir")).length;
if (missing.length) console.error("check-windows-build: not in any Windows target: " + missing.join(", "));
if (linux.length) console.error("check-windows-build: Linux sources in the Windows build: " + linux.join(", "));
if (missing.length || linux.length) process.exit(1);
const win = windows.filter(f => f.includes("/win/") && f.endsWith(".cpp")).length;
console.log(`check-windows-build: ${compiled.size} sources compile in the Windows configuration ` +
            `(${windows.length} of src, ${win} of them in win/; ` +
            `${program} in the program itself)`);
' "$ROOT" "$OUT"
echo "check-windows-build: done in $((SECONDS - started)) s"
