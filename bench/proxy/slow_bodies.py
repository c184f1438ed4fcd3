# Holds N request bodies that arrive one byte every INTERVAL seconds, on N
# connections to 127.0.0.1:PORT, and prints what the server holds for them.
#   python3 slow_bodies.py PORT N PIDS TARGET LENGTH [INTERVAL] [HOLD]
# PIDS: the server's processes, comma-separated (descriptors and RSS summed).
# TARGET and LENGTH: the request's path and declared Content-Length. After every
# connection sent its head, the bodies trickle for HOLD seconds (default 20);
# then one line: the connections still open, those the server answered (by
# status) or closed, and the server's descriptors and RSS.
import collections
import os
import select
import socket
import sys
import time

port, n, pids, target, length = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
interval = float(sys.argv[6]) if len(sys.argv) > 6 else 2.0
hold = float(sys.argv[7]) if len(sys.argv) > 7 else 20.0
head = (f"POST {target} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
        f"Content-Length: {length}\r\n\r\n").encode()


def held(pid_list):
    fds = rss = 0
    for p in pid_list.split(","):
        fds += len(os.listdir(f"/proc/{p}/fd"))
        with open(f"/proc/{p}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
    return fds, rss


socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head + b"{")
    s.setblocking(False)
    socks.append(s)

answered = collections.Counter()
open_socks = {s.fileno(): s for s in socks}
poller = select.poll()
for fd in open_socks:
    poller.register(fd, select.POLLIN)


def drop(fd, status):
    answered[status] += 1
    poller.unregister(fd)
    open_socks.pop(fd).close()


end = time.monotonic() + hold
next_byte = time.monotonic() + interval
while time.monotonic() < end:
    wait = max(0.0, min(next_byte, end) - time.monotonic())
    for fd, _ in poller.poll(wait * 1000):
        try:
            data = open_socks[fd].recv(4096)
        except OSError:
            data = b""
        drop(fd, data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "closed")
    if time.monotonic() >= next_byte:
        for fd in list(open_socks):
            try:
                open_socks[fd].send(b" ")
            except OSError:
                drop(fd, "closed")
        next_byte += interval

fds, rss = held(pids)
others = ", ".join(f"{k}: {v}" for k, v in sorted(answered.items())) or "none"
print(f"{len(open_socks)} bodies held, answered or closed: {others}; server: {fds} descriptors, {rss // 1024} MB RSS")
for s in open_socks.values():
    s.close()
