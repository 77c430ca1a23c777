#!/usr/bin/env bash
# Refreshes the README's pictures from the end-to-end window test's own screenshot
# step: the window idle and live, and the viewer page watching it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TZ_BUILD_DIR:-$ROOT/build}"
rm -f "$BUILD"/screenshots/e2e-*.png
(cd "$BUILD" && ctest -R '^e2e\.window$' --output-on-failure)
mkdir -p "$ROOT/docs"
cp "$BUILD/screenshots/e2e-window-idle.png" "$ROOT/docs/window-idle.png"
cp "$BUILD/screenshots/e2e-window-live.png" "$ROOT/docs/window-live.png"
cp "$BUILD/screenshots/e2e-viewer.png" "$ROOT/docs/viewer.png"
echo "readme-pictures: docs/window-idle.png, docs/window-live.png, docs/viewer.png"
