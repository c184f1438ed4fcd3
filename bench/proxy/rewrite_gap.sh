#!/usr/bin/env bash
# Do large chat rewrites stall the other streams? The largest gap between two
# SSE events of streamed replies through kevo-proxy, first alone, then while
# one client posts 5 MB conversations back to back (each one parsed, pruned
# and written again by the chat stage).
#   bash bench/proxy/rewrite_gap.sh BUILD_DIR
# Needs wrk and python3. Everything listens on 127.0.0.1 only. SSE_RUNS
# (streams one after another, default 40), SIZE (conversation bytes, default
# 5242880), WRITERS (clients posting conversations, default 1).
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
SSE_RUNS=${SSE_RUNS:-40}
SIZE=${SIZE:-5242880}
WRITERS=${WRITERS:-1}
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "rewrite_gap.sh: $tool is not installed; skipped" >&2; exit 0; }
done

source "$HERE/common.sh"
"$BUILD/transform_bench" "--write-conversation=$SIZE:$WORK/body.json" >/dev/null
start_mock

start_kevo '"upstreams":{"default":"http://127.0.0.1:'"$MOCK_PORT"'"}'
wait_port "$MOCK_PORT"
wait_port "$KEVO_PORT"

probe() { python3 "$HERE/sse_probe.py" "$KEVO_PORT" "$SSE_RUNS" 50 2; }

echo "## SSE gaps beside chat rewrites ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $SSE_RUNS streams of 50 events 2 ms apart)"
echo
echo "| run | first data ms | largest gap ms | rewrites |"
echo "|---|---:|---:|---:|"
r=$(probe)
printf '| alone | %s | %s | 0 |\n' "$(sed 's/first_ms=\([0-9.]*\).*/\1/' <<<"$r")" \
  "$(sed 's/.*gap_ms=\([0-9.]*\).*/\1/' <<<"$r")"

wrk -t1 -c"$WRITERS" -d600s -s "$HERE/chat_post.lua" "http://127.0.0.1:$KEVO_PORT/v1/chat/completions" \
  -- "$WORK/body.json" distinct >"$WORK/wrk.out" &
WRK=$!
PIDS+=($WRK)
sleep 1
r=$(probe)
kill -INT "$WRK"
wait "$WRK" 2>/dev/null || true
n=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' "$WORK/wrk.out")
printf '| %s x %s KB rewrites back to back | %s | %s | %s |\n' "$WRITERS" "$((SIZE / 1024))" \
  "$(sed 's/first_ms=\([0-9.]*\).*/\1/' <<<"$r")" "$(sed 's/.*gap_ms=\([0-9.]*\).*/\1/' <<<"$r")" "${n:-?}"
