#!/usr/bin/env bash
# Slow request bodies through the proxy, beside nginx (bench/proxy/nginx.conf)
# against the same mock upstream: N connections (default 2,000) each send a
# request head and then one body byte every 2 s; after HOLD seconds (default
# 20) the line gives the bodies still held, those answered or closed, and the
# server's descriptors and RSS. Two requests: a body no stage reads
# (POST /v1/files, 1 MiB declared: the proxy streams it upstream) and a chat
# body (100 KB declared: read whole). The proxy runs twice: with
# maxPendingBodies above N (held like nginx) and with the default cap (1024).
# STALL=1 also times how long each server keeps a body that stops after its
# first byte (about 60 s each).
#   bash bench/proxy/slow_bodies.sh BUILD_DIR
# KEVO_BIN picks another kevo-proxy binary. Needs nginx and python3; loopback only.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
N=${N:-2000}
HOLD=${HOLD:-20}
for tool in nginx python3; do
  command -v "$tool" >/dev/null || { echo "slow_bodies.sh: $tool is not installed; skipped" >&2; exit 0; }
done

source "$HERE/common.sh"
ulimit -n "$(ulimit -Hn)"
start_mock

NGINX_PORT=$(port)
mkdir -p "$WORK/nginx"
chmod 777 "$WORK/nginx"
sed -e "s#@PREFIX@#$WORK/nginx#g" -e "s#@PORT@#$NGINX_PORT#g" -e "s#@UPSTREAM_PORT@#$MOCK_PORT#g" -e "s#@SSE_PORT@#$MOCK_PORT#g" \
  -e "s#worker_connections 1024#worker_connections 16384#" \
  "$HERE/nginx.conf" >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr" &
PIDS+=($!)
wait_port "$MOCK_PORT"
wait_port "$NGINX_PORT"
NGINX_PIDS=$(cat "$WORK/nginx/nginx.pid"),$(pgrep -d, -P "$(cat "$WORK/nginx/nginx.pid")")

run() { # name port pids
  local target length
  for req in "/v1/files 1048576" "/v1/chat/completions 100000"; do
    read -r target length <<<"$req"
    sleep 3  # the previous round's connections are gone
    echo "| $1 | POST $target ($length B) | $(python3 "$HERE/slow_bodies.py" "$2" "$N" "$3" "$target" "$length" 2 "$HOLD") |"
  done
}

# Seconds until the server closes a body that stopped after its first byte.
stall_time() { # port
  python3 - "$1" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /v1/files HTTP/1.1\r\nHost: bench\r\nContent-Length: 1000\r\n\r\n{")
t = time.monotonic()
s.settimeout(200)
data = b""
try:
    while chunk := s.recv(4096):
        data += chunk
except OSError:
    pass
status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "no reply"
print(f"closed after {time.monotonic() - t:.1f} s ({status})")
PY
}

echo "## $N slow bodies (one byte every 2 s), after ${HOLD} s"
echo
echo "| server | request | held |"
echo "|---|---|---|"
nginx_rss=0
for q in ${NGINX_PIDS//,/ }; do nginx_rss=$((nginx_rss + $(awk '/^VmRSS:/ {print $2}' "/proc/$q/status"))); done
echo "| nginx idle (master and worker) | | server: $((nginx_rss / 1024)) MB RSS |"
run "nginx $(nginx -v 2>&1 | sed 's#.*/##')" "$NGINX_PORT" "$NGINX_PIDS"
for cap in $((N * 2)) default; do
  extra=""
  [ "$cap" = default ] || extra=',"maxPendingBodies":'$cap
  start_kevo '"upstreams":{"default":"http://127.0.0.1:'"$MOCK_PORT"'"}'"$extra"
  wait_port "$KEVO_PORT"
  sleep 0.5
  echo "| kevo-proxy idle | | server: $(ls "/proc/$KEVO_PID/fd" | wc -l) descriptors, $(($(awk '/^VmRSS:/ {print $2}' "/proc/$KEVO_PID/status") / 1024)) MB RSS |"
  run "kevo-proxy (maxPendingBodies $cap)" "$KEVO_PORT" "$KEVO_PID"
  [ "$cap" = default ] || { kill "$KEVO_PID"; wait "$KEVO_PID" 2>/dev/null || true; }
done

if [ "${STALL:-0}" = 1 ]; then
  echo
  stall_time "$NGINX_PORT" >"$WORK/stall.nginx" &
  stalled=$!
  stall_time "$KEVO_PORT" >"$WORK/stall.kevo"
  wait "$stalled" || true
  echo "A body that stops after its first byte: nginx $(cat "$WORK/stall.nginx"); kevo-proxy $(cat "$WORK/stall.kevo")"
fi
