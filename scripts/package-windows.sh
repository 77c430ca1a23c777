#!/usr/bin/env bash
# Packs the Windows program that scripts/build-windows.sh built into the zip a Windows
# user downloads: dist/TavikZeraro-VERSION-win64.zip, holding vazezizidar.exe, a short
# text for the user (LEIA-ME.txt) and the licence of every library linked into the
# program (licencas/). Prints the zip's size.
#
#   package-windows.sh [BUILD_FOLDER]     (default build/mingw-program)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-${TZ_BUILD_DIR:-$ROOT/build}/mingw-program}"
SDK="${TZ_SDK_DIR:-$ROOT/../shared/sdk}"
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
- Windows 10 versão 1903 ou mais novo (ou Windows 11), 64 bits;
- uma placa de vídeo que codifique H.264: NVIDIA (NVENC), AMD (AMF) ou Intel (Quick Sync),
  com o driver do fabricante instalado (NVIDIA: driver 570 ou mais novo).
Sem isso o programa abre, mas avisa que este PC não consegue transmitir.

Atalho para pausar e retomar de qualquer lugar, mesmo num jogo em tela cheia:
Ctrl+Shift+F9.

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
