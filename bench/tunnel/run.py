#!/usr/bin/env python3
"""Tunnel benchmark: the SSL-VPN tunnel of KRService against the bare link and a bare TLS stream.

Run as root from any checkout, after building (KRService, kvframe, kvappliance, kv_tls_blaster) and
installing the peers (scripts/setup.sh bench):

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-bench
    sudo python3 bench/tunnel/run.py --build-dir build-bench [--seconds 10] [--runs 3] [--output bench/RESULTS.md]

It makes two throw-away test hosts joined by a veth pair (the service host 198.51.100.1 and the
appliance host 198.51.100.2, as the end-to-end tests do) and measures in one run:
- iperf3 TCP over the bare link, and ping over it (p50/p99, 200 echoes 50 ms apart and 2000 1 ms apart);
- kv_tls_blaster, a bare TLS stream between the same hosts (1400-byte and 16 KiB writes), with the
  cipher that the tunnel negotiates (checked against the tunnel's ServerHello);
- the peers a user would otherwise pick, between the same hosts: wireguard-go (keys made for the run)
  and OpenVPN in TCP mode with AES-256-GCM (a certificate per host made for the run), iperf3 TCP both
  ways through each;
- the tunnel: KRService logs in to the test appliance (its TUN device 203.0.113.1) and starts the
  SSL-VPN tunnel (client address 203.0.113.10); then iperf3 TCP both ways, iperf3 UDP packets per
  second, and ping through it, with the CPU seconds of KRService and of the appliance (and of their
  busiest thread); the state query's round trip (10,000 requests on one connection); KRService's RSS
  idle after start and after ten login, connect and disconnect cycles, and its peak;
- kv_tls_blaster's DTLS mode, a bare DTLS stream with 1400-byte records, and the same transfers through
  the DTLS tunnel (the appliance selecting "dtlsvpn", its DTLS listener on UDP 443).
It prints the figures and writes them, with the ratios, the targets (met or missed), machine facts and
a short reading, to the output file. With --runs N it makes N whole runs and reports the medians.
"""

import argparse
import contextlib
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))

SERVICE_ADDR = "198.51.100.1"
APPLIANCE_ADDR = "198.51.100.2"
TUNNEL_CLIENT = "203.0.113.10"
TUNNEL_PEER = "203.0.113.1"
BLASTER_PORT = "4433"
CLK_TCK = os.sysconf("SC_CLK_TCK")

# What follows this line in the output file is written by hand and kept when the run rewrites the file.
NOTES = "<!-- Notes by hand below this line; run.py keeps them when it rewrites the figures above. -->"

# Targets of the tunnel.
TARGET_TLS_RATIO = 0.85
TARGET_PEER_RATIO = 10.0
TARGET_STATE_P50_US = 100.0
TARGET_RSS_MB = 30.0
TARGET_IDLE_RSS_MB = 15.0
TARGET_DTLS_RATIO = 0.9
# A session thread that wants a CPU for at least this share of the wall time is taken as the limit: the
# rest is its own wake-ups from poll.
SATURATED = 0.8


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build-dir", default=os.environ.get("KV_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
    p.add_argument("--seconds", type=float, default=10, help="length of each transfer (default 10)")
    p.add_argument("--output", default=os.path.join(SOURCE_DIR, "bench", "RESULTS.md"),
                   help="report file (default bench/RESULTS.md); '-' writes none")
    p.add_argument("--runs", type=int, default=1, choices=range(1, 10), metavar="N",
                   help="whole runs to make (1 to 9); the report shows their medians")
    p.add_argument("--only", choices=("latency",),
                   help="only the round trips (bare link, stream, DTLS, wireguard-go, OpenVPN); the report's"
                        " latency section is rewritten and the rest kept")
    p.add_argument("--shared", action="store_true",
                   help="mark the figures as taken on a machine that others were using at the time")
    return p.parse_args()


ARGS = parse_args()
os.environ["KV_BUILD_DIR"] = os.path.abspath(ARGS.build_dir)
os.environ["KV_SOURCE_DIR"] = SOURCE_DIR
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.dont_write_bytecode = True  # leave no caches in the source tree

import kvsb  # noqa: E402  (reads KV_BUILD_DIR when imported)
from kvsb import Appliance, Sandbox, Service, child_pid, install_locales, reply  # noqa: E402
from test_tunnel_control import LOGIN, TUNNEL  # noqa: E402

sys.path.insert(0, HERE)
import latency  # noqa: E402

# The session cookie carries the session id in Base64; the tunnel-mode request sends it decoded.
LOGIN = json.loads(json.dumps(LOGIN).replace("swap=abc", "swap=c2Vzc2lvbi0x"))

BLASTER = os.path.join(kvsb.BUILD_DIR, "bench", "tunnel", "kv_tls_blaster")
SNIFF = os.path.join(HERE, "hello_sniff.py")


def log(text):
    print(text, flush=True)


def inside(sb, host, script):
    """Copies a file of the checkout into the host's own /tmp and returns its path there: the hosts see
    only the build folder of the real machine, and the checkout may lie anywhere, under /tmp too."""
    path = "/tmp/" + os.path.basename(script)
    shutil.copy(script, sb.path(host, path))
    return path


# --- process figures -------------------------------------------------------------------------

def _stat_ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime and stime (fields 14 and 15)


def _schedstat(path):
    """(seconds on a CPU, seconds runnable but waiting for one) of a thread."""
    with open(path) as f:
        run, wait = f.read().split()[:2]
    return int(run) / 1e9, int(wait) / 1e9


