#!/usr/bin/env bash
# Packs the Windows program that scripts/build-windows.sh built into the zip a Windows
# user downloads: dist/TavikZeraro-VERSION-win64.zip, holding vazezizidar.exe, a short
# text for the user (LEIA-ME.txt) and the licence of every library linked into the
# program (licencas/). Prints the zip's size.
#
#   package-windows.sh [BUILD_FOLDER]     (default build/mingw-program)
#   package-windows.sh --server URL [--site URL] [BUILD_FOLDER]
#       the program's default server (and site, the server unless given) is URL: built
#       in a folder of its own (default build/mingw-program-server), zipped as
#       dist/TavikZeraro-VERSION-win64-HOST.zip
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SERVER=""
SITE=""
FOLDER=""
while [ $# -gt 0 ]; do
  case "$1" in
    --server) SERVER="${2:?--server needs a URL}"; shift 2 ;;
    --site) SITE="${2:?--site needs a URL}"; shift 2 ;;
    -*) echo "package-windows: unknown option $1" >&2; exit 2 ;;
    *) FOLDER="$1"; shift ;;
  esac
done
# The sender's own rule: http:// or https:// and something after it; no trailing "/".
check_url() {
  local url="$2"
  while [ "${url%/}" != "$url" ]; do url="${url%/}"; done
  if ! [[ "$url" =~ ^https?://[^[:space:]/\"]+(/[^[:space:]\"]*)?$ ]]; then
    echo "package-windows: $1 must be an http:// or https:// address (got \"$2\")" >&2
    exit 2
  fi
  echo "$url"
}
if [ -n "$SITE" ] && [ -z "$SERVER" ]; then echo "package-windows: --site goes with --server" >&2; exit 2; fi
if [ -n "$SERVER" ]; then
  SERVER="$(check_url --server "$SERVER")"
  SITE="$(check_url --site "${SITE:-$SERVER}")"
fi
DEFAULT_FOLDER="${TZ_BUILD_DIR:-$ROOT/build}/mingw-program"
[ -z "$SERVER" ] || DEFAULT_FOLDER+="-server"
BUILD="${FOLDER:-$DEFAULT_FOLDER}"
SDK="${TZ_SDK_DIR:-$ROOT/../shared/sdk}"
if [ -n "$SERVER" ] && [ -d "$SDK/src" ]; then
  # The program of a build folder of its own, configured once and then given the
  # address (a user who had the loopback default gets the new one on the next start).
  bash "$ROOT/scripts/build-windows.sh" "$BUILD" >/dev/null
  cmake "$BUILD" -DTZ_DEFAULT_SERVER_URL="$SERVER" -DTZ_DEFAULT_SITE_URL="$SITE" \
    -DTZ_EARLIER_SERVER_URL_1="http://127.0.0.1:8787" >/dev/null
  nice ninja -C "$BUILD" -j"${TZ_WINDOWS_JOBS:-2}" vazezizidar >/dev/null
fi
EXE="$BUILD/src/app/vazezizidar.exe"
if [ ! -f "$EXE" ]; then
  if [ ! -d "$SDK/src" ]; then
    echo "package-windows: skipped, $SDK (library sources) is absent, so no Windows program was built"
    exit 0
  fi
  echo "package-windows: $EXE is missing (bash scripts/build-windows.sh builds it)" >&2
  exit 1
fi
VERSION="$(sed -n 's/^project(TavikZeraro VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
PREFIX="$(sed -n 's/^CMAKE_PREFIX_PATH:[^=]*=//p' "$BUILD/CMakeCache.txt")"
if [ -z "$VERSION" ] || [ ! -f "$PREFIX/share/licenses/LIBRARIES.txt" ]; then
  echo "package-windows: no version in CMakeLists.txt or no licences in the libraries' prefix ($PREFIX)" >&2
  exit 1
fi

NAME="TavikZeraro-$VERSION-win64"
SHOWN_SERVER="$(sed -n 's/^TZ_DEFAULT_SERVER_URL:[^=]*=//p' "$BUILD/CMakeCache.txt")"
if [ -n "$SERVER" ]; then
  if [ "$SHOWN_SERVER" != "$SERVER" ] || ! grep -qaF "$SERVER" "$EXE"; then
    echo "package-windows: $EXE was not built for $SERVER" >&2
    exit 1
  fi
  HOST="${SERVER#*://}"
  NAME+="-$(printf '%s' "${HOST%%/*}" | tr -c 'A-Za-z0-9.-' '-')"
fi
STAGE="$BUILD/package/$NAME"
rm -rf "$BUILD/package"
mkdir -p "$STAGE/licencas"
# Without its symbols: a third of the size.
x86_64-w64-mingw32-strip -o "$STAGE/vazezizidar.exe" "$EXE"

# Windows' Notepad reads CR LF best.
crlf() { sed 's/$/\r/'; }
crlf >"$STAGE/LEIA-ME.txt" <<EOF
Tavik Zeraro $VERSION

Transmita uma janela ou a tela inteira (e, se quiser, o som de um programa) para os
amigos da sala. Quem assiste usa o navegador, pelo link da sala; não precisa instalar nada.

Para usar: descompacte esta pasta onde quiser e abra vazezizidar.exe. Não há instalação.
As configurações e o registro ficam em %APPDATA%\\VazezIzidar.

O que o computador precisa:
- Windows 10 versão 2004 ou mais novo (ou Windows 11), 64 bits;
- uma placa de vídeo que codifique H.264: NVIDIA (NVENC), AMD (AMF) ou Intel (Quick Sync),
  com o driver do fabricante instalado (NVIDIA: driver 570 ou mais novo).
Sem isso o programa abre, mas avisa que este PC não consegue transmitir.

Atalho para pausar e retomar de qualquer lugar, mesmo num jogo em tela cheia:
Ctrl+Shift+F9.

O servidor de salas deste programa:
    $SHOWN_SERVER
Para usar outro, abra "Avançado" na janela e troque o endereço do servidor.
Quem quiser hospedar o próprio servidor de salas, para os amigos assistirem, encontra
o passo a passo na seção "Hosting the room service" do README do projeto (as pastas
room-service e deploy).

As licenças das bibliotecas que vão dentro do programa estão na pasta licencas, cada
uma com a versão usada. Nenhuma foi modificada: o código-fonte de cada uma, inclusive o
das que estão sob a MPL 2.0 (libdatachannel e libjuice), é o do projeto original nessa versão.
EOF

# One text per library: what the libraries' prefix lists, then those from elsewhere.
copied=()
while IFS=$'\t' read -r lib version files; do
  case "$lib" in '#'* | '') continue ;; esac
  {
    echo "$lib $version"
    echo
    for f in $files; do
      cat "$PREFIX/share/licenses/$lib/$(basename "$f")"
      echo
    done
  } | crlf >"$STAGE/licencas/$lib.txt"
  copied+=("$lib")
done <"$PREFIX/share/licenses/LIBRARIES.txt"
other() { # NAME TITLE FILE
  if [ ! -f "$3" ]; then
    echo "package-windows: the licence of $1 ($3) is missing" >&2
    exit 1
  fi
  { echo "$2"; echo; cat "$3"; } | crlf >"$STAGE/licencas/$1.txt"
  copied+=("$1")
}
other imgui "Dear ImGui 1.92 (with its Win32 and DirectX 11 back ends)" "$SDK/imgui/LICENSE.txt"
other nlohmann-json "nlohmann JSON $(dpkg-query -W -f='${Version}' nlohmann-json3-dev 2>/dev/null) (as Debian packages it)" \
  /usr/share/doc/nlohmann-json3-dev/copyright
other mingw-w64-runtime "The MinGW-w64 run-time (C run-time start-up and winpthreads), as Debian packages it" \
  /usr/share/doc/mingw-w64-x86-64-dev/copyright
other gcc-runtime "GCC's run-time libraries (libstdc++, libgcc), GPL with the GCC Runtime Library Exception" \
  /usr/share/doc/gcc-mingw-w64-base/copyright

mkdir -p "$ROOT/dist"
ZIP="$ROOT/dist/$NAME.zip"
rm -f "$ZIP"
(cd "$BUILD/package" && zip -q -X -r -9 "$ZIP" "$NAME")
size="$(stat -c %s "$ZIP")"
echo "package-windows: dist/$NAME.zip, $(awk -v s="$size" 'BEGIN {printf "%.1f MiB (%d bytes)", s / 1048576, s}'):" \
  "vazezizidar.exe $(awk -v s="$(stat -c %s "$STAGE/vazezizidar.exe")" 'BEGIN {printf "%.1f MiB", s / 1048576}'), LEIA-ME.txt," \
  "licences of ${copied[*]}"
