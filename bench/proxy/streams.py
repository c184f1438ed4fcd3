"""Rounds of concurrent streamed chat requests through a proxy; after each round
prints the proxy's resident memory (sum over the given pids) in KB.
  python3 streams.py PORT ROUNDS CONCURRENT PID[,PID...]"""
import asyncio
import sys

PORT, ROUNDS, N = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
PIDS = [p for p in sys.argv[4].split(",") if p]
BODY = b'{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}'
REQ = (b"POST /v1/chat/completions?chunks=5&chunk_delay_ms=20 HTTP/1.1\r\nHost: b\r\n"
       b"Content-Type: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
       % len(BODY)) + BODY


def rss_kb():
    total = 0
    for p in PIDS:
        with open(f"/proc/{p}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


async def one():
    r, w = await asyncio.open_connection("127.0.0.1", PORT)
    w.write(REQ)
    data = await r.read()
    w.close()
    return data.startswith(b"HTTP/1.1 200") and data.endswith(b"0\r\n\r\n")


async def main():
    print(f"before: {rss_kb()} KB", flush=True)
    for i in range(ROUNDS):
        ok = sum(await asyncio.gather(*(one() for _ in range(N))))
        await asyncio.sleep(1)
        print(f"round {i + 1}: {ok}/{N} complete, RSS {rss_kb()} KB", flush=True)

asyncio.run(main())
