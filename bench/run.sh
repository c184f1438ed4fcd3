#!/usr/bin/env bash
# Every benchmark: each *_bench program found in the build directory, then the
# proxy pass-through comparison (bench/proxy/compare.sh) and the chat stage
# latency through the proxy (bench/proxy/chat_latency.sh), then the savings replay
# (bench/savings/replay.py).
#   bash bench/run.sh BUILD_DIR
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
for b in "$BUILD"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
echo "== proxy pass-through"
bash "$HERE/proxy/compare.sh" "$BUILD"
echo "== chat stage latency through the proxy"
bash "$HERE/proxy/chat_latency.sh" "$BUILD"
echo "== savings replay (prompt tokens, cost with and without prompt caching, facts kept)"
python3 "$HERE/savings/replay.py" --build "$BUILD"