def cpu_sample(pid):
    """(process CPU seconds, {tid: (thread CPU seconds, seconds waiting for a CPU)})."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            cpu = _stat_ticks("/proc/%d/task/%s/stat" % (pid, tid)) / CLK_TCK
            threads[tid] = (cpu, _schedstat("/proc/%d/task/%s/schedstat" % (pid, tid))[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return _stat_ticks("/proc/%d/stat" % pid) / CLK_TCK, threads


def cpu_delta(before, after):
    """(process CPU seconds, busiest thread's CPU seconds, that thread's wait for a CPU) between two
    samples. On a shared machine a thread that wants a whole core gets less: its run-queue wait is
    the rest."""
    busiest, wait = 0.0, 0.0
    for tid, (cpu, w) in after[1].items():
        c0, w0 = before[1].get(tid, (0.0, 0.0))
        if cpu - c0 > busiest:
            busiest, wait = cpu - c0, w - w0
    return after[0] - before[0], busiest, wait


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


# --- measurements ----------------------------------------------------------------------------

def must(result, what):
    if result.returncode != 0:
        raise SystemExit("%s failed (%d): %s %s" % (what, result.returncode, result.stdout, result.stderr))
    return result


def wait_listening(sb, host, port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = sb.run_in(host, ["ss", "-ltnH", "sport", "= :%d" % port]).stdout
        if out.strip():
            return
        time.sleep(0.05)
    raise SystemExit("nothing listens on port %d in %s" % (port, host))


def iperf_server(sb, host, addr, port):
    # Its report goes to a file: a full pipe would stall it.
    proc = sb.popen(host, ["iperf3", "-s", "-B", addr, "-p", str(port), "--logfile", "/tmp/iperf3-%d.log" % port])
    wait_listening(sb, host, port)
    return proc


def iperf(sb, host, addr, port, seconds, *extra):
    """Runs an iperf3 client; returns (JSON result, wall seconds)."""
    argv = ["iperf3", "-c", addr, "-p", str(port), "-t", str(seconds), "-J", *extra]
    start = time.monotonic()
    r = sb.run_in(host, argv, timeout=seconds + 60)
    wall = time.monotonic() - start
    data = json.loads(r.stdout) if r.stdout.strip().startswith("{") else {}
    if r.returncode != 0 or "error" in data:
        raise SystemExit("iperf3 %s failed: %s %s" % (" ".join(extra), data.get("error", r.stdout), r.stderr))
    return data, wall


def tcp_figures(data):
    recv, sent = data["end"]["sum_received"], data["end"]["sum_sent"]
    return {"gbps": recv["bits_per_second"] / 1e9, "retransmits": sent.get("retransmits", 0),
            "seconds": recv["seconds"]}


def udp_figures(data):
    s = data["end"]["sum"]
    seconds = s["seconds"] or 1.0
    received = s["packets"] - s["lost_packets"]
    return {"sent_pps": s["packets"] / seconds, "received_pps": received / seconds,
            "loss_percent": s["lost_percent"], "gbps_received": received * 1200 * 8 / seconds / 1e9}


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * len(v)))]


def ping(sb, host, addr, count=20, interval=0.05):
    """Round trips of `count` echo requests `interval` seconds apart: p50, p99, mean, min, max (ms)
    and the loss in percent."""
    deadline = int(count * interval * 2 + 10)
    r = sb.run_in(host, ["ping", "-n", "-c", str(count), "-i", str(interval), "-W", "2", "-w", str(deadline),
                         addr], timeout=deadline + 30)
    times = [float(t) for t in re.findall(r"time=([\d.]+) ms", r.stdout)]
    if not times:
        raise SystemExit("ping %s: no replies (%d): %s %s" % (addr, r.returncode, r.stdout, r.stderr))
    loss = re.search(r"([\d.]+)% packet loss", r.stdout)
    return {"p50": percentile(times, 0.5), "p99": percentile(times, 0.99), "avg": statistics.fmean(times),
            "min": min(times), "max": max(times), "loss": float(loss.group(1)) if loss else 100.0,
            "count": count, "interval_ms": interval * 1000}


def blast(sb, chunk, seconds):
    server = sb.popen("appl", [BLASTER, "server", APPLIANCE_ADDR, BLASTER_PORT])
    if "listening" not in server.stdout.readline():
        raise SystemExit("kv_tls_blaster server: %s" % server.communicate(timeout=5)[1])
    c = must(sb.run_in("svc", [BLASTER, "client", APPLIANCE_ADDR, BLASTER_PORT, str(chunk), str(seconds)],
                       timeout=seconds + 60), "kv_tls_blaster client")
    out, err = server.communicate(timeout=30)
    if server.returncode != 0:
        raise SystemExit("kv_tls_blaster server failed: %s" % err)
    received = json.loads(out.strip().splitlines()[-1])
    sent = json.loads(c.stdout.strip().splitlines()[-1])
    return {"gbps": received["bitsPerSecond"] / 1e9, "protocol": received["protocol"],
            "cipher": received["cipher"], "client_cipher": sent["cipher"]}


def blast_dtls(sb, chunk, seconds):
    """The bare DTLS stream: one record per datagram; the receiver's count is the figure."""
    server = sb.popen("appl", [BLASTER, "dtls-server", APPLIANCE_ADDR, BLASTER_PORT])
    if "listening" not in server.stdout.readline():
        raise SystemExit("kv_tls_blaster dtls-server: %s" % server.communicate(timeout=5)[1])
    c = must(sb.run_in("svc", [BLASTER, "dtls-client", APPLIANCE_ADDR, BLASTER_PORT, str(chunk), str(seconds)],
                       timeout=seconds + 60), "kv_tls_blaster dtls-client")
    out, err = server.communicate(timeout=30)
    if server.returncode != 0:
        raise SystemExit("kv_tls_blaster dtls-server failed: %s" % err)
    received = json.loads(out.strip().splitlines()[-1])
    sent = json.loads(c.stdout.strip().splitlines()[-1])
    return {"gbps": received["bitsPerSecond"] / 1e9, "protocol": received["protocol"],
            "cipher": received["cipher"], "client_cipher": sent["cipher"],
            "sent_gbps": sent["bitsPerSecond"] / 1e9}


def dtls_tunnel_routes():
    routes = json.loads(json.dumps(TUNNEL))
    routes[0]["reply"]["body"]["selectedProtocol"] = "dtlsvpn"
    routes[0]["reply"]["body"]["secondaryProtocol"] = "none"
    return routes


def wait_state(sb, state, timeout=30):
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        last = json.loads(reply(sb, "svc", 46, "{}")[1])
        if last["state"] == state:
            return last
        time.sleep(0.2)
    raise SystemExit("KRService did not reach state %d; last reply %s" % (state, last))


def tunnel_connection_port(sb):
    """The service host's port of its busiest TLS connection to the appliance: the tunnel's."""
    out = sb.run_in("svc", ["ss", "-tniH", "state", "established", "dst", APPLIANCE_ADDR + ":443"]).stdout
    best, port = -1, None
    for local, info in re.findall(r"\S+:(\d+)\s+\S+:443\s*\n?(.*?)(?=\n\S|\Z)", out, re.S):
        m = re.search(r"bytes_sent:(\d+)", info) or re.search(r"bytes_acked:(\d+)", info)
        sent = int(m.group(1)) if m else 0
        if sent > best:
            best, port = sent, int(local)
    return port


def tunnel_mtu(sb):
    out = sb.run_in("svc", ["ip", "-o", "-4", "addr"]).stdout
    dev = next((l.split()[1] for l in out.splitlines() if TUNNEL_CLIENT + "/" in l), None)
    if not dev:
        return dev, None
    link = sb.run_in("svc", ["ip", "-o", "link", "show", dev]).stdout
    m = re.search(r"mtu (\d+)", link)
    return dev, int(m.group(1)) if m else None


def tun_drops(sb, dev):
    """Packets dropped at the service host's TUN queue (the kernel to KRService) and at the appliance's."""
    def read(host, name):
        r = sb.run_in(host, ["cat", "/sys/class/net/%s/statistics/tx_dropped" % name])
        return int(r.stdout.strip() or 0)
    return read("svc", dev), read("appl", "kvapptun")


# --- the peers a user would otherwise pick: wireguard-go and OpenVPN between the same hosts ---------

WG_ADDR = {"svc": "198.18.1.1", "appl": "198.18.1.2"}
OVPN_ADDR = {"svc": "198.18.2.1", "appl": "198.18.2.2"}
WG_PORT = 51820
OVPN_PORT = 1194


def quiet_popen(sb, host, cmd, env=None):
    """A long-running peer program whose output nobody reads (a full pipe would stall it)."""
    return subprocess.Popen(sb.argv(host, cmd), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)


