#!/usr/bin/env python3
"""Posts a session's request bodies one after another on one keep-alive
connection and prints the CPU the given processes spent per request.

  rewrite_cpu.py PORT PIDS DIR MODE WARMUP

PIDS: comma-separated processes whose utime+stime are summed (from /proc).
DIR: NNNN.json bodies, posted in name order to /v1/chat/completions.
MODE: "steady" posts them as they are (each request a round newer than the
last, so only the newest round is unseen); "fresh" first prefixes every tool
output of body i with a marker of its own, so that no text was seen before.
WARMUP: bodies posted before the measurement starts.
Prints: requests=N cpu_us_per_req=X wall_ms_per_req=Y status_ok=N faults_per_req=F
(F: minor page faults of the given processes per request.)
"""
import http.client
import json
import os
import sys
import time


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def ticks(pids):
    total = 0
    for p in pids:
        fields = stat_fields(p)
        total += int(fields[11]) + int(fields[12])
    return total


def faults(pids):
    return sum(int(stat_fields(p)[7]) for p in pids)


def fresh(body, i):
    doc = json.loads(body)
    for m in doc.get("messages", []):
        if m.get("role") == "tool" and isinstance(m.get("content"), str):
            m["content"] = f"[run {i}] " + m["content"]
    return json.dumps(doc, separators=(",", ":")).encode()


def main():
    port, pids, folder, mode, warmup = sys.argv[1:6]
    pids = pids.split(",")
    warmup = int(warmup)
    names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
    bodies = []
    for i, n in enumerate(names):
        with open(os.path.join(folder, n), "rb") as f:
            b = f.read()
        bodies.append(fresh(b, i) if mode == "fresh" else b)
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    ok = 0

    def post(b):
        conn.request("POST", "/v1/chat/completions", body=b,
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status == 200

    for b in bodies[:warmup]:
        post(b)
    hz = os.sysconf("SC_CLK_TCK")
    t0, w0, f0 = ticks(pids), time.monotonic(), faults(pids)
    for b in bodies[warmup:]:
        ok += post(b)
    t1, w1, f1 = ticks(pids), time.monotonic(), faults(pids)
    n = len(bodies) - warmup
    if n <= 0:
        return
    print(f"requests={n} cpu_us_per_req={(t1 - t0) * 1e6 / hz / n:.0f} "
          f"wall_ms_per_req={(w1 - w0) * 1e3 / n:.2f} status_ok={ok} "
          f"faults_per_req={(f1 - f0) / n:.1f}")


if __name__ == "__main__":
    main()
