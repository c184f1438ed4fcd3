#!/usr/bin/env bash
# Resident size over millions of pass-through requests: ROUNDS rounds, each
# wrk -t2 -c16 with 2 KB POSTs for SMALL_S seconds and 200 KB POSTs for
# LARGE_S seconds through kevo-proxy (upstream bypassed) to nginx answering
# 1 KB from memory; prints RSS and the peak after each round.
#   bash bench/proxy/soak.sh BUILD_DIR
# Needs wrk and nginx. Everything listens on 127.0.0.1 only.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-5}
SMALL_S=${SMALL_S:-20}
LARGE_S=${LARGE_S:-10}
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool is not installed; skipped" >&2; exit 0; }
done
source "$HERE/common.sh"

start_fast_upstream 1024

start_kevo '"upstreams":{"default":"http://127.0.0.1:'"$FAST_PORT"'"},"bypassedUps":["default"]'
wait_port "$FAST_PORT"
wait_port "$KEVO_PORT"
sleep 0.5

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$KEVO_PID/status"; }
echo "idle RSS $(status VmRSS) KB"
total=0
for round in $(seq 1 "$ROUNDS"); do
  for spec in "2048 $SMALL_S" "204800 $LARGE_S"; do
    read -r body secs <<<"$spec"
    line=$(wrk -t2 -c16 -d"${secs}s" -s "$HERE/post.lua" "http://127.0.0.1:$KEVO_PORT/v1/fixed/1024" -- "$body" | grep '^RESULT')
    total=$((total + $(sed 's/.*requests=\([0-9]*\).*/\1/' <<<"$line")))
  done
  sleep 0.5
  echo "round $round: $total requests, RSS $(status VmRSS) KB, peak $(status VmHWM) KB"
done