def end(proc):
    """Ends a program that nsenter started (signalled by its own PID) and waits for nsenter."""
    if proc.poll() is None:
        try:
            os.kill(child_pid(proc), signal.SIGTERM)
            proc.wait(timeout=10)
        except (AssertionError, ProcessLookupError, subprocess.TimeoutExpired):
            proc.kill()
            proc.wait(timeout=10)


def wait_for(check, what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise SystemExit("timed out waiting for %s" % what)


def has_link(sb, host, dev):
    return sb.run_in(host, ["ip", "link", "show", dev]).returncode == 0


def peer_transfers(sb, name, port, seconds):
    """iperf3 TCP both ways between the hosts' addresses of a peer tunnel, with a ping first that also
    completes its handshake."""
    server = name["appl"]
    ping(sb, "svc", server, 5, 0.2)
    iperf_server(sb, "appl", server, port)

    def transfer(*extra):
        # A peer's TCP tunnel sometimes resets iperf3's control connection at the start of a test
        # (seen with OpenVPN right after the other direction): such a test is made again.
        for attempt in range(3):
            try:
                return tcp_figures(iperf(sb, "svc", server, port, seconds, *extra)[0])
            except SystemExit as e:
                if attempt == 2:
                    raise
                log("  %s; once more" % e)
                time.sleep(2)
                if not sb.run_in("appl", ["ss", "-ltnH", "sport", "= :%d" % port]).stdout.strip():
                    iperf_server(sb, "appl", server, port)

    return {"up": transfer(), "down": transfer("-R")}


@contextlib.contextmanager
def wireguard_up(sb):
    """wireguard-go at each end with keys made for this run (the kernel's module is not used); gives its
    version."""
    keys = {}
    for host in ("svc", "appl"):
        key = must(subprocess.run(["wg", "genkey"], capture_output=True, text=True), "wg genkey").stdout
        pub = must(subprocess.run(["wg", "pubkey"], input=key, capture_output=True, text=True), "wg pubkey").stdout
        path = sb.path(host, "/tmp/wg.key")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(key)
        keys[host] = pub.strip()
    procs = []
    try:
        for host, other, endpoint in (("svc", "appl", APPLIANCE_ADDR), ("appl", "svc", SERVICE_ADDR)):
            procs.append(quiet_popen(sb, host, ["wireguard-go", "-f", "wgb0"], env=dict(os.environ, LOG_LEVEL="error")))
            wait_for(lambda: has_link(sb, host, "wgb0"), "wireguard-go's device in " + host)
            for cmd in (["wg", "set", "wgb0", "private-key", "/tmp/wg.key", "listen-port", str(WG_PORT),
                         "peer", keys[other], "allowed-ips", WG_ADDR[other] + "/32",
                         "endpoint", "%s:%d" % (endpoint, WG_PORT)],
                        ["ip", "addr", "add", WG_ADDR[host] + "/24", "dev", "wgb0"],
                        ["ip", "link", "set", "wgb0", "mtu", "1420", "up"]):
                must(sb.run_in(host, cmd), " ".join(cmd))
        yield sb.run_in("svc", ["wireguard-go", "--version"]).stdout.strip().splitlines()[0]
    finally:
        for p in procs:
            end(p)


def wireguard(sb, seconds):
    with wireguard_up(sb) as version:
        return dict(peer_transfers(sb, WG_ADDR, 5204, seconds), version=version)


def openvpn_log(sb, host):
    try:
        return sb.read(host, "/tmp/ovpn/openvpn.log").decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


@contextlib.contextmanager
def openvpn_up(sb):
    """OpenVPN in TCP mode with AES-256-GCM: a self-signed certificate per host made for this run, each
    end pinning the other's by its SHA-256 fingerprint; user-space data channel (no DCO). Gives its
    cipher and version."""
    fingerprint = {}
    for host in ("svc", "appl"):
        os.makedirs(sb.path(host, "/tmp/ovpn"), mode=0o700, exist_ok=True)
        must(sb.run_in(host, ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", "/tmp/ovpn/key.pem", "-out", "/tmp/ovpn/cert.pem", "-days", "1",
                              "-subj", "/CN=bench-" + host], timeout=60), "openssl req")
        out = must(sb.run_in(host, ["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", "/tmp/ovpn/cert.pem"]),
                   "openssl x509").stdout
        fingerprint[host] = out.strip().split("=", 1)[1]
    common = ["--dev", "ovpnb0", "--dev-type", "tun", "--cert", "/tmp/ovpn/cert.pem", "--key", "/tmp/ovpn/key.pem",
              "--data-ciphers", "AES-256-GCM", "--disable-dco", "--log", "/tmp/ovpn/openvpn.log", "--verb", "3"]
    server = ["openvpn", "--proto", "tcp-server", "--local", APPLIANCE_ADDR, "--lport", str(OVPN_PORT),
              "--ifconfig", OVPN_ADDR["appl"], OVPN_ADDR["svc"], "--tls-server", "--dh", "none",
              "--peer-fingerprint", fingerprint["svc"], *common]
    client = ["openvpn", "--proto", "tcp-client", "--remote", APPLIANCE_ADDR, str(OVPN_PORT), "--nobind",
              "--ifconfig", OVPN_ADDR["svc"], OVPN_ADDR["appl"], "--tls-client",
              "--peer-fingerprint", fingerprint["appl"], *common]
    procs = []
    try:
        procs.append(quiet_popen(sb, "appl", server))
        wait_listening(sb, "appl", OVPN_PORT)
        procs.append(quiet_popen(sb, "svc", client))
        for host in ("svc", "appl"):
            try:
                wait_for(lambda: "Initialization Sequence Completed" in openvpn_log(sb, host), "OpenVPN in " + host)
            except SystemExit:
                raise SystemExit("OpenVPN did not connect in %s:\n%s" % (host, openvpn_log(sb, host)[-3000:]))
        ciphers = set(re.findall(r"[Cc]ipher '([A-Za-z0-9-]+)'", openvpn_log(sb, "svc")))
        yield {"cipher": ", ".join(sorted(ciphers)) or "?",
               "version": sb.run_in("svc", ["openvpn", "--version"]).stdout.splitlines()[0].split(" x86")[0]}
    finally:
        for p in procs:
            end(p)


def openvpn(sb, seconds):
    with openvpn_up(sb) as facts:
        return dict(peer_transfers(sb, OVPN_ADDR, 5205, seconds), **facts)


# --- KRService's local protocol: the state query round trip ---------------------------------------

# Runs inside the service host: REQUESTS state queries one after the other on one connection, each
# answered before the next is sent. Bounded by the count and by a deadline.
STATE_CLIENT = r"""
import hashlib, hmac, json, socket, struct, sys, time
KEY = sys.argv[1].encode(); REQUESTS = int(sys.argv[2]); DEADLINE = time.monotonic() + float(sys.argv[3])
text = "{}"
sig = hmac.new(KEY, text.encode(), hashlib.sha256).hexdigest()
body = ('{"signature":"%s"}' % sig).encode()
data = struct.pack(">BH", 46, len(body)) + body
s = socket.create_connection(("127.0.0.1", 51330), timeout=5)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def recv_exact(n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            sys.exit("the service closed the connection")
        got += chunk
    return got
times = []
for _ in range(REQUESTS):
    if time.monotonic() > DEADLINE:
        break
    t = time.perf_counter()
    s.sendall(data)
    head = recv_exact(3)
    recv_exact(struct.unpack(">H", head[1:])[0])
    times.append(time.perf_counter() - t)
    if head[0] != 47:
        sys.exit("reply code %d" % head[0])
times.sort()
pct = lambda p: times[min(len(times) - 1, int(p * len(times)))] * 1e6
print(json.dumps({"requests": len(times), "p50_us": pct(0.5), "p99_us": pct(0.99), "max_us": times[-1] * 1e6}))
"""


