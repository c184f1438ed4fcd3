#!/usr/bin/env bash
# Pass-through side by side, in one run, against the same mock upstream:
# direct, through nginx (bench/proxy/nginx.conf) and through kevo-proxy.
#   bash bench/proxy/compare.sh BUILD_DIR
# Needs wrk, nginx, curl and python3. Everything listens on 127.0.0.1 only.
# DURATION (seconds per wrk run, default 8) and REPLY (reply bytes, default
# 1024) may be set in the environment.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
DURATION=${DURATION:-8}
REPLY=${REPLY:-1024}
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed; skipped" >&2; exit 0; }
done

source "$HERE/common.sh"
rss_kb() { ps -o rss= -p "$@" | awk '{s += $1} END {print s}'; }

start_mock

# nginx as a plain reverse proxy.
NGINX_PORT=$(port)
mkdir -p "$WORK/nginx"
chmod 777 "$WORK/nginx"
sed -e "s#@PREFIX@#$WORK/nginx#g" -e "s#@PORT@#$NGINX_PORT#g" -e "s#@UPSTREAM_PORT@#$MOCK_PORT#g" \
  "$HERE/nginx.conf" >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr" &
PIDS+=($!)

# kevo-proxy, installed in a directory of its own with its config.json.
KEVO_PORT=$(port)
mkdir -p "$WORK/kevo"
cp "$BUILD/kevo-proxy" "$WORK/kevo/"
printf '{"host":"127.0.0.1","port":%s,"upstreams":{"default":"http://127.0.0.1:%s"}}' \
  "$KEVO_PORT" "$MOCK_PORT" >"$WORK/kevo/config.json"
(cd "$WORK/kevo" && exec ./kevo-proxy --headless 2>/dev/null) &
KEVO_PID=$!
PIDS+=($KEVO_PID)

wait_port "$MOCK_PORT"
wait_port "$NGINX_PORT"
wait_port "$KEVO_PORT"
NGINX_PIDS=$(pgrep -d, -P "$(cat "$WORK/nginx/nginx.pid")" || true)
NGINX_PIDS="$(cat "$WORK/nginx/nginx.pid")${NGINX_PIDS:+,$NGINX_PIDS}"
sleep 0.5

echo "## Proxy pass-through ($(nproc) cores, wrk -t2 -c16 -d${DURATION}s, reply ${REPLY} bytes)"
echo
echo "idle RSS: kevo-proxy $(rss_kb "$KEVO_PID") KB, nginx (master + workers) $(rss_kb "$NGINX_PIDS") KB"
echo
echo "| target | POST body | req/s | p50 ms | p99 ms | errors |"
echo "|---|---:|---:|---:|---:|---:|"
SAMPLERS=()
for body in 2048 204800; do
  for target in direct nginx kevo-proxy; do
    case $target in
      direct) p=$MOCK_PORT ;;
      nginx) p=$NGINX_PORT ;;
      kevo-proxy) p=$KEVO_PORT ;;
    esac
    url="http://127.0.0.1:$p/v1/fixed/$REPLY"
    if [ "$target" = kevo-proxy ] && [ "$body" = 204800 ]; then
      (sleep $((DURATION / 2)); rss_kb "$KEVO_PID" >"$WORK/kevo.rss") &
      SAMPLERS+=($!)
    fi
    if [ "$target" = nginx ] && [ "$body" = 204800 ]; then
      (sleep $((DURATION / 2)); rss_kb "$NGINX_PIDS" >"$WORK/nginx.rss") &
      SAMPLERS+=($!)
    fi
    line=$(wrk -t2 -c16 -d"${DURATION}s" -s "$HERE/post.lua" "$url" -- "$body" | grep '^RESULT')
    rps=$(sed 's/.*rps=\([0-9]*\).*/\1/' <<<"$line")
    p50=$(sed 's/.*p50_us=\([0-9]*\).*/\1/' <<<"$line")
    p99=$(sed 's/.*p99_us=\([0-9]*\).*/\1/' <<<"$line")
    errs=$(sed 's/.*errors=\([0-9]*\).*/\1/' <<<"$line")
    printf '| %s | %s | %s | %.2f | %.2f | %s |\n' "$target" "$((body / 1024)) KB" "$rps" \
      "$(echo "$p50 / 1000" | bc -l)" "$(echo "$p99 / 1000" | bc -l)" "$errs"
  done
done
wait "${SAMPLERS[@]}"
echo
echo "RSS under load (200 KB bodies): kevo-proxy $(cat "$WORK/kevo.rss") KB, nginx $(cat "$WORK/nginx.rss") KB"
echo
echo "SSE stream of 50 chunks, 20 ms apart (median of 5; seconds):"
echo
echo "| target | TTFB | total |"
echo "|---|---:|---:|"
for target in direct nginx kevo-proxy; do
  case $target in
    direct) p=$MOCK_PORT ;;
    nginx) p=$NGINX_PORT ;;
    kevo-proxy) p=$KEVO_PORT ;;
  esac
  for _ in 1 2 3 4 5; do
    curl -s -N -o /dev/null -w '%{time_starttransfer} %{time_total}\n' -H 'Content-Type: application/json' \
      -d '{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}' \
      "http://127.0.0.1:$p/v1/chat/completions?chunks=50&chunk_delay_ms=20"
  done | sort -n | sed -n 3p | awk -v t="$target" '{printf "| %s | %.4f | %.4f |\n", t, $1, $2}'
done
echo
echo "idle RSS after the run: kevo-proxy $(rss_kb "$KEVO_PID") KB"
