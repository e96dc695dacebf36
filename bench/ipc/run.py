#!/usr/bin/env python3
"""Latency of the local protocol under many clients: KRService in a throw-away host, N clients on
open connections, each sending requests that take the request lock (the about information) one after
the other, and one client polling the state query. Prints p50/p99/max per kind and rewrites the
"ipc" table of bench/RESULTS.md. Needs root and a build (KV_BUILD_DIR, default build/).

    python3 bench/ipc/run.py [--clients 200] [--seconds 10]
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import kvsb  # noqa: E402

# Runs inside the host: the clients, each a thread on its own connection.
CLIENT = r'''
import hashlib, hmac, json, socket, struct, sys, threading, time
KEY = sys.argv[1].encode(); CLIENTS = int(sys.argv[2]); SECONDS = float(sys.argv[3])

def frame(code, obj):
    text = json.dumps(obj, separators=(",", ":"))
    sig = hmac.new(KEY, text.encode(), hashlib.sha256).hexdigest()
    signed = (text[:-1] + ("," if text != "{}" else "") + '"signature":"%s"}' % sig).encode()
    return struct.pack(">BH", code, len(signed)) + signed

def exchange(s, data):
    s.sendall(data)
    head = b""
    while len(head) < 3:
        head += s.recv(3 - len(head)) or sys.exit("closed")
    n = struct.unpack(">H", head[1:])[0]
    body = b""
    while len(body) < n:
        body += s.recv(n - len(body)) or sys.exit("closed")

def worker(code, out, start, stop):
    s = socket.create_connection(("127.0.0.1", 51330))
    data = frame(code, {"ctx": "bench"})
    start.wait()
    while time.time() < stop[0]:
        t = time.perf_counter(); exchange(s, data); out.append(time.perf_counter() - t)

about, state = [], []
start = threading.Event(); stop = [0.0]
threads = [threading.Thread(target=worker, args=(50, about, start, stop)) for _ in range(CLIENTS)]
threads.append(threading.Thread(target=worker, args=(46, state, start, stop)))
for t in threads: t.start()
stop[0] = time.time() + SECONDS; start.set()
for t in threads: t.join()
def pct(v, p): v = sorted(v); return v[min(len(v) - 1, int(p * len(v)))] * 1000
for name, v in (("about (50)", about), ("state query (46)", state)):
    print("%s|%d|%.2f|%.2f|%.2f" % (name, len(v), pct(v, 0.5), pct(v, 0.99), max(v) * 1000))
'''


def frame_key():
    """The built-in frame key, which a host without a key file uses."""
    with open(os.path.join(kvsb.SOURCE_DIR, "common", "tlv", "tlv.h")) as f:
        return re.search(r'kDefaultFrameKey = "([A-Za-z0-9]{32})"', f.read()).group(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    sb = kvsb.Sandbox()
    try:
        host = sb.host("svc")
        kvsb.install_locales(sb, host)
        service = kvsb.Service(sb, host).wait_ready()
        r = sb.run_in(host, ["python3", "-c", CLIENT, frame_key(), str(args.clients),
                             str(args.seconds)], timeout=args.seconds + 120)
        service.stop()
        if r.returncode != 0:
            sys.exit("clients failed: %s" % r.stderr)
        rows = [line.split("|") for line in r.stdout.split("\n") if line]
    finally:
        sb.close()
    table = ["| request (%d clients, %g s) | answered | p50 ms | p99 ms | max ms |" % (args.clients, args.seconds),
             "|---|---|---|---|---|"] + ["| %s |" % " | ".join(row) for row in rows]
    print("\n".join(table))
    results = os.path.join(HERE, "..", "RESULTS.md")
    begin, end = "<!-- ipc begin -->", "<!-- ipc end -->"
    text = open(results).read() if os.path.exists(results) else ""
    block = "%s\n`python3 bench/ipc/run.py --clients %d --seconds %g`\n\n%s\n%s" % (
        begin, args.clients, args.seconds, "\n".join(table), end)
    if begin in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + "\n\n## Local protocol under many clients\n\n" + block + "\n"
    open(results, "w").write(text)


if __name__ == "__main__":
    main()
