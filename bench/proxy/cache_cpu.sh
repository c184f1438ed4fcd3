#!/usr/bin/env bash
# The proxy's own CPU per request for a response-cache hit beside a plain
# pass-through of the same chat reply (a bypassed upstream, the same mock):
# user+system ticks of the proxy process from /proc/PID/stat before and after
# one wrk run each, divided by the requests wrk completed. A third run makes
# every request a miss: the chat stage and the upstream, for comparison.
#   bash bench/proxy/cache_cpu.sh BUILD_DIR
# Needs wrk and python3. Everything listens on 127.0.0.1 only.
# DURATION (default 8s), CONNS (default 8), BODY_BYTES of filler text (default 2000).
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
DURATION=${DURATION:-8s}
CONNS=${CONNS:-8}
BODY_BYTES=${BODY_BYTES:-2000}
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "cache_cpu.sh: $tool is not installed; skipped" >&2; exit 0; }
done

source "$HERE/common.sh"
start_mock

start_kevo '"upstreams":{"default":"http://127.0.0.1:'"$MOCK_PORT"'","raw":"http://127.0.0.1:'"$MOCK_PORT"'"},"bypassedUps":["raw"],"responseCache":true'
wait_port "$MOCK_PORT"
wait_port "$KEVO_PORT"

python3 -c "import json,sys; print(json.dumps({'model':'m','messages':[{'role':'system','content':'You are terse.'},{'role':'user','content':'x'*int(sys.argv[1])}]}))" \
  "$BODY_BYTES" >"$WORK/body.json"

ticks() { awk '{print $14 + $15}' "/proc/$KEVO_PID/stat"; }
hz=$(getconf CLK_TCK)

# One wrk run (mode "distinct": other credentials on every request, so every
# one is a cache miss that leads and stores); prints "requests rps p50_us us_cpu_per_request".
measure() {
  local url=$1 mode=${2:-same} before after out
  before=$(ticks)
  out=$(wrk -t1 -c"$CONNS" -d"$DURATION" -s "$HERE/chat_post.lua" "$url" -- "$WORK/body.json" "$mode" | grep RESULT)
  after=$(ticks)
  local req rps p50 err
  req=$(sed 's/.*requests=\([0-9]*\).*/\1/' <<<"$out")
  rps=$(sed 's/.*rps=\([0-9]*\).*/\1/' <<<"$out")
  p50=$(sed 's/.*p50_us=\([0-9]*\).*/\1/' <<<"$out")
  err=$(sed 's/.*errors=\([0-9]*\).*/\1/' <<<"$out")
  [ "$err" = 0 ] || echo "warning: $err errors" >&2
  awk -v t=$((after - before)) -v hz="$hz" -v n="$req" -v rps="$rps" -v p50="$p50" \
    'BEGIN {printf "%d | %d | %d | %.1f", n, rps, p50, t / hz * 1e6 / n}'
}

# Warm both paths: the cache entry is stored by the first request.
curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary "@$WORK/body.json" \
  "http://127.0.0.1:$KEVO_PORT/v1/chat/completions"
curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary "@$WORK/body.json" \
  "http://127.0.0.1:$KEVO_PORT/raw/v1/chat/completions"
hit=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' --data-binary "@$WORK/body.json" \
  "http://127.0.0.1:$KEVO_PORT/v1/chat/completions" | tr -d '\r' | grep -i '^x-kevo-cache:' || true)
[ -n "$hit" ] || { echo "cache_cpu.sh: the warm-up request was not a hit" >&2; exit 1; }
before_up=$(curl -s "http://127.0.0.1:$MOCK_PORT/_mock/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["chat_requests"])')

echo "| path | requests | req/s | p50 us | proxy CPU us/request |"
echo "|---|---:|---:|---:|---:|"
echo "| pass-through (bypassed upstream) | $(measure "http://127.0.0.1:$KEVO_PORT/raw/v1/chat/completions") |"
mid_up=$(curl -s "http://127.0.0.1:$MOCK_PORT/_mock/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["chat_requests"])')
echo "| cache hit | $(measure "http://127.0.0.1:$KEVO_PORT/v1/chat/completions") |"
echo "| cache miss (transformed, forwarded, stored) | $(measure "http://127.0.0.1:$KEVO_PORT/v1/chat/completions" distinct) |"
after_up=$(curl -s "http://127.0.0.1:$MOCK_PORT/_mock/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["chat_requests"])')
echo
echo "upstream chat requests during the pass-through run: $((mid_up - before_up)); during the cache-hit and miss runs: $((after_up - mid_up))"
