#!/usr/bin/env bash
# Builds the libraries Debian lacks from the pinned sources (../shared/sdk/src, or
# TZ_DEPS_SRC) into a cache outside the tree, one install prefix per target:
#
#   linux  libdatachannel (static, position-independent, on Debian's OpenSSL and
#          libSRTP; its bundled libjuice, usrsctp and plog)
#   mingw  Mbed TLS with DTLS-SRTP, libdatachannel on it, Opus, the oneVPL dispatcher
#          and {fmt}, all static, for Debian's MinGW-w64 (posix threads)
#
#   bash scripts/build-deps.sh linux|mingw
#
# The prefix (for CMAKE_PREFIX_PATH) is the last line of stdout. It lives in
# ${TZ_DEPS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/tavik-zeraro/deps}/TARGET-KEY, where KEY
# covers the versions, this recipe and the compilers; a current prefix costs nothing.
# MinGW consumers: the toolchain file confines find_package to its find root, so put
# the prefix in CMAKE_FIND_ROOT_PATH too.
#
# Exit status: 0 done, 2 usage, 3 sources missing (one line says which), 4 sources of
# another version than the pinned one, 1 a build failed (its log is kept and named).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$ROOT/scripts/build-deps.sh"

TARGET="${1:-}"
case "$TARGET" in
  linux | mingw) ;;
  *)
    echo "usage: bash scripts/build-deps.sh linux|mingw" >&2
    exit 2
    ;;
esac

SRC="${TZ_DEPS_SRC:-$ROOT/../shared/sdk/src}"
CACHE="${TZ_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavik-zeraro/deps}"

# The pinned versions. libdatachannel's bundled dependencies are pinned by the commits
# its v0.24.5 tag names, which the sources (no git data) cannot tell: recorded here.
LDC_VERSION=0.24.5
MBEDTLS_VERSION=3.6.6
MBEDTLS_FRAMEWORK_COMMIT=dff9da0
OPUS_VERSION=1.5.2
VPL_VERSION=2.17.0
FMT_VERSION=12.2.0
JUICE_COMMIT=3c40a35
USRSCTP_COMMIT=fec583d
SRTP_COMMIT=24b3bf8
PLOG_COMMIT=94899e0
# A tree of Opus taken from its repository has no package_version file; its
# libtool version and the DNN model revision its autogen.sh fetches stand for it.
OPUS_FINGERPRINT="libtool 10:1:10, model 735117b"

case "$TARGET" in
  linux) LIBS=(libdatachannel) ;;
  mingw) LIBS=(mbedtls libdatachannel opus libvpl fmt) ;;
esac

# --- sources present? -------------------------------------------------------------
# What each library needs in the sources folder: "folder file" pairs, relative paths.
need_files() {
  case "$1" in
    libdatachannel)
      echo libdatachannel CMakeLists.txt
      for dep in libjuice usrsctp libsrtp plog; do echo "libdatachannel/deps/$dep CMakeLists.txt"; done
      ;;
    mbedtls) echo mbedtls include/mbedtls/build_info.h mbedtls/framework CMakeLists.txt ;;
    opus) echo opus configure.ac ;;
    libvpl) echo libvpl version.txt ;;
    fmt) echo fmt include/fmt/base.h ;;
  esac
}
if [ ! -d "$SRC" ]; then
  echo "build-deps: no library sources at $SRC (set TZ_DEPS_SRC to their folder)" >&2
  exit 3
