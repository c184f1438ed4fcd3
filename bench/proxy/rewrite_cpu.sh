#!/usr/bin/env bash
# The rewrite path beside nginx, in one run: one agent session starting at about
# BYTES (default 1 MB) posted request after request through kevo-proxy on its
# defaults (masking, digests, archive, the conversation ledger; the chat stage
# runs) and through nginx (one worker, plain reverse proxy), both in front of
# tools/mock-upstream. Steady state: the session as an agent sends it, each body
# the last one and a round more (it grows by about 7 KB a request); first sight:
# the same bodies with every tool output made new, so no text was seen before;
# window: a window of constant size whose oldest round goes as each new one
# comes, so its opening changes and every request is a conversation the ledger
# has not seen. Prints each proxy's own CPU per request (utime+stime from /proc
# over the measured requests) and the minor page faults it took per request.
#   bash bench/proxy/rewrite_cpu.sh BUILD_DIR
# Needs nginx and python3, and BUILD_DIR/transform_bench. COUNT (default 150)
# requests, WARMUP (default 20) of them before the measurement.
# MODES (default "steady fresh window") picks the rows. SESSION_BENCH: the
# transform_bench that writes the sessions (default BUILD_DIR's), so that two
# builds can be given the same bodies.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
BYTES=${BYTES:-1048576}
COUNT=${COUNT:-150}
WARMUP=${WARMUP:-20}
for tool in nginx python3; do
  command -v "$tool" >/dev/null || { echo "rewrite_cpu.sh: $tool is not installed; skipped" >&2; exit 0; }
done
source "$HERE/common.sh"
start_mock

mkdir -p "$WORK/session" "$WORK/window"
"${SESSION_BENCH:-$BUILD/transform_bench}" "--write-session=$BYTES:$COUNT:$WORK/session"
"${SESSION_BENCH:-$BUILD/transform_bench}" "--write-session=$BYTES:$COUNT:$WORK/window:slide"

NGINX_PORT=$(port)
mkdir -p "$WORK/nginx"
chmod 777 "$WORK/nginx"
sed -e "s#@PREFIX@#$WORK/nginx#g" -e "s#@PORT@#$NGINX_PORT#g" -e "s#@UPSTREAM_PORT@#$MOCK_PORT#g" \
  -e "s#@SSE_PORT@#$MOCK_PORT#g" "$HERE/nginx.conf" >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr" &
PIDS+=($!)

start_proxy() {
  start_kevo '"upstreams":{"default":"http://127.0.0.1:'"$MOCK_PORT"'"}'
  wait_port "$KEVO_PORT"
}

wait_port "$MOCK_PORT"
wait_port "$NGINX_PORT"
NGINX_PIDS=$(pgrep -d, -P "$(cat "$WORK/nginx/nginx.pid")" || true)
NGINX_PIDS="$(cat "$WORK/nginx/nginx.pid")${NGINX_PIDS:+,$NGINX_PIDS}"

first=$(stat -c %s "$WORK/session/0000.json")
last=$(stat -c %s "$WORK/session/$(printf %04d $((COUNT - 1))).json")
echo "## Rewrite path beside nginx ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)); $COUNT requests, $WARMUP not measured; session bodies $((first / 1024))-$((last / 1024)) KB, window $((first / 1024)) KB"
echo
echo "| mode | target | CPU µs/req | wall ms/req | 200 replies | page faults/req |"
echo "|---|---|---:|---:|---:|---:|"
for mode in ${MODES:-steady fresh window}; do
  start_proxy  # a fresh process for each mode: nothing remembered from the other
  for target in nginx kevo-proxy; do
    case $target in
      nginx) p=$NGINX_PORT pids=$NGINX_PIDS ;;
      kevo-proxy) p=$KEVO_PORT pids=$KEVO_PID ;;
    esac
    case $mode in
      window) r=$(python3 "$HERE/rewrite_cpu.py" "$p" "$pids" "$WORK/window" steady "$WARMUP") ;;
      *) r=$(python3 "$HERE/rewrite_cpu.py" "$p" "$pids" "$WORK/session" "$mode" "$WARMUP") ;;
    esac
    cpu=$(sed 's/.*cpu_us_per_req=\([0-9]*\).*/\1/' <<<"$r")
    wall=$(sed 's/.*wall_ms_per_req=\([0-9.]*\).*/\1/' <<<"$r")
    ok=$(sed 's/.*status_ok=\([0-9]*\).*/\1/' <<<"$r")
    flt=$(sed 's/.*faults_per_req=\([0-9.]*\).*/\1/' <<<"$r")
    echo "| $mode | $target | $cpu | $wall | $ok | $flt |"
  done
  kill "$KEVO_PID" 2>/dev/null || true
done