def frame_key():
    """The built-in frame key, which a host without a key file uses (the service host has none)."""
    with open(os.path.join(SOURCE_DIR, "common", "tlv", "tlv.h")) as f:
        return re.search(r'kDefaultFrameKey = "([A-Za-z0-9]{32})"', f.read()).group(1)


def state_queries(sb, requests=10000, seconds=60):
    r = must(sb.run_in("svc", ["python3", "-c", STATE_CLIENT, frame_key(), str(requests), str(seconds)],
                       timeout=seconds + 30), "state query client")
    return json.loads(r.stdout.strip().splitlines()[-1])


def connect_cycles(sb, profile, n):
    """Logs in, starts the tunnel, waits until it is up and stops it (which logs out), n times."""
    for _ in range(n):
        if json.loads(reply(sb, "svc", 8, json.dumps({"profile": profile}))[1])["state"] != 511:
            raise SystemExit("login failed during the connect cycles")
        started = json.loads(reply(sb, "svc", 44, "{}")[1])
        if started["status"] != 0:
            raise SystemExit("tunnel start failed during the connect cycles: %s" % started)
        wait_state(sb, 1282)
        stopped = json.loads(reply(sb, "svc", 48, "{}")[1])
        if stopped["status"] != 0:
            raise SystemExit("tunnel stop failed during the connect cycles: %s" % stopped)
        wait_state(sb, 0)


class Watched:
    """CPU of KRService and the appliance over one transfer."""

    def __init__(self, service_pid, appliance_pid):
        self.pids = {"KRService": service_pid, "kvappliance": appliance_pid}

    def run(self, fn):
        before = {k: cpu_sample(p) for k, p in self.pids.items()}
        start = time.monotonic()
        result, _ = fn()
        wall = time.monotonic() - start
        cpu = {}
        for k, p in self.pids.items():
            total, busiest, wait = cpu_delta(before[k], cpu_sample(p))
            cpu[k] = {"cpu": total, "busiest": busiest, "share": total / wall, "busiest_share": busiest / wall,
                      "wait": wait, "demand": (busiest + wait) / wall}
        return result, wall, cpu


# --- the run ---------------------------------------------------------------------------------

