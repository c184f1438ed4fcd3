#!/usr/bin/env bash
# Instructions per request on the rewrite path, counted by valgrind's callgrind:
# the same sessions as rewrite_cpu.sh (steady, first sight, window) posted
# through kevo-proxy running under callgrind; after WARMUP requests the counts
# are zeroed, MEASURE requests are counted, and the total is divided by them.
# Unlike CPU time, the count does not move with the load of a shared machine, so
# two builds compare exactly; it does not see cache misses or the kernel's work.
#   bash bench/proxy/rewrite_ir.sh BUILD_DIR
# Needs valgrind (callgrind_control) and python3, and BUILD_DIR/transform_bench.
# BYTES (default 1 MB), WARMUP (default 20), MEASURE (default 20), MODES.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
BYTES=${BYTES:-1048576}
WARMUP=${WARMUP:-20}
MEASURE=${MEASURE:-20}
for tool in valgrind callgrind_control python3; do
  command -v "$tool" >/dev/null || { echo "rewrite_ir.sh: $tool is not installed; skipped" >&2; exit 0; }
done
source "$HERE/common.sh"
start_mock
wait_port "$MOCK_PORT"

COUNT=$((WARMUP + MEASURE))
mkdir -p "$WORK/session" "$WORK/window"
"$BUILD/transform_bench" "--write-session=$BYTES:$COUNT:$WORK/session"
"$BUILD/transform_bench" "--write-session=$BYTES:$COUNT:$WORK/window:slide"

echo "## Rewrite path, instructions per request under callgrind ($BUILD); $MEASURE requests counted after $WARMUP"
echo
echo "| mode | kevo-proxy instructions/req | 200 replies |"
echo "|---|---:|---:|"
for mode in ${MODES:-steady fresh window}; do
  KEVO_PORT=$(port)
  rm -rf "$WORK/kevo"
  mkdir -p "$WORK/kevo"
  cp "$BUILD/kevo-proxy" "$WORK/kevo/kevo-proxy"
  printf '{"host":"127.0.0.1","port":%s,"upstreams":{"default":"http://127.0.0.1:%s"}}' \
    "$KEVO_PORT" "$MOCK_PORT" >"$WORK/kevo/config.json"
  (cd "$WORK/kevo" && exec valgrind --tool=callgrind --callgrind-out-file="$WORK/kevo/cg.out" \
    ./kevo-proxy --headless >/dev/null 2>"$WORK/kevo/valgrind.err") &
  vg=$!
  PIDS+=($vg)
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$KEVO_PORT") 2>/dev/null && break
    sleep 0.1
  done
  case $mode in
    window) dir=$WORK/window post=steady ;;
    *) dir=$WORK/session post=$mode ;;
  esac
  PYTHONPATH="$HERE" python3 - "$KEVO_PORT" "$dir" "$post" "$WARMUP" "$vg" "$WORK/kevo/cg.out" "$mode" <<'PY'
import http.client, os, subprocess, sys
from rewrite_cpu import fresh  # first sight: every tool output made new, as there
port, folder, mode, warmup, pid, out, label = sys.argv[1:8]
warmup = int(warmup)
names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
bodies = [open(os.path.join(folder, n), "rb").read() for n in names]
if mode == "fresh":
    bodies = [fresh(b, i) for i, b in enumerate(bodies)]
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=600)
def post(b):
    conn.request("POST", "/v1/chat/completions", body=b, headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    return r.status == 200
for b in bodies[:warmup]:
    post(b)
subprocess.run(["callgrind_control", "-z", pid], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
ok = sum(post(b) for b in bodies[warmup:])
subprocess.run(["callgrind_control", "-d", pid], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
n = len(bodies) - warmup
total = 0
with open(out + ".1") as f:
    for line in f:
        if line.startswith("summary:") or line.startswith("totals:"):
            total = int(line.split()[1])
            break
print(f"| {label} | {total // n:,} | {ok} |")
PY
  kill "$vg" 2>/dev/null || true
  wait "$vg" 2>/dev/null || true
done
