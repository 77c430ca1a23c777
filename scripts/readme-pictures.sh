#!/usr/bin/env bash
# Refreshes the README's pictures from the end-to-end window test's own screenshot
# step (the window idle and live, and the viewer page watching it) and from the Wine
# test of the Windows program (its window under Wine).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TZ_BUILD_DIR:-$ROOT/build}"
rm -f "$BUILD"/screenshots/e2e-*.png
(cd "$BUILD" && ctest -R '^e2e\.window$' --output-on-failure)
mkdir -p "$ROOT/docs"
cp "$BUILD/screenshots/e2e-window-idle.png" "$ROOT/docs/window-idle.png"
cp "$BUILD/screenshots/e2e-window-live.png" "$ROOT/docs/window-live.png"
cp "$BUILD/screenshots/e2e-viewer.png" "$ROOT/docs/viewer.png"
rm -f "$BUILD/screenshots/wine-window.png"
(cd "$BUILD" && ctest -R '^wine_program$' --output-on-failure)
if [ -f "$BUILD/screenshots/wine-window.png" ]; then
  cp "$BUILD/screenshots/wine-window.png" "$ROOT/docs/window-wine.png"
  echo "readme-pictures: docs/window-idle.png, docs/window-live.png, docs/viewer.png, docs/window-wine.png"
else
  echo "readme-pictures: docs/window-idle.png, docs/window-live.png, docs/viewer.png (no Windows program to picture)"
fi