def machine_facts():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    build_type = "unknown"
    cache = os.path.join(kvsb.BUILD_DIR, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            m = re.search(r"^CMAKE_BUILD_TYPE:STRING=(.*)$", f.read(), re.M)
            # None given: the top CMakeLists.txt then builds RelWithDebInfo.
            build_type = (m.group(1) or "RelWithDebInfo") if m else build_type
    openssl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
    iperf_v = subprocess.run(["iperf3", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return {"nproc": os.cpu_count(), "kernel": platform.release(), "cpu": model, "build_type": build_type,
            "openssl": openssl, "iperf3": iperf_v, "load": os.getloadavg()}


def check_binaries():
    missing = [p for p in (kvsb.KRSERVICE, kvsb.KVFRAME, kvsb.KVAPPLIANCE, BLASTER) if not os.path.exists(p)]
    if missing:
        raise SystemExit("build these first: %s" % ", ".join(missing))
    if os.geteuid() != 0:
        raise SystemExit("run as root: the test hosts are namespaces")


def join_hosts(sb):
    """The service host and the appliance host, joined by a veth pair."""
    sb.host("svc")
    sb.host("appl")
    sb.link("svc", "eth0", SERVICE_ADDR + "/24", "appl", "eth0", APPLIANCE_ADDR + "/24")
    install_locales(sb, "svc")


def tunnel_appliance(sb, dtls=False):
    """The test appliance with the login and the stream's tunnel, or the DTLS tunnel on UDP 443."""
    routes = dtls_tunnel_routes() if dtls else TUNNEL
    extra = ["--dtls-listen", APPLIANCE_ADDR + ":443"] if dtls else []
    return Appliance(sb, "appl", APPLIANCE_ADDR, {"routes": LOGIN + routes, "tunnel": {"sessionId": "c2Vzc2lvbi0x"}},
                     "--tun", "kvapptun", "--tunnel-ipv4", TUNNEL_CLIENT, "--tunnel-peer", TUNNEL_PEER + "/24", *extra)


def log_in(sb, appliance):
    """Logs KRService in to the appliance; gives the profile."""
    profile = {"name": "office", "server": APPLIANCE_ADDR, "domain": "LocalDomain", "domainType": "local",
               "port": "443", "username": "u", "password": "pw", "trustCert": appliance.thumbprint()}
    if json.loads(reply(sb, "svc", 8, json.dumps({"profile": profile}))[1])["state"] != 511:
        raise SystemExit("login failed")
    return profile


def start_tunnel(sb, what="tunnel"):
    """Starts the tunnel and waits until it is up; gives the state then."""
    started = json.loads(reply(sb, "svc", 44, "{}")[1])
    if started["status"] != 0:
        raise SystemExit("%s start failed: %s" % (what, started))
    return wait_state(sb, 1282)


def throughput_without_tunnel(sb, r, seconds):
    """The yardsticks: the bare link, a bare TLS stream, wireguard-go and OpenVPN."""
    log("bare link: iperf3 TCP")
    iperf_server(sb, "appl", APPLIANCE_ADDR, 5201)
    r["bare_tcp"] = tcp_figures(iperf(sb, "svc", APPLIANCE_ADDR, 5201, seconds)[0])
    log("  %.2f Gbit/s" % r["bare_tcp"]["gbps"])
    for chunk in (1400, 16384):
        log("bare TLS stream, %d-byte writes" % chunk)
        r["tls_%d" % chunk] = blast(sb, chunk, seconds)
        log("  %.2f Gbit/s, %s %s" % (r["tls_%d" % chunk]["gbps"], r["tls_%d" % chunk]["protocol"],
                                      r["tls_%d" % chunk]["cipher"]))

    log("wireguard-go: iperf3 TCP both ways")
    r["wg"] = wireguard(sb, seconds)
    log("  %.2f Gbit/s up, %.2f down" % (r["wg"]["up"]["gbps"], r["wg"]["down"]["gbps"]))
    log("OpenVPN, TCP, AES-256-GCM: iperf3 TCP both ways")
    r["ovpn"] = openvpn(sb, seconds)
    log("  %.2f Gbit/s up, %.2f down (%s)" % (r["ovpn"]["up"]["gbps"], r["ovpn"]["down"]["gbps"],
                                              r["ovpn"]["cipher"]))


# iperf3's UDP transfer through a tunnel: 1200-byte datagrams at an unlimited rate.
UDP_FLOOD = ("-u", "-b", "0", "-l", "1200")


def tunnel_transfer(sb, r, key, port, seconds, watched, *extra):
    """One iperf3 transfer from the service host through a tunnel (-R: the other way; UDP_FLOOD: UDP),
    with each program's CPU; its figures go to r[key]."""
    res, wall, cpu = watched.run(lambda: iperf(sb, "svc", TUNNEL_PEER, port, seconds, *extra))
    if "-u" in extra:
        r[key] = dict(udp_figures(res), wall=wall, cpu=cpu)
        log("  %.0f packets/s received, %.1f%% lost" % (r[key]["received_pps"], r[key]["loss_percent"]))
    else:
        r[key] = dict(tcp_figures(res), wall=wall, cpu=cpu)
        log("  %.2f Gbit/s" % r[key]["gbps"])


def tunnel_throughput(sb, r, seconds, watched, appliance, hellos):
    """iperf3 through the stream tunnel both ways and UDP, with each program's CPU; the tunnel's cipher."""
    iperf_server(sb, "appl", TUNNEL_PEER, 5202)
    log("tunnel: iperf3 TCP service host -> appliance host")
    tunnel_transfer(sb, r, "tun_tcp_up", 5202, seconds, watched)

    # The tunnel's connection is now the busiest one; its ServerHello names the cipher.
    port = tunnel_connection_port(sb)
    tunnel_hello = next((h for h in hellos if h["clientPort"] == port), None)
    r["tunnel_tls"] = tunnel_hello or {"version": "?", "cipher": "not seen"}
    r["tunnel_tls"]["recorded"] = next((q["tls"] for q in appliance.requests() if q["method"] == "CONNECT"), "?")
    log("  tunnel stream: %s %s" % (r["tunnel_tls"]["version"], r["tunnel_tls"]["cipher"]))
    if r["tunnel_tls"]["cipher"] != r["tls_16384"]["cipher"]:
        log("  WARNING: the bare TLS stream used %s, not the tunnel's cipher" % r["tls_16384"]["cipher"])

    log("tunnel: iperf3 TCP appliance host -> service host (-R)")
    tunnel_transfer(sb, r, "tun_tcp_down", 5202, seconds, watched, "-R")

    log("tunnel: iperf3 UDP, 1200-byte datagrams, unlimited rate")
    drops = tun_drops(sb, r["tunnel_dev"])
    tunnel_transfer(sb, r, "tun_udp", 5202, seconds, watched, *UDP_FLOOD)
    r["tun_udp"]["tun_drops"] = [b - a for a, b in zip(drops, tun_drops(sb, r["tunnel_dev"]))]


def dtls_throughput(sb, r, seconds, watched):
    """iperf3 through the DTLS tunnel both ways and UDP, with each program's CPU."""
    iperf_server(sb, "appl", TUNNEL_PEER, 5203)
    log("DTLS tunnel: iperf3 TCP service host -> appliance host")
    tunnel_transfer(sb, r, "dtls_tcp_up", 5203, seconds, watched)
    log("DTLS tunnel: iperf3 TCP appliance host -> service host (-R)")
    tunnel_transfer(sb, r, "dtls_tcp_down", 5203, seconds, watched, "-R")
    log("DTLS tunnel: iperf3 UDP, 1200-byte datagrams, unlimited rate")
    tunnel_transfer(sb, r, "dtls_udp", 5203, seconds, watched, *UDP_FLOOD)


def measure(seconds, full=True):
    """One whole run; with full=False only the round trips."""
    r = {"machine": machine_facts(), "latency": {}}
    sb = Sandbox()
    service = appliance = None
    try:
        join_hosts(sb)

        if full:
            throughput_without_tunnel(sb, r, seconds)

        log("tunnel: login and start")
        appliance = tunnel_appliance(sb)
        service = Service(sb, "svc").wait_ready()
        time.sleep(1)  # past its start-up work
        r["rss_idle_kb"] = status_kb(service.pid(), "VmRSS")
        r["anon_idle_kb"] = status_kb(service.pid(), "RssAnon")
        log("KRService idle RSS after start %.1f MB" % (r["rss_idle_kb"] / 1024))
        profile = log_in(sb, appliance)
        sniff = sb.popen("svc", ["python3", inside(sb, "svc", SNIFF), "443", "60"])
        time.sleep(0.3)  # the packet socket is open
        start_tunnel(sb)
        # The tunnel's ServerHello has passed; the sniffer must not see (and pay for) the transfers.
        os.kill(child_pid(sniff), signal.SIGTERM)
        hellos = [json.loads(l) for l in sniff.communicate(timeout=10)[0].splitlines() if l.startswith("{")]
        r["tunnel_dev"], r["tunnel_mtu"] = tunnel_mtu(sb)
        spid, apid = service.pid(), child_pid(appliance.proc)
        r["rss_start_kb"] = status_kb(spid, "VmRSS")
        watched = Watched(spid, apid)
        if full:
            tunnel_throughput(sb, r, seconds, watched, appliance, hellos)

        log("round trips: the bare link, the stream tunnel, wireguard-go and OpenVPN, interleaved")
        with wireguard_up(sb), openvpn_up(sb):
            r["latency"]["stream"] = latency.measure(sb, {
                "bare link": ("svc", APPLIANCE_ADDR), "stream tunnel": ("svc", TUNNEL_PEER),
                "wireguard-go": ("svc", WG_ADDR["appl"]), "OpenVPN (TCP)": ("svc", OVPN_ADDR["appl"])}, log)
        r["rss_end_kb"] = status_kb(spid, "VmRSS")

        if full:
            log("state query: 10,000 round trips on one connection (tunnel up, idle)")
            r["state_query"] = state_queries(sb)
            log("  p50 %.0f us, p99 %.0f us" % (r["state_query"]["p50_us"], r["state_query"]["p99_us"]))

        stopped = json.loads(reply(sb, "svc", 48, "{}")[1])
        r["stopped_state"] = stopped["state"]
        wait_state(sb, 0)
        if full:
            log("KRService: ten more login, connect, disconnect cycles")
            connect_cycles(sb, profile, 10)
            time.sleep(1)
            r["rss_cycles_kb"] = status_kb(spid, "VmRSS")
            r["anon_cycles_kb"] = status_kb(spid, "RssAnon")
            r["rss_hwm_kb"] = status_kb(spid, "VmHWM")
            log("KRService RSS %.1f MB after the cycles, peak %.1f MB"
                % (r["rss_cycles_kb"] / 1024, r["rss_hwm_kb"] / 1024))
        service.kill()
        appliance.stop()
        service = appliance = None

        if full:
            log("bare DTLS stream, 1400-byte records")
            r["dtls_1400"] = blast_dtls(sb, 1400, seconds)
            log("  %.2f Gbit/s received (%.2f sent), %s %s" % (r["dtls_1400"]["gbps"], r["dtls_1400"]["sent_gbps"],
                                                              r["dtls_1400"]["protocol"], r["dtls_1400"]["cipher"]))

        log("DTLS tunnel: login and start")
        appliance = tunnel_appliance(sb, dtls=True)
        service = Service(sb, "svc").wait_ready()
        log_in(sb, appliance)
        connected = start_tunnel(sb, "DTLS tunnel")
        if connected["content"]["connection"]["proto"] != "dtlsvpn":
            raise SystemExit("the tunnel is not DTLS: %s" % connected["content"]["connection"])
        events = [json.loads(l) for l in appliance.file("tunnel.jsonl").decode().splitlines() if l.strip()]
        r["dtls_cipher"] = next((e["cipher"] for e in events if e.get("event") == "dtls-handshake"), "?")
        spid, apid = service.pid(), child_pid(appliance.proc)
        watched = Watched(spid, apid)
        if full:
            dtls_throughput(sb, r, seconds, watched)
        log("round trips: the bare link and the DTLS tunnel, interleaved")
        r["latency"]["DTLS"] = latency.measure(
            sb, {"bare link": ("svc", APPLIANCE_ADDR), "DTLS tunnel": ("svc", TUNNEL_PEER)}, log)
        r["dtls_rss_hwm_kb"] = status_kb(spid, "VmHWM")
        json.loads(reply(sb, "svc", 48, "{}")[1])
    finally:
        if service:
            service.kill()
        if appliance:
            appliance.stop()
        sb.close()
    return r


# --- report ----------------------------------------------------------------------------------

def share(x):
    return "%.0f%%" % (100 * x)


def bottlenecks(r):
    notes = []
    for key, what in (("tun_tcp_up", "TCP service host → appliance host"),
                      ("tun_tcp_down", "TCP appliance host → service host"),
                      ("tun_udp", "UDP")):
        for prog, c in r[key]["cpu"].items():
            if c["demand"] >= SATURATED:
                notes.append("%s: the busiest session thread of %s wanted a CPU %s of the time (ran %s)"
                             % (what, prog, share(c["demand"]), share(c["busiest_share"])))
    return notes


LATENCY_BEGIN, LATENCY_END = "<!-- latency begin -->", "<!-- latency end -->"


def render_latency(r):
    """The round trips of every path, with the aims of the stream and DTLS tunnels; between markers, so
    that a run with --only latency rewrites just this section."""
    L = [LATENCY_BEGIN, "## Round trips", ""]
    L.append("ping from the service host, interleaved in each phase (%s); ms, with the difference to the bare"
             % ", ".join("%d echoes %s apart" % (count, rate.replace("ms", " ms").replace("1s", "1 s")) for rate, _, count, _ in latency.RATES))
    L.append("link of the same phase in brackets; \"> 1 ms\": the share of echoes that took longer than 1 ms.")
    L.append("")
    L += latency.render(r["latency"])
    L.append("")
    L.append("| aim | figure | |")
    L.append("|---|---|---|")
    for what, figure, ok in latency.aims(r["latency"], ("stream tunnel", "DTLS tunnel")):
        L.append("| %s | %s | %s |" % (what, figure, "met" if ok else "**missed**"))
    L.append(LATENCY_END)
    return L


def targets(r):
    """(target, figure, met) of each of the tunnel's targets."""
    tls16 = r["tls_16384"]["gbps"]
    up, down = r["tun_tcp_up"]["gbps"], r["tun_tcp_down"]["gbps"]
    t = []
    for what, g in (("service → appliance", up), ("appliance → service", down)):
        t.append(("tunnel TCP %s ≥ %.2f × bare TLS stream (16 KiB)" % (what, TARGET_TLS_RATIO),
                  "%.2f ×" % (g / tls16), g / tls16 >= TARGET_TLS_RATIO))
    for key, name in (("wg", "wireguard-go"), ("ovpn", "OpenVPN (TCP)")):
        ratio = min(up / r[key]["up"]["gbps"], down / r[key]["down"]["gbps"])
        t.append(("tunnel TCP ≥ %.0f × %s, both ways" % (TARGET_PEER_RATIO, name), "%.1f × (slower way)" % ratio,
                  ratio >= TARGET_PEER_RATIO))
    q = r["state_query"]["p50_us"]
    t.append(("state query p50 ≤ %.0f µs" % TARGET_STATE_P50_US, "%.0f µs" % q, q <= TARGET_STATE_P50_US))
    peak = r["rss_hwm_kb"] / 1024
    t.append(("KRService peak RSS < %.0f MB" % TARGET_RSS_MB, "%.1f MB" % peak, peak < TARGET_RSS_MB))
    for key, what in (("rss_idle_kb", "after start"), ("rss_cycles_kb", "after the connect cycles")):
        idle = r[key] / 1024
        t.append(("KRService idle RSS < %.0f MB, %s" % (TARGET_IDLE_RSS_MB, what), "%.1f MB" % idle,
                  idle < TARGET_IDLE_RSS_MB))
    return t


def render(r, command):
    m = r["machine"]
    tls16 = r["tls_16384"]["gbps"]
    bare = r["bare_tcp"]["gbps"]
    up, down = r["tun_tcp_up"], r["tun_tcp_down"]
    best = max(up["gbps"], down["gbps"])
    worst = min(up["gbps"], down["gbps"])
    rss_mb = r["rss_hwm_kb"] / 1024
    cipher_match = r["tunnel_tls"]["cipher"] == r["tls_16384"]["cipher"] == r["tls_1400"]["cipher"]

    L = []
    L.append("# Tunnel benchmark")
    L.append("")
    L.append("How to run (root; two throw-away test hosts joined by a veth pair, as in the end-to-end tests):")
    L.append("")
    L.append("```")
    L.append("cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-bench")
    L.append("scripts/setup.sh bench   # iperf3, wireguard-go, wireguard-tools, openvpn")
    L.append("python3 bench/tunnel/run.py --build-dir build-bench --seconds 10 --runs 3")
    L.append("```")
    L.append("")
    L.append("`bench/tunnel/run.py` measures the bare link (iperf3, ping), a bare TLS stream between the same")
    L.append("hosts (`kv_tls_blaster`, same cipher as the tunnel), wireguard-go and OpenVPN (TCP, AES-256-GCM)")
    L.append("between the same hosts, and the SSL-VPN tunnel of KRService to the test appliance (iperf3 TCP both")
    L.append("ways, iperf3 UDP, ping at 50 ms and 1 ms intervals), with CPU seconds, the state query's round trip")
    L.append("and KRService's RSS; then a bare DTLS stream (1400-byte records) and the same transfers through the")
    L.append("DTLS tunnel; and rewrites this file. With `--runs N` it makes N whole runs and shows the medians.")
    L.append("")
    L.append("## This run")
    L.append("")
    L.append("- Command: `%s`" % command)
    L.append("- Runs: %d%s" % (r["runs"], " (each figure is the median of the runs)" if r["runs"] > 1 else ""))
    if ARGS.shared:
        L.append("- **Taken on a shared machine** (other builds and tests ran at the same time) with short transfers,")
        L.append("  to prove that every row works: the figures are not the tunnel's; re-run on a quiet machine.")
    L.append("- Date: %s" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"))
    L.append("- Machine: %d CPUs (nproc), %s, kernel %s; load average at start %.1f/%.1f/%.1f (the machine is shared)"
             % (m["nproc"], m["cpu"], m["kernel"], *m["load"]))
    flags = {"RelWithDebInfo": " (the project's default: -O2 -g)", "Release": " (-O3)"}.get(m["build_type"],
                                                                                       " (NOT an optimised build)")
    L.append("- Build: CMAKE_BUILD_TYPE=%s%s; %s; %s" % (m["build_type"], flags, m["openssl"], m["iperf3"]))
    L.append("- Tunnel: TLS stream %s %s (from its ServerHello; the appliance recorded %s); device %s, MTU %s"
             % (r["tunnel_tls"]["version"], r["tunnel_tls"]["cipher"], r["tunnel_tls"]["recorded"], r["tunnel_dev"],
                r["tunnel_mtu"]))
    L.append("- Bare TLS stream cipher: %s %s — %s the tunnel's" % (r["tls_16384"]["protocol"], r["tls_16384"]["cipher"],
                                                               "same as" if cipher_match else "NOT the same as"))
    L.append("")
    L.append("## Figures")
    L.append("")
    L.append("| measurement | result |")
    L.append("|---|---|")
    L.append("| bare link, iperf3 TCP | %.2f Gbit/s (%d retransmits) |" % (bare, r["bare_tcp"]["retransmits"]))
    L.append("| bare TLS stream, 1400-byte writes | %.2f Gbit/s |" % r["tls_1400"]["gbps"])
    L.append("| bare TLS stream, 16 KiB writes | %.2f Gbit/s |" % tls16)
    L.append("| tunnel, iperf3 TCP service → appliance | %.2f Gbit/s (%d retransmits) |" % (up["gbps"], up["retransmits"]))
    L.append("| tunnel, iperf3 TCP appliance → service (-R) | %.2f Gbit/s (%d retransmits) |" % (down["gbps"], down["retransmits"]))
    u = r["tun_udp"]
    L.append("| tunnel, iperf3 UDP 1200 bytes, -b 0 | %.0f packets/s received (%.2f Gbit/s), %.0f sent/s, %.1f%% lost |"
             % (u["received_pps"], u["gbps_received"], u["sent_pps"], u["loss_percent"]))
    for key, what in (("wg", r["wg"]["version"]),
                      ("ovpn", "OpenVPN, TCP, %s (%s)" % (r["ovpn"]["cipher"], r["ovpn"]["version"]))):
        L.append("| %s, iperf3 TCP service → appliance | %.2f Gbit/s (%d retransmits) |"
                 % (what, r[key]["up"]["gbps"], r[key]["up"]["retransmits"]))
        L.append("| %s, iperf3 TCP appliance → service (-R) | %.2f Gbit/s (%d retransmits) |"
                 % (what, r[key]["down"]["gbps"], r[key]["down"]["retransmits"]))
    q = r["state_query"]
    L.append("| state query round trip, %d requests on one connection (tunnel up) | p50 %.0f µs, p99 %.0f µs, max %.0f µs |"
             % (q["requests"], q["p50_us"], q["p99_us"], q["max_us"]))
    # RssAnon is the service's own memory; the rest of RSS is pages of the program and the shared
    # libraries it has touched (OpenSSL's libcrypto alone is some 4 MB), which other processes share.
    L.append("| KRService RSS, idle after start | %.1f MB (%.1f MB of it private, RssAnon) |"
             % (r["rss_idle_kb"] / 1024, r.get("anon_idle_kb", 0) / 1024))
    L.append("| KRService RSS, idle after ten more login, connect, disconnect cycles | %.1f MB (%.1f MB private) |"
             % (r["rss_cycles_kb"] / 1024, r.get("anon_cycles_kb", 0) / 1024))
    L.append("| KRService peak RSS (VmHWM) | %.1f MB (RSS %.1f MB with the tunnel up before the transfers, %.1f MB after) |"
             % (rss_mb, r["rss_start_kb"] / 1024, r["rss_end_kb"] / 1024))
    L.append("")
    L.append("CPU during the tunnel transfers: CPU seconds (utime+stime of the process); share = CPU seconds /")
    L.append("wall seconds; busiest = the share of the program's busiest thread (a session thread; 100% = one")
    L.append("core); demand = that thread's CPU time plus its time runnable but waiting for a CPU (schedstat),")
    L.append("over wall time. A demand near 100% means the thread is the bottleneck, whether or not the shared")
    L.append("machine gave it the whole core.")
    L.append("")
    L.append("| transfer | wall s | KRService CPU s (share, busiest, demand) | kvappliance CPU s (share, busiest, demand) |")
    L.append("|---|---|---|---|")
    for key, what in (("tun_tcp_up", "TCP service → appliance"), ("tun_tcp_down", "TCP appliance → service"),
                      ("tun_udp", "UDP service → appliance")):
        x = r[key]
        s, a = x["cpu"]["KRService"], x["cpu"]["kvappliance"]
        L.append("| %s | %.1f | %.2f (%s, %s, %s) | %.2f (%s, %s, %s) |" % (
            what, x["wall"], s["cpu"], share(s["share"]), share(s["busiest_share"]), share(s["demand"]),
            a["cpu"], share(a["share"]), share(a["busiest_share"]), share(a["demand"])))
    L.append("")
    L.append("### DTLS")
    L.append("")
    dup, ddown, d14 = r["dtls_tcp_up"], r["dtls_tcp_down"], r["dtls_1400"]
    du = r["dtls_udp"]
    L.append("The DTLS tunnel (cipher %s; the bare DTLS stream used %s %s) and a bare DTLS stream between the"
             % (r["dtls_cipher"], d14["protocol"], d14["cipher"]))
    L.append("same hosts, one 1400-byte record per datagram (the received rate; the sender offered %.2f Gbit/s)."
             % d14["sent_gbps"])
    L.append("")
    L.append("| measurement | result |")
    L.append("|---|---|")
    L.append("| bare DTLS stream, 1400-byte records | %.2f Gbit/s |" % d14["gbps"])
    L.append("| DTLS tunnel, iperf3 TCP service → appliance | %.2f Gbit/s (%d retransmits) |" % (dup["gbps"], dup["retransmits"]))
    L.append("| DTLS tunnel, iperf3 TCP appliance → service (-R) | %.2f Gbit/s (%d retransmits) |" % (ddown["gbps"], ddown["retransmits"]))
    L.append("| DTLS tunnel, iperf3 UDP 1200 bytes, -b 0 | %.0f packets/s received (%.2f Gbit/s), %.0f sent/s, %.1f%% lost |"
             % (du["received_pps"], du["gbps_received"], du["sent_pps"], du["loss_percent"]))
    L.append("| KRService peak RSS over the DTLS run (VmHWM) | %.1f MB |" % (r["dtls_rss_hwm_kb"] / 1024))
    L.append("")
    L.append("| transfer | wall s | KRService CPU s (share, busiest, demand) | kvappliance CPU s (share, busiest, demand) |")
    L.append("|---|---|---|---|")
    for key, what in (("dtls_tcp_up", "TCP service → appliance"), ("dtls_tcp_down", "TCP appliance → service"),
                      ("dtls_udp", "UDP service → appliance")):
        x = r[key]
        s, a = x["cpu"]["KRService"], x["cpu"]["kvappliance"]
        L.append("| %s | %.1f | %.2f (%s, %s, %s) | %.2f (%s, %s, %s) |" % (
            what, x["wall"], s["cpu"], share(s["share"]), share(s["busiest_share"]), share(s["demand"]),
            a["cpu"], share(a["share"]), share(a["busiest_share"]), share(a["demand"])))
    dworst = min(dup["gbps"], ddown["gbps"])
    L.append("")
    L.append("- DTLS tunnel TCP at least %.1f × the bare DTLS stream: %s (slower direction %.2f)"
             % (TARGET_DTLS_RATIO, "met" if dworst / d14["gbps"] >= TARGET_DTLS_RATIO else "NOT met", dworst / d14["gbps"]))
    L.append("")
    L += render_latency(r)
    L.append("")
    L.append("## Ratios and targets")
    L.append("")
    L.append("| ratio | service → appliance | appliance → service |")
    L.append("|---|---|---|")
    L.append("| tunnel / bare TLS stream (16 KiB) | %.2f | %.2f |" % (up["gbps"] / tls16, down["gbps"] / tls16))
    L.append("| tunnel / bare TLS stream (1400 bytes) | %.2f | %.2f |" % (up["gbps"] / r["tls_1400"]["gbps"],
                                                                     down["gbps"] / r["tls_1400"]["gbps"]))
    L.append("| tunnel / bare link | %.2f | %.2f |" % (up["gbps"] / bare, down["gbps"] / bare))
    L.append("| tunnel / wireguard-go | %.1f | %.1f |" % (up["gbps"] / r["wg"]["up"]["gbps"],
                                                      down["gbps"] / r["wg"]["down"]["gbps"]))
    L.append("| tunnel / OpenVPN (TCP) | %.1f | %.1f |" % (up["gbps"] / r["ovpn"]["up"]["gbps"],
                                                        down["gbps"] / r["ovpn"]["down"]["gbps"]))
    L.append("")
    L.append("| target | figure | |")
    L.append("|---|---|---|")
    for what, figure, ok in targets(r):
        L.append("| %s | %s | %s |" % (what, figure, "met" if ok else "**missed**"))
    L.append("")
    L.append("## Reading")
    L.append("")
    notes = bottlenecks(r)
    appl_sat = [n for n in notes if "kvappliance" in n]
    svc_sat = [n for n in notes if "KRService" in n]
    L.append("- The bare TLS stream reaches %.0f%% of the bare link with 16 KiB writes and %.0f%% with 1400-byte writes:"
             % (100 * tls16 / bare, 100 * r["tls_1400"]["gbps"] / bare))
    L.append("  a TLS connection runs on one core at each end, and small writes add a record and a system call")
    L.append("  at each end per 1400 bytes. The tunnel moves packets of at most the TUN MTU: every packet is one")
    L.append("  TUN read at one end and one TUN write at the other (where the kernel also runs the inner TCP's")
    L.append("  receive path in the writer's time), so its cost follows the packet rate, like the 1400-byte stream,")
    L.append("  not the byte rate; several packets share one TLS record on the way.")
    L.append("- The tunnel reaches %.0f%% of the bare TLS stream with 16 KiB writes and %.0f%% of the one with"
             % (100 * best / tls16, 100 * best / r["tls_1400"]["gbps"]))
    L.append("  1400-byte writes (best direction; %.2f Gbit/s)." % best)
    if appl_sat:
        L.append("- The test appliance is the bottleneck where a thread of its session is at (or near) one core: "
                 + "; ".join(appl_sat) + ". Those figures show the appliance's limit, not KRService's.")
    else:
        L.append("- The test appliance is not the bottleneck here: no thread of it wanted %s of one core." % share(SATURATED))
    if svc_sat:
        L.append("- A thread of KRService's session is at (or near) one core: " + "; ".join(svc_sat) + ".")
    quiet = [what for key, what in (("tun_tcp_up", "TCP service → appliance"), ("tun_tcp_down", "TCP appliance → service"))
             if all(c["demand"] < SATURATED for c in r[key]["cpu"].values())]
    if quiet:
        L.append("- %s: no session thread wanted a whole core; the inner TCP's own control limits it (its losses at"
                 % " and ".join(quiet))
        L.append("  the TUN queue, the retransmits above, and the round trip through both loops).")
    L.append("- One direction needs the session's threads at each end plus the iperf3 processes and the kernel's")
    L.append("  TCP on both sides; on a shared machine the figures move by some tens of percent between runs.")
    d = r["tun_udp"]["tun_drops"]
    L.append("- UDP with -b 0 sends faster than the tunnel carries; the received rate is what it carries. Of the")
    L.append("  %.0f%% lost, %d packets were dropped at the service host's full TUN queue (KRService not reading"
             % (r["tun_udp"]["loss_percent"], d[0]))
    L.append("  fast enough, or held back by the stream) and %d at the appliance's; the rest at the receiving socket."
             % d[1])
    L.append("")
    return "\n".join(L)


def medians(runs):
    """One result of several: the median of each number (element by element in lists of numbers); the
    first run's value of anything else."""
    first = runs[0]
    if isinstance(first, dict):
        return {k: medians([x[k] for x in runs if k in x]) for k in first}
    if isinstance(first, bool) or not isinstance(first, (int, float, list, tuple)):
        return first
    if isinstance(first, (list, tuple)):
        if all(isinstance(x, (list, tuple)) and len(x) == len(first) for x in runs):
            return [medians(list(col)) for col in zip(*runs)]
        return first
    return statistics.median(runs)


def latency_only(r, command):
    """Prints the round trips and puts them in place of the report's latency section (or before the notes)."""
    m = r["machine"]
    block = render_latency(r)
    block.insert(3, "`%s`, %d run%s (medians), %s; load average at start %.1f/%.1f/%.1f" % (
        command, r["runs"], "s" if r["runs"] > 1 else "",
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), *m["load"]))
    block.insert(4, "")
    text = "\n".join(block)
    print()
    print(text)
    if ARGS.output == "-":
        return
    old = open(ARGS.output).read() if os.path.exists(ARGS.output) else NOTES + "\n"
    if LATENCY_BEGIN in old and LATENCY_END in old:
        new = old[:old.index(LATENCY_BEGIN)] + text + old[old.index(LATENCY_END) + len(LATENCY_END):]
    elif NOTES in old:
        new = old[:old.index(NOTES)] + text + "\n\n" + old[old.index(NOTES):]
    else:
        new = old + "\n" + text + "\n"
    with open(ARGS.output, "w") as f:
        f.write(new)
    log("written to %s" % ARGS.output)


def main():
    check_binaries()
    command = "python3 bench/tunnel/run.py " + " ".join(shlex.quote(a) for a in sys.argv[1:])
    runs = []
    for n in range(ARGS.runs):
        if ARGS.runs > 1:
            log("=== run %d of %d" % (n + 1, ARGS.runs))
        runs.append(measure(ARGS.seconds, full=ARGS.only is None))
    r = medians(runs)
    r["runs"] = len(runs)
    if ARGS.only:
        latency_only(r, command.strip())
        return
    text = render(r, command.strip())
    print()
    print(text)
    if ARGS.output != "-":
        kept = ""
        if os.path.exists(ARGS.output):
            with open(ARGS.output) as f:
                old = f.read()
            if NOTES in old:
                kept = old[old.index(NOTES):]
        with open(ARGS.output, "w") as f:
            f.write(text + "\n" + (kept or NOTES + "\n"))
        log("written to %s" % ARGS.output)


if __name__ == "__main__":
    main()
