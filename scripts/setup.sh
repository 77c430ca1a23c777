#!/usr/bin/env bash
# Installs every Debian and npm package the build, the tests and the main job need.
# Idempotent: only what is missing is installed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

mapfile -t WANTED < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$ROOT/scripts/packages.txt" | grep -v '^$')
MISSING=()
for pkg in "${WANTED[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    MISSING+=("$pkg")
  fi
done
# node may come from another Debian-format repository already on the machine
if [ ${#MISSING[@]} -gt 0 ] && command -v node >/dev/null && command -v npm >/dev/null; then
  FILTERED=()
  for pkg in "${MISSING[@]}"; do [ "$pkg" = nodejs ] || FILTERED+=("$pkg"); done
  MISSING=("${FILTERED[@]+"${FILTERED[@]}"}")
fi
if [ ${#MISSING[@]} -gt 0 ]; then
  echo "setup: installing ${MISSING[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${MISSING[@]}" >/dev/null
  # these packages start system-wide services; tests and scripts/serve.sh start their own
  for service in coturn redis-server nginx; do
    if [[ " ${MISSING[*]} " == *" $service "* || ( $service = nginx && " ${MISSING[*]} " == *" nginx-light "* ) ]]; then
      $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || $SUDO service "$service" stop >/dev/null 2>&1 || true
    fi
  done
else
  echo "setup: Debian packages present"
fi

# npm packages, pinned by the committed lock files
for dir in room-service tests/browser; do
  if [ -f "$ROOT/$dir/package.json" ]; then
    if [ ! -d "$ROOT/$dir/node_modules" ] || [ "$ROOT/$dir/package-lock.json" -nt "$ROOT/$dir/node_modules/.package-lock.json" ]; then
      echo "setup: npm ci in $dir"
      (cd "$ROOT/$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
