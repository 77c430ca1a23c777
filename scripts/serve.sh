#!/usr/bin/env bash
# The hosted stack on this machine, for trying it: Redis, two instances of the room
# service (production mode) sharing rooms through it, coturn with time-limited
# credentials, and nginx with TLS in front, on a certificate made for this run by a CA
# of its own. The first lines printed are the https address and the CA file (a sender:
# SSL_CERT_FILE=CA build/src/app/vazezizidar --server URL; a browser: import the CA or
# accept the warning). Ctrl+C stops everything.
#
#   bash scripts/serve.sh [--port N]      (https port; default 8443, a free one when taken)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PORT=8443
while [ $# -gt 0 ]; do
  case "$1" in
    --port) PORT="${2:?--port needs a number}"; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "serve: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$PORT" in ''|*[!0-9]*) echo "serve: --port needs a number" >&2; exit 2 ;; esac

for tool in node redis-server nginx turnserver openssl; do
  if ! command -v "$tool" >/dev/null || [ ! -d "$ROOT/room-service/node_modules" ]; then
    echo "serve: installing what is missing (scripts/setup.sh)" >&2
    bash "$ROOT/scripts/setup.sh" >&2
    break
  fi
done

RUN="$(mktemp -d "${TMPDIR:-/tmp}/tz-serve.XXXXXX")"
chmod 700 "$RUN"
PIDS=()
cleanup() {
  trap - INT TERM EXIT
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[$i]}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$RUN"
}
trap cleanup EXIT
trap 'trap - INT TERM; echo "serve: stopping"; exit 130' INT TERM

free_port() { # PROTOCOL PREFERRED: the preferred port when free, else one the kernel picks
  node -e '
    const [proto, want] = [process.argv[1], Number(process.argv[2])];
    const tryPort = (p) => new Promise((resolve) => {
      if (proto === "udp") {
        const s = require("dgram").createSocket("udp4");
        s.on("error", () => resolve(null));
        s.bind(p, "127.0.0.1", () => { const got = s.address().port; s.close(); resolve(got); });
      } else {
        const s = require("net").createServer();
        s.on("error", () => resolve(null));
        s.listen(p, "127.0.0.1", () => { const got = s.address().port; s.close(); resolve(got); });
      }
    });
    (async () => console.log((want && await tryPort(want)) || await tryPort(0)))();
  ' "$1" "$2"
}
wait_port() { # PORT NAME PID
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$3" 2>/dev/null || { echo "serve: $2 did not start" >&2; cat "$RUN/$2.log" >&2 2>/dev/null; exit 1; }
    sleep 0.1
  done
  echo "serve: $2 did not start" >&2; exit 1
}
secret() { head -c 24 /dev/urandom | base64 | tr -d '/+='; }

HTTPS_PORT="$(free_port tcp "$PORT")"
URL="https://127.0.0.1:$HTTPS_PORT"

# A CA for this run and a certificate for 127.0.0.1 and localhost signed by it.
(
  cd "$RUN"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 -subj "/CN=Tavik Zeraro serve.sh CA" \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 7 -extfile ext.cnf -out server.pem 2>/dev/null
)
echo "serve: $URL"
echo "serve: CA $RUN/ca.pem"

REDIS_PORT="$(free_port tcp 0)"
REDIS_PASSWORD="$(secret)"
printf 'bind 127.0.0.1\nport %s\nsave ""\nappendonly no\ndir %s\nrequirepass %s\nloglevel warning\n' "$REDIS_PORT" "$RUN" "$REDIS_PASSWORD" >"$RUN/redis.conf"
redis-server "$RUN/redis.conf" >"$RUN/redis.log" 2>&1 &
PIDS+=($!)
wait_port "$REDIS_PORT" redis "${PIDS[-1]}"

TURN_PORT="$(free_port udp 3478)"
TURN_SECRET="$(secret)"
cat >"$RUN/turnserver.conf" <<CONF
listening-ip=127.0.0.1
relay-ip=127.0.0.1
listening-port=$TURN_PORT
min-port=49160
max-port=49999
use-auth-secret
static-auth-secret=$TURN_SECRET
realm=tz.local
fingerprint
no-tcp-relay
no-multicast-peers
no-cli
no-tls
no-dtls
log-file=$RUN/turnserver.log
simple-log
CONF
turnserver -c "$RUN/turnserver.conf" >/dev/null 2>&1 &
PIDS+=($!)

PANEL_PASSWORD="$(secret)"
PANEL_HASH="$(printf '%s' "$PANEL_PASSWORD" | node "$ROOT/room-service/index.js" hash-password)"
cat >"$RUN/room-service.json" <<CONF
{
  "host": "127.0.0.1",
  "publicUrl": "$URL",
  "trustedProxies": ["127.0.0.1"],
  "iceServers": [{ "urls": "stun:127.0.0.1:$TURN_PORT" }],
  "turn": { "urls": ["turn:127.0.0.1:$TURN_PORT?transport=udp"], "secret": "$TURN_SECRET" },
  "redis": { "url": "redis://:$REDIS_PASSWORD@127.0.0.1:$REDIS_PORT" },
  "admin": { "passwordHash": "$PANEL_HASH" }
}
CONF
chmod 600 "$RUN/room-service.json"
UPSTREAMS=""
for n in 1 2; do
  p="$(free_port tcp 0)"
  ROOM_SERVICE_CONFIG="$RUN/room-service.json" ROOM_SERVICE_INSTANCE="serve-$n" \
    node "$ROOT/room-service/index.js" --port "$p" >"$RUN/instance-$n.log" 2>&1 &
  PIDS+=($!)
  wait_port "$p" "instance-$n" "${PIDS[-1]}"
  UPSTREAMS+="    server 127.0.0.1:$p max_fails=0;"$'\n'
done

mkdir -p "$RUN/nginx"
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user root;"
cat >"$RUN/nginx.conf" <<CONF
$USER_LINE
daemon off;
worker_processes 1;
pid $RUN/nginx.pid;
error_log $RUN/nginx-error.log warn;
events { worker_connections 4096; }
http {
  client_body_temp_path $RUN/nginx;
  proxy_temp_path $RUN/nginx;
  fastcgi_temp_path $RUN/nginx;
  uwsgi_temp_path $RUN/nginx;
  scgi_temp_path $RUN/nginx;
  include $ROOT/deploy/nginx/room-service-common.conf;
  upstream room_service {
$UPSTREAMS  }
  access_log $RUN/nginx-access.log room_service;
  server {
    listen 127.0.0.1:$HTTPS_PORT ssl;
    ssl_certificate $RUN/server.pem;
    ssl_certificate_key $RUN/server.key;
    include $ROOT/deploy/nginx/room-service-locations.conf;
  }
}
CONF
nginx -p "$RUN" -c "$RUN/nginx.conf" -e "$RUN/nginx-error.log" >"$RUN/nginx.log" 2>&1 &
PIDS+=($!)
wait_port "$HTTPS_PORT" nginx "${PIDS[-1]}"

echo "serve: rooms panel $URL/admin (password $PANEL_PASSWORD)"
echo "serve: logs in $RUN (instance-1.log, instance-2.log, nginx-access.log, turnserver.log)"
echo "serve: a sender: SSL_CERT_FILE=$RUN/ca.pem $ROOT/build/src/app/vazezizidar --server $URL --site $URL"
echo "serve: running; Ctrl+C stops everything"
wait -n "${PIDS[@]}" || true
echo "serve: a process of the stack ended; stopping" >&2
exit 1
