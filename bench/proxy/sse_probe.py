# Streamed chat replies through one target, one client after another, each on
# a new connection: the time to the first "data:" byte, and the largest gap
# between two events of one stream. Prints
# "first_ms=<median> first_mean_ms=<mean> gap_ms=<max>".
#   python3 sse_probe.py PORT RUNS CHUNKS DELAY_MS [PATH_PREFIX] [--from-connect]
# DELAY_MS is the mock's wait before each event (0: the first event follows the
# reply's header at once). The time runs from sending the request, or with
# --from-connect from opening the connection, so that accepting it counts too.
import socket
import sys
import time

args = [a for a in sys.argv[1:] if not a.startswith("--")]
from_connect = "--from-connect" in sys.argv[1:]
port, runs, chunks, delay = (int(a) for a in args[:4])
prefix = (args[4] if len(args) > 4 else "").encode()
body = b'{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}'
req = (b"POST " + prefix + b"/v1/chat/completions?chunks=%d&chunk_delay_ms=%d HTTP/1.1\r\n"
       b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
       b"Connection: close\r\n\r\n" % (chunks, delay, len(body))) + body

firsts, gap = [], 0.0
for _ in range(runs):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not from_connect:
        t0 = time.perf_counter()
    s.sendall(req)
    seen, first, last = b"", None, None
    while True:
        b = s.recv(65536)
        if not b:
            break
        now = time.perf_counter()
        events = b.count(b"data: ")
        if events:
            if first is None:
                first = now - t0
            elif last is not None:
                gap = max(gap, now - last)
            last = now
    s.close()
    if first is not None:
        firsts.append(first)
firsts.sort()
print("first_ms=%.3f first_mean_ms=%.3f gap_ms=%.3f" % (
    firsts[len(firsts) // 2] * 1000, sum(firsts) / len(firsts) * 1000, gap * 1000))
