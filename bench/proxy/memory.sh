#!/usr/bin/env bash
# Memory through the proxy, beside nginx (bench/proxy/nginx.conf) in the same
# run against the same mock upstream: peak RSS for one large request body
# (one that no stage rewrites, a chat body of large tool outputs on the rewrite
# path, and a chat body of short messages, too dense to rewrite within 2.5 times
# its size), and RSS after rounds of concurrent streams.
#   bash bench/proxy/memory.sh BUILD_DIR
# KINDS picks the requests (default: plain chunked chat dense one_user one_tool;
# the last two are chat bodies of one huge message, forwarded as received).
# BODY_MB (default 100), ROUNDS (default 3) and STREAMS (default 1000) may be
# set in the environment; KEVO_BIN picks another kevo-proxy binary (a before/after
# comparison). Needs nginx, curl and python3; loopback only.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
BODY_MB=${BODY_MB:-100}
ROUNDS=${ROUNDS:-3}
STREAMS=${STREAMS:-1000}
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "memory.sh: $tool is not installed; skipped" >&2; exit 0; }
done

source "$HERE/common.sh"
ulimit -n "$(ulimit -Hn)"
start_mock

NGINX_PORT=$(port)
mkdir -p "$WORK/nginx"
chmod 777 "$WORK/nginx"
sed -e "s#@PREFIX@#$WORK/nginx#g" -e "s#@PORT@#$NGINX_PORT#g" -e "s#@UPSTREAM_PORT@#$MOCK_PORT#g" -e "s#@SSE_PORT@#$MOCK_PORT#g" \
  -e "s#worker_connections 1024#worker_connections 8192#" \
  "$HERE/nginx.conf" >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr" &
PIDS+=($!)

start_kevo '"upstreams":{"default":"http://127.0.0.1:'"$MOCK_PORT"'"}'

wait_port "$MOCK_PORT"
wait_port "$NGINX_PORT"
wait_port "$KEVO_PORT"
NGINX_WORKERS=$(pgrep -d, -P "$(cat "$WORK/nginx/nginx.pid")")
sleep 0.5

# Peak RSS (VmHWM, reset through clear_refs) summed over pids, in KB.
reset_peak() { local q; for q in ${1//,/ }; do echo 5 >"/proc/$q/clear_refs"; done; }
peak_kb() {
  local s=0 q
  for q in ${1//,/ }; do s=$((s + $(awk '/^VmHWM:/ {print $2}' "/proc/$q/status"))); done
  echo "$s"
}
rss_kb() { ps -o rss= -p "$1" | awk '{s += $1} END {print s}'; }

# The bodies: plain bytes, and two chat conversations of about the same size.
head -c $((BODY_MB << 20)) /dev/zero | tr '\0' x >"$WORK/plain.bin"
python3 - "$WORK/chat.json" "$BODY_MB" <<'PY'
import json, sys
path, mb = sys.argv[1], int(sys.argv[2])
text = ("line of tool output with a path /src/a/b.c:12 and some words\n" * 800)
msgs, size, i = [{"role": "system", "content": "You are a coding agent."}], 0, 0
while size < (mb << 20):
    cid = f"call_{i}"
    msgs.append({"role": "assistant", "content": "", "tool_calls": [{"id": cid, "type": "function",
                 "function": {"name": "bash", "arguments": json.dumps({"command": f"cat f{i}.txt"})}}]})
    msgs.append({"role": "tool", "tool_call_id": cid, "content": f"{i}\n" + text})
    size += len(text) + 200
    i += 1
msgs.append({"role": "user", "content": "go on"})
with open(path, "w") as f:
    json.dump({"model": "m", "messages": msgs}, f)
PY
python3 - "$WORK/dense.json" "$BODY_MB" <<'PY'
import json, sys
path, mb = sys.argv[1], int(sys.argv[2])
msgs, size, i = [{"role": "system", "content": "You are a coding agent."}], 0, 0
while size < (mb << 20):
    m = {"role": "user" if i % 2 else "assistant", "content": f"step {i}: done, the next one starts now with a few more words"}
    msgs.append(m)
    size += len(json.dumps(m)) + 2
    i += 1
with open(path, "w") as f:
    json.dump({"model": "m", "messages": msgs}, f)
PY

# One huge message: a user turn, and a tool output, each of BODY_MB MB of text with
# escapes (line feeds, quotes). Both carry their prompt_cache_key, so no stage changes
# them: they are forwarded as received.
python3 - "$WORK" "$BODY_MB" <<'PY'
import json, sys
work, mb = sys.argv[1], int(sys.argv[2])
line = 'src/a/b.c:12: warning: unused variable "x" in\tthe loop; path /src/a/b.c and some words\n'
text = line * ((mb << 20) // len(line) + 1)
system = {"role": "system", "content": "You are a coding agent."}
call = {"role": "assistant", "content": "", "tool_calls": [{"id": "call_1", "type": "function",
        "function": {"name": "bash", "arguments": json.dumps({"command": "cat big.log"})}}]}
bodies = {
    "one_user.json": [system, {"role": "user", "content": text}],
    "one_tool.json": [system, {"role": "user", "content": "read the log"}, call,
                      {"role": "tool", "tool_call_id": "call_1", "content": text}],
}
for name, msgs in bodies.items():
    with open(f"{work}/{name}", "w") as f:
        json.dump({"model": "m", "prompt_cache_key": "k1", "messages": msgs}, f)
PY

echo "## Memory (peak RSS through one request; RSS across rounds of streams)"
echo
echo "kevo-proxy idle RSS $(rss_kb "$KEVO_PID") KB; nginx workers idle RSS $(peak_kb "$NGINX_WORKERS") KB"
echo
echo "| request | body | kevo-proxy peak RSS | nginx peak RSS (workers) |"
echo "|---|---:|---:|---:|"
for kind in ${KINDS:-plain chunked chat dense one_user one_tool}; do
  framing=()
  case $kind in
    plain) file=$WORK/plain.bin; path=/v1/fixed/16 ;;
    chunked) file=$WORK/plain.bin; path="/v1/fixed/16 (chunked)"; framing=(-H 'Transfer-Encoding: chunked') ;;
    chat) file=$WORK/chat.json; path=/v1/chat/completions ;;
    dense) file=$WORK/dense.json; path="/v1/chat/completions (short messages)" ;;
    one_user) file=$WORK/one_user.json; path="/v1/chat/completions (one user message)" ;;
    one_tool) file=$WORK/one_tool.json; path="/v1/chat/completions (one tool output)" ;;
  esac
  size=$(stat -c %s "$file")
  row="| POST $path | $((size >> 20)) MB"
  for target in kevo nginx; do
    if [ $target = kevo ]; then tport=$KEVO_PORT; pids=$KEVO_PID; else tport=$NGINX_PORT; pids=$NGINX_WORKERS; fi
    reset_peak "$pids"
    code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' -H 'Content-Type: application/json' "${framing[@]}" \
      --data-binary @"$file" "http://127.0.0.1:$tport${path%% *}")
    row="$row | $(( $(peak_kb "$pids") / 1024 )) MB ($code)"
  done
  echo "$row |"
done
echo
echo "Rounds of $STREAMS concurrent streamed chat replies (5 chunks, 20 ms apart):"
echo
echo '```'
echo "kevo-proxy:"
python3 "$HERE/streams.py" "$KEVO_PORT" "$ROUNDS" "$STREAMS" "$KEVO_PID"
echo "nginx (workers):"
python3 "$HERE/streams.py" "$NGINX_PORT" "$ROUNDS" "$STREAMS" "$NGINX_WORKERS"
echo '```'
