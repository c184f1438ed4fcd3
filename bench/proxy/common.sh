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