fi
SRC="$(cd "$SRC" && pwd)"
missing=()
for lib in "${LIBS[@]}"; do
  set -- $(need_files "$lib")
  while [ $# -ge 2 ]; do
    if [ ! -f "$SRC/$1/$2" ] || [ ! -f "$SRC/$1/CMakeLists.txt" ]; then missing+=("$1"); fi
    shift 2
  done
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-deps: library sources missing in $SRC: ${missing[*]} (set TZ_DEPS_SRC to their folder)" >&2
  exit 3
fi

# --- versions, read from the sources themselves -----------------------------------
cmake_project_version() { # FILE: the VERSION of its project() call
  awk '/^[[:space:]]*project[[:space:]]*\(/ {p = 1}
       p && match($0, /VERSION[[:space:]]+[0-9][0-9.]*/) {
         s = substr($0, RSTART, RLENGTH); sub(/VERSION[[:space:]]+/, "", s); print s; exit }' "$1"
}
opus_version() {
  if [ -f "$SRC/opus/package_version" ]; then
    sed -n 's/^PACKAGE_VERSION="v\{0,1\}\([^"]*\)".*/\1/p' "$SRC/opus/package_version" | head -n1
    return
  fi
  local lt model fp
  lt="$(awk -F= '/^OPUS_LT_CURRENT=/ {c = $2} /^OPUS_LT_REVISION=/ {r = $2} /^OPUS_LT_AGE=/ {a = $2}
                 END {print c ":" r ":" a}' "$SRC/opus/configure.ac")"
  model="$(sed -n 's/^dnn\/download_model.sh "\([0-9a-f]*\)".*/\1/p' "$SRC/opus/autogen.sh" 2>/dev/null | head -n1)"
  fp="libtool $lt, model ${model:-none}"
  if [ "$fp" = "$OPUS_FINGERPRINT" ]; then echo "$OPUS_VERSION"; else echo "unknown ($fp)"; fi
}
found_version() {
  case "$1" in
    libdatachannel) cmake_project_version "$SRC/libdatachannel/CMakeLists.txt" ;;
    mbedtls) sed -n 's/^#define MBEDTLS_VERSION_STRING[[:space:]]*"\(.*\)"/\1/p' "$SRC/mbedtls/include/mbedtls/build_info.h" ;;
    opus) opus_version ;;
    libvpl) head -n1 "$SRC/libvpl/version.txt" | tr -d '[:space:]' ;;
    fmt)
      local v
      v="$(sed -n 's/^#define FMT_VERSION \([0-9]*\).*/\1/p' "$SRC/fmt/include/fmt/base.h")"
      [ -n "$v" ] && echo "$((v / 10000)).$((v / 100 % 100)).$((v % 100))"
      ;;
  esac
}
expected_version() {
  case "$1" in
    libdatachannel) echo "$LDC_VERSION" ;;
    mbedtls) echo "$MBEDTLS_VERSION" ;;
    opus) echo "$OPUS_VERSION" ;;
    libvpl) echo "$VPL_VERSION" ;;
    fmt) echo "$FMT_VERSION" ;;
  esac
}
wrong=()
for lib in "${LIBS[@]}"; do
  found="$(found_version "$lib")"
  expected="$(expected_version "$lib")"
  if [ "$found" != "$expected" ]; then
    wrong+=("$lib ${found:-of no readable version}, expected $expected")
  fi
