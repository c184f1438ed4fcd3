# A fixed number of keep-alive POSTs through one target, CONNS connections at
# once, each sending its share one request after another (so that a profile
# of the proxy can be divided by an exact request count). Fails on any reply
# other than 200.
#   python3 fixed_requests.py PORT COUNT BODY_BYTES [CONNS] [PATH]
import socket
import sys
import threading

port, count, size = (int(a) for a in sys.argv[1:4])
conns = int(sys.argv[4]) if len(sys.argv) > 4 else 1
path = sys.argv[5] if len(sys.argv) > 5 else "/v1/fixed/1024"
body = b"a" * size
req = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       b"Content-Length: %d\r\n\r\n" % (path.encode(), size)) + body
failures = []


def one_reply(s, pending):
    while b"\r\n\r\n" not in pending:
        b = s.recv(65536)
        if not b:
            raise EOFError("closed before a reply")
        pending += b
    head, rest = pending.split(b"\r\n\r\n", 1)
    status = head.split(b" ", 2)[1]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        b = s.recv(65536)
        if not b:
            raise EOFError("closed inside a reply")
        rest += b
    if status != b"200":
        raise RuntimeError("status " + status.decode())
    return rest[length:]


def client(n):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        for _ in range(n):
            s.sendall(req)
            pending = one_reply(s, pending)
        s.close()
    except Exception as e:  # noqa: BLE001 (reported below)
        failures.append(repr(e))


threads = [threading.Thread(target=client, args=(count // conns + (i < count % conns),))
           for i in range(conns)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if failures:
    sys.exit("fixed_requests.py: " + failures[0])
