#!/usr/bin/env bash
# Instructions per pass-through request, counted by callgrind: deterministic
# where CPU time on a shared machine is not, so the A/B of a change to the
# request path. kevo-proxy (upstream bypassed, so that only forwarding runs) in
# front of the fast upstream of compare.sh; WARMUP requests, then COUNT counted.
#   bash bench/proxy/passthrough_ir.sh BUILD_DIR [BODY_BYTES]
# Needs valgrind, nginx and python3. CONNS (default 1) client connections;
# KEVO_BIN another kevo-proxy to count; KEEP=DIR keeps the callgrind output there.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
BODY=${2:-2048}
COUNT=${COUNT:-2000}
WARMUP=${WARMUP:-200}
CONNS=${CONNS:-1}
for tool in valgrind callgrind_control nginx python3; do
  command -v "$tool" >/dev/null || { echo "passthrough_ir.sh: $tool is not installed; skipped" >&2; exit 0; }
done
source "$HERE/common.sh"

start_fast_upstream 1024
wait_port "$FAST_PORT"
KEVO_PORT=$(port)
mkdir -p "$WORK/kevo"
cp "${KEVO_BIN:-$BUILD/kevo-proxy}" "$WORK/kevo/kevo-proxy"
printf '{"host":"127.0.0.1","port":%s,"upstreams":{"default":"http://127.0.0.1:%s"},"bypassedUps":["default"]}' \
  "$KEVO_PORT" "$FAST_PORT" >"$WORK/kevo/config.json"
(cd "$WORK/kevo" && exec valgrind --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="$WORK/callgrind.out" ./kevo-proxy --headless >/dev/null 2>"$WORK/valgrind.err") &
KEVO_PID=$!
PIDS+=($KEVO_PID)
for _ in $(seq 1 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$KEVO_PORT") 2>/dev/null && break
  sleep 0.1
done

python3 "$HERE/fixed_requests.py" "$KEVO_PORT" "$WARMUP" "$BODY" "$CONNS"
callgrind_control -i on "$KEVO_PID" >/dev/null
python3 "$HERE/fixed_requests.py" "$KEVO_PORT" "$COUNT" "$BODY" "$CONNS"
callgrind_control -i off "$KEVO_PID" >/dev/null
kill -TERM "$KEVO_PID"
wait "$KEVO_PID" 2>/dev/null || true
IR=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$WORK/valgrind.err")
echo "body ${BODY} B, ${CONNS} connection(s), ${COUNT} requests: Ir/request $((IR / COUNT))"
if [ -n "${KEEP:-}" ]; then cp "$WORK/callgrind.out" "$KEEP/"; fi
