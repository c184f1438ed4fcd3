#!/usr/bin/env bash
# What the shared store adds to a request: the same chat conversations through
# kevo-proxy with its in-process state and then with sharedStore on a local
# redis-server, p50 and p99 of the whole request seen by a keep-alive client
# (the mock upstream answers at once). Each conversation's body is sent again and
# again, so every request reads and writes its ledger record and memory.
#   bash bench/proxy/shared_store.sh BUILD_DIR
# Needs python3 and redis-server. Everything listens on 127.0.0.1 only.
# REQUESTS per conversation size (default 2000). GAP_MS (default 0) between one reply
# and the next request, as an agent's model call leaves: the store's writes that
# follow a request then overlap its next one less. LIMIT_MS: sharedStoreTimeoutMs
# (default 5, the program's default).
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
REQUESTS=${REQUESTS:-2000}
GAP_MS=${GAP_MS:-0}
LIMIT_MS=${LIMIT_MS:-5}
for tool in python3 redis-server; do
  command -v "$tool" >/dev/null || { echo "shared_store.sh: $tool is not installed; skipped" >&2; exit 0; }
done

source "$HERE/common.sh"

start_mock
wait_port "$MOCK_PORT"
REDIS_PORT=$(port)
mkdir -p "$WORK/redis"
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$WORK/redis" --logfile "$WORK/redis/log" &
PIDS+=($!)
wait_port "$REDIS_PORT"

# Prints "p50 p99" in milliseconds for ROUNDS rounds of tool calls in the body.
measure() {  # port rounds
  python3 - "$1" "$2" "$REQUESTS" "$GAP_MS" <<'PY'
import http.client, json, sys, time
port, rounds, n, gap = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]) / 1000
msgs = [{"role": "system", "content": "s" * 4000}, {"role": "user", "content": "task"}]
for r in range(rounds):
    cid = f"c{r}"
    msgs.append({"role": "assistant", "content": "", "tool_calls": [{"id": cid, "type": "function",
                 "function": {"name": "lookup", "arguments": json.dumps({"n": r})}}]})
    msgs.append({"role": "tool", "tool_call_id": cid, "content": chr(97 + r % 26) * 8000})
    msgs.append({"role": "user", "content": "next"})
body = json.dumps({"model": "m", "messages": msgs}).encode()
conn = http.client.HTTPConnection("127.0.0.1", port)
times = []
for i in range(n + n // 10):
    t = time.perf_counter()
    conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    conn.getresponse().read()
    if i >= n // 10:  # the first tenth warms up
        times.append(time.perf_counter() - t)
    if gap:
        time.sleep(gap)
times.sort()
print(f"{times[len(times) // 2] * 1000:.3f} {times[int(len(times) * 0.99)] * 1000:.3f}")
PY
}

UPSTREAMS='"upstreams":{"default":"http://127.0.0.1:'"$MOCK_PORT"'"}'
declare -A RESULT
for mode in in-process shared; do
  extra=""
  [[ $mode == shared ]] && extra='"sharedStore":"redis://127.0.0.1:'"$REDIS_PORT"'/0","sharedStoreTimeoutMs":'"$LIMIT_MS"','
  start_kevo "$extra$UPSTREAMS"
  wait_port "$KEVO_PORT"
  for rounds in 1 12; do
    RESULT[$mode-$rounds]=$(measure "$KEVO_PORT" "$rounds")
  done
  # Requests that found the store late (over its time limit) used in-process state.
  [[ $mode == shared ]] && FALLBACKS=$(python3 -c 'import sys, urllib.request
t = urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1]).read().decode()
print(sum(int(float(l.split()[-1])) for l in t.splitlines() if l.startswith("kevo_shared_store_fallbacks_total")))' "$KEVO_PORT")
  kill "$KEVO_PID"
  wait "$KEVO_PID" 2>/dev/null || true
done

echo "| body | in-process p50 / p99 ms | shared store p50 / p99 ms | added p50 / p99 ms |"
echo "|---|---:|---:|---:|"
for rounds in 1 12; do
  read -r a50 a99 <<<"${RESULT[in-process-$rounds]}"
  read -r b50 b99 <<<"${RESULT[shared-$rounds]}"
  size=$((4000 + rounds * 8100))
  printf '| ~%d KB, %d tool rounds | %s / %s | %s / %s | %.3f / %.3f |\n' $((size / 1024)) "$rounds" \
    "$a50" "$a99" "$b50" "$b99" "$(awk -v a="$b50" -v b="$a50" 'BEGIN {print a - b}')" \
    "$(awk -v a="$b99" -v b="$a99" 'BEGIN {print a - b}')"
done
echo
echo "requests that fell back to the in-process state (store over its time limit): ${FALLBACKS:-?}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
