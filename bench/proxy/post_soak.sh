#!/usr/bin/env bash
# Memory on the rewrite path under load: CONNS concurrent chat POSTs of 0.3-1 MB
# (agent sessions of tool outputs, BODIES distinct conversations picked at random)
# for MINUTES minutes through kevo-proxy to the mock upstream. Prints RSS every
# SAMPLE_S seconds, then after IDLE_S seconds without requests; with gdb present,
# also what the process holds by part, read once under load and once idle: the
# memos, the conversation ledger, and the allocator's heaps (in use and free).
#   bash bench/proxy/post_soak.sh BUILD_DIR
# MINUTES (default 8), CONNS (200), BODIES (40), SAMPLE_S (30), IDLE_S (30);
# KEVO_BIN picks another kevo-proxy binary (a before/after comparison); KEVO_ENV
# adds environment settings to its start ("MALLOC_ARENA_MAX=2", say). Needs wrk
# and python3; loopback only.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
MINUTES=${MINUTES:-8}
CONNS=${CONNS:-200}
BODIES=${BODIES:-40}
SAMPLE_S=${SAMPLE_S:-30}
IDLE_S=${IDLE_S:-30}
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "post_soak.sh: $tool is not installed; skipped" >&2; exit 0; }
done
source "$HERE/common.sh"
ulimit -n "$(ulimit -Hn)"

start_mock
# As start_kevo (common.sh), with KEVO_ENV in the environment of the process.
KEVO_PORT=$(port)
mkdir -p "$WORK/kevo"
cp "${KEVO_BIN:-$BUILD/kevo-proxy}" "$WORK/kevo/kevo-proxy"
printf '{"host":"127.0.0.1","port":%s,"upstreams":{"default":"http://127.0.0.1:%s"}}' \
  "$KEVO_PORT" "$MOCK_PORT" >"$WORK/kevo/config.json"
# shellcheck disable=SC2086
(cd "$WORK/kevo" && exec env ${KEVO_ENV:-} ./kevo-proxy --headless >/dev/null 2>&1) &
KEVO_PID=$!
PIDS+=($KEVO_PID)
wait_port "$MOCK_PORT"
wait_port "$KEVO_PORT"
sleep 0.5
PID=$KEVO_PID

python3 - "$WORK/bodies" "$BODIES" <<'PY'
import json, os, random, sys
out, count = sys.argv[1], int(sys.argv[2])
os.makedirs(out)
rng = random.Random(7)
lines = ["src/a/b.c:{n}: warning: unused variable \"x{n}\" [-Wunused-variable]",
         "    printf(\"%d items, %s\\n\", n{n}, name);",
         "line of tool output with a path /src/a/b{n}.c:12 and some words",
         "drwxr-xr-x  2 user user  4096 Jan  3 10:{n:02d} build{n}"]
for c in range(count):
    target = rng.randint(300_000, 1_000_000)
    msgs = [{"role": "system", "content": "You are a coding agent."},
            {"role": "user", "content": f"task {c}: fix the build"}]
    size, i = 200, 0
    while size < target:
        cid = f"call_{c}_{i}"
        out_len = rng.randint(2_000, 20_000)
        text, k = [], 0
        while sum(len(t) + 1 for t in text) < out_len:
            text.append(lines[k % 4].format(n=(c * 131 + i * 17 + k) % 100))
            k += 1
        msgs.append({"role": "assistant", "content": "", "tool_calls": [{"id": cid, "type": "function",
                     "function": {"name": "bash", "arguments": json.dumps({"command": f"make -C d{c}/{i}"})}}]})
        msgs.append({"role": "tool", "tool_call_id": cid, "content": "\n".join(text)})
        size += out_len + 220
        i += 1
    msgs.append({"role": "user", "content": "go on"})
    with open(f"{out}/c{c:03d}.json", "w") as f:
        json.dump({"model": "m", "messages": msgs}, f)
PY

status() { awk -v k="$1:" '$1 == k {print int($2 / 1024)}' "/proc/$PID/status"; }

# What the process holds by part, through gdb (skipped without it).
parts() {
  command -v gdb >/dev/null || return 0
  local f="$WORK/malloc.$1.xml"
  gdb -p "$PID" -batch -nx \
    -ex "call ((unsigned long (*)(void)) 'kevo::transform::memoBytes()')()" \
    -ex "call ((unsigned long (*)(void *)) 'kevo::ledger::InProcessLedger::bytes() const')(((void *(*)(void)) 'kevo::ledger::ledger()')())" \
    -ex "set \$f = (void *) fopen(\"$f\", \"w\")" \
    -ex 'call (int) malloc_info(0, $f)' -ex 'call (int) fclose($f)' 2>/dev/null |
    awk '/^\$1 =/ {m = $3} /^\$2 =/ {l = $3} END {printf "memos %d MB, ledger %.1f MB", m / 1048576, l / 1048576}'
  python3 - "$f" <<'PY'
import re, sys
xml = open(sys.argv[1]).read()
heaps = re.findall(r'<heap nr="\d+">(.*?)</heap>', xml, re.S)
def total(block, kind):
    m = re.search(rf'<system type="{kind}" size="(\d+)"', block)
    return int(m.group(1)) if m else 0
def free(block):
    return sum(int(s) for s in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"', block))
top = xml[xml.rfind('</heap>'):]
mmap = re.search(r'<total type="mmap" count="(\d+)" size="(\d+)"', top)
cur = sum(total(h, "current") for h in heaps)
fr = sum(free(h) for h in heaps)
print(f"; heaps: {len(heaps)} arenas, {cur >> 20} MB from the system, {fr >> 20} MB of it free; "
      f"large blocks: {int(mmap.group(1)) if mmap else 0}, {int(mmap.group(2)) >> 20 if mmap else 0} MB")
PY
}

echo "post soak: $CONNS connections, $BODIES conversations of 0.3-1 MB, $MINUTES min; idle RSS $(status VmRSS) MB"
wrk -t2 -c"$CONNS" -d"${MINUTES}m" --timeout 60s -s "$HERE/chat_mix.lua" \
  "http://127.0.0.1:$KEVO_PORT/v1/chat/completions" -- "$WORK"/bodies/*.json >"$WORK/wrk.out" &
WRK=$!
PIDS+=($WRK)
start=$(date +%s)
half=$((MINUTES * 30))
while kill -0 "$WRK" 2>/dev/null; do
  sleep "$SAMPLE_S"
  kill -0 "$WRK" 2>/dev/null || break
  now=$(($(date +%s) - start))
  line="t=${now}s RSS $(status VmRSS) MB"
  if [ -z "${SHOWN:-}" ] && [ "$now" -ge "$half" ]; then
    SHOWN=1
    line="$line ($(parts load))"
  fi
  echo "$line"
done
wait "$WRK" || true
grep '^RESULT' "$WORK/wrk.out" || cat "$WORK/wrk.out"
echo "peak RSS $(status VmHWM) MB"
sleep "$IDLE_S"
echo "after ${IDLE_S}s idle: RSS $(status VmRSS) MB ($(parts idle))"