done
if [ ${#wrong[@]} -gt 0 ]; then
  joined="$(printf '%s; ' "${wrong[@]}")"
  echo "build-deps: wrong versions in $SRC: ${joined%; }" >&2
  exit 4
fi
JUICE_VERSION="$(cmake_project_version "$SRC/libdatachannel/deps/libjuice/CMakeLists.txt")"
SRTP_VERSION="$(cmake_project_version "$SRC/libdatachannel/deps/libsrtp/CMakeLists.txt")"
PLOG_VERSION="$(cmake_project_version "$SRC/libdatachannel/deps/plog/CMakeLists.txt")"

# --- the cache key ----------------------------------------------------------------
if [ "$TARGET" = mingw ]; then
  CC_CMD=x86_64-w64-mingw32-gcc-posix
  CXX_CMD=x86_64-w64-mingw32-g++-posix
else
  CC_CMD="${CC:-cc}"
  CXX_CMD="${CXX:-c++}"
fi
for tool in cmake ninja "$CC_CMD" "$CXX_CMD"; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-deps: $tool not found (bash scripts/setup.sh installs the build tools)" >&2
    exit 1
  fi
done
key_input() {
  echo "target $TARGET"
  for lib in "${LIBS[@]}"; do echo "$lib $(found_version "$lib")"; done
  echo "libjuice $JUICE_VERSION $JUICE_COMMIT, usrsctp $USRSCTP_COMMIT, libsrtp $SRTP_VERSION $SRTP_COMMIT, plog $PLOG_VERSION $PLOG_COMMIT"
  echo "cc $(command -v "$CC_CMD") $("$CC_CMD" --version | head -n1)"
  echo "cxx $(command -v "$CXX_CMD") $("$CXX_CMD" --version | head -n1)"
  cmake --version | head -n1
  sha256sum <"$SELF"
  if [ "$TARGET" = mingw ]; then sha256sum <"$ROOT/cmake/mingw-w64.cmake"; fi
}
KEY="$(key_input | sha256sum | cut -c1-16)"
mkdir -p "$CACHE"
CACHE="$(cd "$CACHE" && pwd)"
PREFIX="$CACHE/$TARGET-$KEY"
STAMP="$PREFIX/.build-deps-stamp"

is_current() { [ ! -L "$PREFIX" ] && [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$KEY" ]; }

if is_current; then
  echo "build-deps: $TARGET libraries current"
  echo "$PREFIX"
  exit 0
fi

# One build per target at a time; a run that waited finds the other's result.
exec 9>"$CACHE/.lock-$TARGET"
flock 9
if is_current; then
  echo "build-deps: $TARGET libraries current"
  echo "$PREFIX"
  exit 0
fi

# --- the build --------------------------------------------------------------------
# Everything is built and installed in WORK. The prefix path is a link to WORK/prefix
# meanwhile, so that the paths the installed CMake files hold are already the final
# ones; the finished prefix then replaces the link, and the stamp is written last.
WORK="$CACHE/.work-$TARGET-$KEY"
# Under the lock no other build of this target runs: what is left is from a failed one.
for old in "$CACHE/.work-$TARGET-"*; do [ -e "$old" ] && rm -rf "$old"; done
for old in "$CACHE/$TARGET-"*; do [ -L "$old" ] && rm -f "$old"; done
rm -rf "$PREFIX"
mkdir -p "$WORK/prefix" "$WORK/build" "$WORK/logs"
ln -s "$WORK/prefix" "$PREFIX"

JOBS="$(nproc)"
if [ -n "${TZ_DEPS_JOBS:-}" ] && [ "$TZ_DEPS_JOBS" -lt "$JOBS" ]; then JOBS="$TZ_DEPS_JOBS"; fi

COMMON=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$PREFIX"
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
if command -v ccache >/dev/null; then
  # Paths under WORK are rewritten relative: objects whose compile line does not name
  # the prefix are reused after a change of key.
  export CCACHE_BASEDIR="$WORK"
  COMMON+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ "$TARGET" = mingw ]; then
  # The project's toolchain, with the prefix added to the roots find_package searches.
  cat >"$WORK/toolchain.cmake" <<EOF
include("$ROOT/cmake/mingw-w64.cmake")
list(APPEND CMAKE_FIND_ROOT_PATH "$PREFIX")
EOF
  COMMON+=(-DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake")
else
  COMMON+=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
fi

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }

build_lib() { # NAME VERSION SOURCE-DIR [CMAKE ARGS...]
  local name="$1" version="$2" dir="$3"
  shift 3
  local log="$WORK/logs/$name.log" build="$WORK/build/$name" started
  started="$(now)"
  if ! {
    nice cmake -S "$dir" -B "$build" "${COMMON[@]}" "$@" &&
      nice cmake --build "$build" -j"$JOBS" &&
      cmake --install "$build"
  } >"$log" 2>&1; then
    echo "build-deps: $name $version failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  echo "build-deps: $name $version built in $(elapsed "$started") s"
}

BUILD_STARTED="$(now)"
echo "build-deps: building the $TARGET libraries into $PREFIX ($JOBS jobs)"

if [ "$TARGET" = mingw ]; then
  # libdatachannel's DTLS transport negotiates SRTP keys through DTLS-SRTP, which
  # Mbed TLS leaves out by default.
  mkdir -p "$PREFIX/include"
  MBEDTLS_USER_CONFIG="$PREFIX/include/tz_mbedtls_user_config.h"
  cat >"$MBEDTLS_USER_CONFIG" <<'EOF'
/* Added to Mbed TLS's default configuration for libdatachannel's DTLS-SRTP. */
#define MBEDTLS_SSL_DTLS_SRTP
EOF
  build_lib mbedtls "$MBEDTLS_VERSION" "$SRC/mbedtls" \
    -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DMBEDTLS_USER_CONFIG_FILE="$MBEDTLS_USER_CONFIG"
  # Its DTLS sources read Mbed TLS's configuration: they must see the same define.
  build_lib libdatachannel "$LDC_VERSION" "$SRC/libdatachannel" \
    -DUSE_MBEDTLS=ON -DNO_WEBSOCKET=ON -DNO_EXAMPLES=ON -DNO_TESTS=ON \
    -DENABLE_WARNINGS_AS_ERRORS=OFF \
    -DCMAKE_C_FLAGS=-DMBEDTLS_SSL_DTLS_SRTP -DCMAKE_CXX_FLAGS=-DMBEDTLS_SSL_DTLS_SRTP
  build_lib opus "$OPUS_VERSION" "$SRC/opus" \
    -DOPUS_BUILD_TESTING=OFF -DOPUS_BUILD_PROGRAMS=OFF -DOPUS_BUILD_SHARED_LIBRARY=OFF \
    -DOPUS_PACKAGE_VERSION="$OPUS_VERSION"
  build_lib libvpl "$VPL_VERSION" "$SRC/libvpl" \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DINSTALL_EXAMPLES=OFF
  build_lib fmt "$FMT_VERSION" "$SRC/fmt" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
else
  # Debian's libsrtp2 (2.5, on NSS) serves as well as the bundled one, AES-GCM
  # profiles included; with it a process holds one libSRTP, the one our own WebRTC
  # layer uses too.
  build_lib libdatachannel "$LDC_VERSION" "$SRC/libdatachannel" \
    -DNO_WEBSOCKET=ON -DNO_EXAMPLES=ON -DNO_TESTS=ON -DUSE_SYSTEM_SRTP=ON
fi

# Upstream's package file includes the exported targets only; they name the static
# library's own dependencies, which a consumer must find first.
LDC_CONFIG="$PREFIX/lib/cmake/LibDataChannel/LibDataChannelConfig.cmake"
{
  echo "# Added by build-deps.sh: what the static library's exported targets link to."
  echo "include(CMakeFindDependencyMacro)"
  echo "set(THREADS_PREFER_PTHREAD_FLAG ON)"
  echo "find_dependency(Threads)"
  if [ "$TARGET" = mingw ]; then
    echo 'find_dependency(MbedTLS 3 CONFIG PATHS "${CMAKE_CURRENT_LIST_DIR}/.." NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)'
    echo "if(NOT TARGET MbedTLS::MbedTLS)"
    echo "  add_library(MbedTLS::MbedTLS INTERFACE IMPORTED)"
    echo "  set_target_properties(MbedTLS::MbedTLS PROPERTIES"
    echo "    INTERFACE_LINK_LIBRARIES \"MbedTLS::mbedtls;MbedTLS::mbedx509;MbedTLS::mbedcrypto\")"
    echo "endif()"
  else
    echo "find_dependency(OpenSSL)"
    echo "if(NOT TARGET libSRTP::srtp2)"
    echo "  find_library(LibDataChannel_SRTP_LIBRARY srtp2)"
    echo "  find_path(LibDataChannel_SRTP_INCLUDE_DIR srtp2/srtp.h)"
    echo "  if(NOT LibDataChannel_SRTP_LIBRARY OR NOT LibDataChannel_SRTP_INCLUDE_DIR)"
    echo "    set(LibDataChannel_FOUND FALSE)"
    echo "    set(LibDataChannel_NOT_FOUND_MESSAGE \"needs Debian's libsrtp2-dev\")"
    echo "    return()"
    echo "  endif()"
    echo "  add_library(libSRTP::srtp2 UNKNOWN IMPORTED)"
    echo "  set_target_properties(libSRTP::srtp2 PROPERTIES IMPORTED_LOCATION \"\${LibDataChannel_SRTP_LIBRARY}\""
    echo "    INTERFACE_INCLUDE_DIRECTORIES \"\${LibDataChannel_SRTP_INCLUDE_DIR}\")"
    echo "endif()"
  fi
  echo
  cat "$LDC_CONFIG"
} >"$LDC_CONFIG.new"
mv "$LDC_CONFIG.new" "$LDC_CONFIG"

# What each library is, where it came from, and its licence, for the Windows package.
licence_files() {
  case "$1" in
    libdatachannel) echo libdatachannel/LICENSE ;;
    libjuice) echo libdatachannel/deps/libjuice/LICENSE ;;
    usrsctp) echo libdatachannel/deps/usrsctp/LICENSE.md ;;
    libsrtp) echo libdatachannel/deps/libsrtp/LICENSE ;;
    plog) echo libdatachannel/deps/plog/LICENSE ;;
    mbedtls) echo mbedtls/LICENSE ;;
    opus) echo opus/COPYING ;;
    libvpl) echo libvpl/LICENSE libvpl/third-party-programs.txt ;;
    fmt) echo fmt/LICENSE ;;
  esac
}
MANIFEST="$PREFIX/share/licenses/LIBRARIES.txt"
mkdir -p "$PREFIX/share/licenses"
{
  echo "# Libraries in this prefix: name, version (tag or pinned commit), licence files"
  echo "# (relative to the sources folder $SRC; copies in share/licenses/NAME/)."
  printf '%s\t%s\t%s\n' libdatachannel "$LDC_VERSION (tag v$LDC_VERSION)" "$(licence_files libdatachannel)"
  printf '%s\t%s\t%s\n' libjuice "$JUICE_VERSION (commit $JUICE_COMMIT)" "$(licence_files libjuice)"
  printf '%s\t%s\t%s\n' usrsctp "commit $USRSCTP_COMMIT" "$(licence_files usrsctp)"
  if [ "$TARGET" = mingw ]; then
    printf '%s\t%s\t%s\n' libsrtp "$SRTP_VERSION (commit $SRTP_COMMIT)" "$(licence_files libsrtp)"
  fi
  printf '%s\t%s\t%s\n' plog "$PLOG_VERSION (commit $PLOG_COMMIT)" "$(licence_files plog)"
  if [ "$TARGET" = mingw ]; then
    printf '%s\t%s\t%s\n' mbedtls "$MBEDTLS_VERSION (tag v$MBEDTLS_VERSION, framework commit $MBEDTLS_FRAMEWORK_COMMIT)" "$(licence_files mbedtls)"
    printf '%s\t%s\t%s\n' opus "$OPUS_VERSION (tag v$OPUS_VERSION)" "$(licence_files opus)"
    printf '%s\t%s\t%s\n' libvpl "$VPL_VERSION (tag v$VPL_VERSION)" "$(licence_files libvpl)"
    printf '%s\t%s\t%s\n' fmt "$FMT_VERSION (tag $FMT_VERSION)" "$(licence_files fmt)"
  fi
} >"$MANIFEST"
while IFS=$'\t' read -r name _ files; do
  case "$name" in '#'*) continue ;; esac
  mkdir -p "$PREFIX/share/licenses/$name"
  for f in $files; do cp "$SRC/$f" "$PREFIX/share/licenses/$name/"; done
done <"$MANIFEST"

# Nothing installed may point into the work folder, which goes away.
if grep -rlIF "$WORK" "$WORK/prefix" >"$WORK/logs/stale-paths.txt" 2>/dev/null; then
  echo "build-deps: installed files refer to $WORK: $(tr '\n' ' ' <"$WORK/logs/stale-paths.txt")" >&2
  exit 1
fi

rm "$PREFIX"
mv "$WORK/prefix" "$PREFIX"
echo "$KEY" >"$STAMP"
rm -rf "$WORK"
echo "build-deps: $TARGET libraries built in $(elapsed "$BUILD_STARTED") s"
echo "$PREFIX"
