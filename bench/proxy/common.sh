# Shared by the proxy benchmarks (sourced): a scratch directory removed on exit
# with every process started into PIDS, free loopback ports, waiting for a
# listener, and the mock upstream. Needs HERE and BUILD set by the caller.

WORK=$(mktemp -d /tmp/kevo-bench.XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

port() { python3 "$HERE/free_port.py"; }
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

# Starts tools/mock-upstream on a free port and sets MOCK_PORT.
start_mock() {
  "$BUILD/mock-upstream" --host 127.0.0.1 --port 0 >"$WORK/mock.out" &
  PIDS+=($!)
  for _ in $(seq 1 100); do grep -q listening "$WORK/mock.out" 2>/dev/null && break; sleep 0.05; done
  MOCK_PORT=$(head -n1 "$WORK/mock.out" | sed 's/.*://')
}

# Starts kevo-proxy (KEVO_BIN, or BUILD's) headless from $WORK/kevo on a free
# loopback port, configured with the JSON members given after host and port
# ('"upstreams":{...},...'); sets KEVO_PORT and KEVO_PID. Called again, it starts
# a fresh process in a fresh directory.
start_kevo() {
  KEVO_PORT=$(port)
  rm -rf "$WORK/kevo"
  mkdir -p "$WORK/kevo"
  cp "${KEVO_BIN:-$BUILD/kevo-proxy}" "$WORK/kevo/kevo-proxy"
  printf '{"host":"127.0.0.1","port":%s,%s}' "$KEVO_PORT" "$1" >"$WORK/kevo/config.json"
  (cd "$WORK/kevo" && exec ./kevo-proxy --headless >/dev/null 2>&1) &
  KEVO_PID=$!
  PIDS+=($KEVO_PID)
}

# Starts nginx answering REPLY bytes of "x" from memory once it read the request
# (bench/proxy/nginx_upstream.conf): the upstream fast enough that the proxy in
# front of it is the bottleneck. Sets FAST_PORT.
start_fast_upstream() {
  FAST_PORT=$(port)
  mkdir -p "$WORK/fast"
  chmod 777 "$WORK/fast"
  sed -e "s#@PREFIX@#$WORK/fast#g" -e "s#@PORT@#$FAST_PORT#g" -e "s#@SINK_PORT@#$(port)#g" \
    -e "s#@REPLY@#$(head -c "$1" /dev/zero | tr '\0' x)#" \
    "$HERE/nginx_upstream.conf" >"$WORK/fast/nginx.conf"
  nginx -p "$WORK/fast" -c "$WORK/fast/nginx.conf" 2>"$WORK/fast/stderr" &
  PIDS+=($!)
}
