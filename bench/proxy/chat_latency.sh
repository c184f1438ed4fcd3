#!/usr/bin/env bash
# Added latency of the chat stage through the whole proxy, in one run: the same
# generated conversations posted to an upstream that is transformed and to one
# that is bypassed (both the same mock), median time over several requests.
#   bash bench/proxy/chat_latency.sh BUILD_DIR
# Needs curl and python3. Everything listens on 127.0.0.1 only. RUNS (default 15).
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
RUNS=${RUNS:-15}
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "chat_latency.sh: $tool is not installed; skipped" >&2; exit 0; }
done

source "$HERE/common.sh"

for size in 102400 1048576 5242880; do
  "$BUILD/transform_bench" "--write-conversation=$size:$WORK/body-$size.json"
done

start_mock

start_kevo '"upstreams":{"default":"http://127.0.0.1:'"$MOCK_PORT"'","raw":"http://127.0.0.1:'"$MOCK_PORT"'"},"bypassedUps":["raw"]'
wait_port "$MOCK_PORT"
wait_port "$KEVO_PORT"

median_ms() {  # url body
  for _ in $(seq 1 "$RUNS"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' \
      --data-binary "@$2" "$1"
  done | sort -n | awk '{a[NR] = $1} END {printf "%.2f", a[int((NR + 1) / 2)] * 1000}'
}

echo "| body | bypassed ms | transformed ms | added ms | forwarded bytes |"
echo "|---|---:|---:|---:|---:|"
for size in 102400 1048576 5242880; do
  body="$WORK/body-$size.json"
  raw=$(median_ms "http://127.0.0.1:$KEVO_PORT/raw/v1/chat/completions" "$body")
  cooked=$(median_ms "http://127.0.0.1:$KEVO_PORT/v1/chat/completions" "$body")
  fwd=$(curl -s -H 'X-Mock-Echo: 1' --data-binary "@$body" \
    "http://127.0.0.1:$KEVO_PORT/v1/chat/completions" | python3 -c 'import json,sys; print(json.load(sys.stdin)["body_len"])')
  added=$(awk -v a="$cooked" -v b="$raw" 'BEGIN {printf "%.2f", a - b}')
  echo "| $(( $(stat -c %s "$body") / 1024 )) KB | $raw | $cooked | $added | $fwd |"
done
