#!/usr/bin/env bash
# Pass-through side by side, in one run, against the same mock upstream
# (answering from memory): direct, through nginx (bench/proxy/nginx.conf, one
# worker, upstream keep-alive) and through kevo-proxy with its upstream
# bypassed, so that only forwarding is measured.
#   bash bench/proxy/compare.sh BUILD_DIR
# Needs wrk, nginx and python3. Everything listens on 127.0.0.1 only.
# DURATION (seconds per wrk run, default 5), REPLY (reply bytes, default 1024),
# BODIES (POST body sizes, default "2048 204800"), SSE_RUNS (default 120) may be
# set in the environment.
# CPU µs/req is the proxy process's own user + system time (from /proc, master
# and worker for nginx) over the run divided by the requests wrk completed;
# faults/req the same for minor + major page faults. SSE is timed two ways: events
# 2 ms apart from sending the request, and a first event right after the header
# from opening the connection (sse_probe.py).
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
DURATION=${DURATION:-5}
REPLY=${REPLY:-1024}
BODIES=${BODIES:-2048 204800}
SSE_RUNS=${SSE_RUNS:-120}
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed; skipped" >&2; exit 0; }
done

source "$HERE/common.sh"
rss_kb() { ps -o rss= -p "$@" | awk '{s += $1} END {print s}'; }
# utime+stime ticks and minor+major faults, summed over the given pids.
proc_stat() {
  for p in ${1//,/ }; do sed 's/^.*) //' "/proc/$p/stat"; done |
    awk '{t += $12 + $13; f += $8 + $10} END {print t, f}'
}
TICK=$(getconf CLK_TCK)

start_mock

# The fast upstream for the wrk runs (the mock stays for the streams).
start_fast_upstream "$REPLY"

NGINX_PORT=$(port)
mkdir -p "$WORK/nginx"
chmod 777 "$WORK/nginx"
sed -e "s#@PREFIX@#$WORK/nginx#g" -e "s#@PORT@#$NGINX_PORT#g" -e "s#@UPSTREAM_PORT@#$FAST_PORT#g" \
  -e "s#@SSE_PORT@#$MOCK_PORT#g" "$HERE/nginx.conf" >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr" &
PIDS+=($!)

start_kevo '"upstreams":{"default":"http://127.0.0.1:'"$FAST_PORT"'","mock":"http://127.0.0.1:'"$MOCK_PORT"'"},"bypassedUps":["default","mock"]'

wait_port "$MOCK_PORT"
wait_port "$FAST_PORT"
wait_port "$NGINX_PORT"
wait_port "$KEVO_PORT"
NGINX_PIDS=$(pgrep -d, -P "$(cat "$WORK/nginx/nginx.pid")" || true)
NGINX_PIDS="$(cat "$WORK/nginx/nginx.pid")${NGINX_PIDS:+,$NGINX_PIDS}"
FAST_PIDS=$(pgrep -d, -P "$(cat "$WORK/fast/nginx.pid")" || true)
sleep 0.5

echo "## Proxy pass-through ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), wrk -t2 -c16 -d${DURATION}s, reply ${REPLY} bytes)"
echo
echo "idle RSS: kevo-proxy $(rss_kb "$KEVO_PID") KB, nginx (master + worker) $(rss_kb "$NGINX_PIDS") KB"
echo
echo "| target | POST body | req/s | p50 ms | p99 ms | CPU µs/req | faults/req | errors |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for body in $BODIES; do
  for target in direct nginx kevo-proxy; do
    case $target in
      direct) p=$FAST_PORT pids=$FAST_PIDS ;;
      nginx) p=$NGINX_PORT pids=$NGINX_PIDS ;;
      kevo-proxy) p=$KEVO_PORT pids=$KEVO_PID ;;
    esac
    url="http://127.0.0.1:$p/v1/fixed/$REPLY"
    read -r t0 f0 < <(proc_stat "$pids")
    line=$(wrk -t2 -c16 -d"${DURATION}s" -s "$HERE/post.lua" "$url" -- "$body" | grep '^RESULT')
    read -r t1 f1 < <(proc_stat "$pids")
    reqs=$(sed 's/.*requests=\([0-9]*\).*/\1/' <<<"$line")
    rps=$(sed 's/.*rps=\([0-9]*\).*/\1/' <<<"$line")
    p50=$(sed 's/.*p50_us=\([0-9]*\).*/\1/' <<<"$line")
    p99=$(sed 's/.*p99_us=\([0-9]*\).*/\1/' <<<"$line")
    errs=$(sed 's/.*errors=\([0-9]*\).*/\1/' <<<"$line")
    printf '| %s | %s | %s | %.2f | %.2f | %.1f | %.2f | %s |\n' "$target" "$((body / 1024)) KB" "$rps" \
      "$(echo "$p50 / 1000" | bc -l)" "$(echo "$p99 / 1000" | bc -l)" \
      "$(echo "($t1 - $t0) * 1000000 / $TICK / $reqs" | bc -l)" \
      "$(echo "($f1 - $f0) / $reqs" | bc -l)" "$errs"
  done
  if [ "$body" = 204800 ]; then
    KEVO_LOAD_RSS=$(rss_kb "$KEVO_PID")
    NGINX_LOAD_RSS=$(rss_kb "$NGINX_PIDS")
  fi
done
echo
echo "RSS after the runs: kevo-proxy ${KEVO_LOAD_RSS:-$(rss_kb "$KEVO_PID")} KB, nginx ${NGINX_LOAD_RSS:-$(rss_kb "$NGINX_PIDS")} KB"
echo
echo "SSE, 50 events 2 ms apart, $SSE_RUNS clients one after another: first data (median) and the"
echo "largest gap between two events of one stream:"
echo
echo "| target | first data ms | largest gap ms |"
echo "|---|---:|---:|"
for target in direct nginx kevo-proxy; do
  case $target in
    direct) p=$MOCK_PORT prefix= ;;
    nginx) p=$NGINX_PORT prefix=/sse ;;
    kevo-proxy) p=$KEVO_PORT prefix=/mock ;;
  esac
  r=$(python3 "$HERE/sse_probe.py" "$p" "$SSE_RUNS" 50 2 "$prefix")
  printf '| %s | %s | %s |\n' "$target" "$(sed 's/first_ms=\([0-9.]*\).*/\1/' <<<"$r")" \
    "$(sed 's/.*gap_ms=\([0-9.]*\).*/\1/' <<<"$r")"
done
echo
# The upstream's 2 ms before each event hides what the proxy does between the
# reply's header and its first event, and a time taken from the connect counts
# accepting the connection too: this table shows both.
echo "SSE, the first event written right after the reply's header, $SSE_RUNS clients one after"
echo "another, each timed from opening its connection: first data (median and mean):"
echo
echo "| target | first data ms | mean ms |"
echo "|---|---:|---:|"
for target in direct nginx kevo-proxy; do
  case $target in
    direct) p=$MOCK_PORT prefix= ;;
    nginx) p=$NGINX_PORT prefix=/sse ;;
    kevo-proxy) p=$KEVO_PORT prefix=/mock ;;
  esac
  r=$(python3 "$HERE/sse_probe.py" "$p" "$SSE_RUNS" 50 0 "$prefix" --from-connect)
  printf '| %s | %s | %s |\n' "$target" "$(sed 's/first_ms=\([0-9.]*\).*/\1/' <<<"$r")" \
    "$(sed 's/.*first_mean_ms=\([0-9.]*\).*/\1/' <<<"$r")"
done
echo
echo "idle RSS after the run: kevo-proxy $(rss_kb "$KEVO_PID") KB"
