#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, with loopback and a private
# veth pair (198.18.0.1 <-> 198.18.0.2) and a default route through it, so that ICE
# agents find a host address while no packet can leave the namespace.
#   scripts/netns-run.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${TZ_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
exec unshare -n -- env TZ_IN_NETNS=1 bash -c '
  set -e
  ip link set lo up
  ip link add tz0 type veth peer name tz1
  ip addr add 198.18.0.1/24 dev tz0
  ip addr add 198.18.0.2/24 dev tz1
  ip link set tz0 up
  ip link set tz1 up
  ip route add default via 198.18.0.2 dev tz0
  exec "$@"
' netns-run "$@"
