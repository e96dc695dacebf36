#!/usr/bin/env python3
"""Tunnel benchmark: the SSL-VPN tunnel of KRService against the bare link and a bare TLS stream.

Run as root from the source tree, after building (KRService, kvframe, kvappliance, kv_tls_blaster):

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-bench
    sudo python3 bench/tunnel/run.py --build-dir build-bench [--seconds 10] [--output bench/RESULTS.md]

It makes two throw-away test hosts joined by a veth pair (the service host 198.51.100.1 and the
appliance host 198.51.100.2, as the end-to-end tests do) and measures in one run:
- iperf3 TCP over the bare link, and ping over it;
- kv_tls_blaster, a bare TLS stream between the same hosts (1400-byte and 16 KiB writes), with the
  cipher that the tunnel negotiates (checked against the tunnel's ServerHello);
- the tunnel: KRService logs in to the test appliance (its TUN device 203.0.113.1) and starts the
  SSL-VPN tunnel (client address 203.0.113.10); then iperf3 TCP both ways, iperf3 UDP packets per
  second, and ping through it, with the CPU seconds of KRService and of the appliance (and of their
  busiest thread) and KRService's peak resident size;
- kv_tls_blaster's DTLS mode, a bare DTLS stream with 1400-byte records, and the same transfers through
  the DTLS tunnel (the appliance selecting "dtlsvpn", its DTLS listener on UDP 443).
It prints the figures and writes them, with the ratios, machine facts and a short reading, to the
output file.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import signal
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
TARGET_TLS_RATIO = 0.5
TARGET_RSS_MB = 30.0
TARGET_DTLS_RATIO = 0.8
TARGET_DTLS_PING_MS = 0.2
# A session loop that wants a CPU for at least this share of the wall time is taken as the limit: the
# rest is its own wake-ups from poll.
SATURATED = 0.8


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build-dir", default=os.environ.get("KV_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
    p.add_argument("--seconds", type=float, default=10, help="length of each transfer (default 10)")
    p.add_argument("--output", default=os.path.join(SOURCE_DIR, "bench", "RESULTS.md"),
                   help="report file (default bench/RESULTS.md); '-' writes none")
    return p.parse_args()


ARGS = parse_args()
os.environ["KV_BUILD_DIR"] = os.path.abspath(ARGS.build_dir)
os.environ["KV_SOURCE_DIR"] = SOURCE_DIR
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.dont_write_bytecode = True  # leave no caches in the source tree

import kvsb  # noqa: E402  (reads KV_BUILD_DIR when imported)
from kvsb import Appliance, Sandbox, Service, child_pid, install_locales, reply  # noqa: E402
from test_tunnel_control import LOGIN, TUNNEL  # noqa: E402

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


def ping(sb, host, addr):
    r = must(sb.run_in(host, ["ping", "-n", "-q", "-c", "20", "-i", "0.05", "-W", "2", addr], timeout=60), "ping")
    m = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms", r.stdout)
    loss = re.search(r"([\d.]+)% packet loss", r.stdout)
    return {"min": float(m.group(1)), "avg": float(m.group(2)), "max": float(m.group(3)),
            "loss": float(loss.group(1))}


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
            build_type = m.group(1) if m else build_type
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


def measure(seconds):
    r = {"machine": machine_facts()}
    sb = Sandbox()
    service = appliance = None
    try:
        sb.host("svc")
        sb.host("appl")
        sb.link("svc", "eth0", SERVICE_ADDR + "/24", "appl", "eth0", APPLIANCE_ADDR + "/24")
        install_locales(sb, "svc")

        log("bare link: iperf3 TCP")
        iperf_server(sb, "appl", APPLIANCE_ADDR, 5201)
        r["bare_tcp"] = tcp_figures(iperf(sb, "svc", APPLIANCE_ADDR, 5201, seconds)[0])
        log("  %.2f Gbit/s" % r["bare_tcp"]["gbps"])
        r["bare_ping"] = ping(sb, "svc", APPLIANCE_ADDR)
        log("bare link: ping avg %.3f ms" % r["bare_ping"]["avg"])

        for chunk in (1400, 16384):
            log("bare TLS stream, %d-byte writes" % chunk)
            r["tls_%d" % chunk] = blast(sb, chunk, seconds)
            log("  %.2f Gbit/s, %s %s" % (r["tls_%d" % chunk]["gbps"], r["tls_%d" % chunk]["protocol"],
                                          r["tls_%d" % chunk]["cipher"]))

        log("tunnel: login and start")
        appliance = Appliance(sb, "appl", APPLIANCE_ADDR,
                              {"routes": LOGIN + TUNNEL, "tunnel": {"sessionId": "c2Vzc2lvbi0x"}},
                              "--tun", "kvapptun", "--tunnel-ipv4", TUNNEL_CLIENT, "--tunnel-peer", TUNNEL_PEER + "/24")
        service = Service(sb, "svc").wait_ready()
        profile = {"name": "office", "server": APPLIANCE_ADDR, "domain": "LocalDomain", "domainType": "local",
                   "port": "443", "username": "u", "password": "pw", "trustCert": appliance.thumbprint()}
        if json.loads(reply(sb, "svc", 8, json.dumps({"profile": profile}))[1])["state"] != 511:
            raise SystemExit("login failed")
        sniff = sb.popen("svc", ["python3", inside(sb, "svc", SNIFF), "443", "60"])
        time.sleep(0.3)  # the packet socket is open
        started = json.loads(reply(sb, "svc", 44, "{}")[1])
        if started["status"] != 0:
            raise SystemExit("tunnel start failed: %s" % started)
        wait_state(sb, 1282)
        # The tunnel's ServerHello has passed; the sniffer must not see (and pay for) the transfers.
        os.kill(child_pid(sniff), signal.SIGTERM)
        hellos = [json.loads(l) for l in sniff.communicate(timeout=10)[0].splitlines() if l.startswith("{")]
        r["tunnel_dev"], r["tunnel_mtu"] = tunnel_mtu(sb)
        spid, apid = service.pid(), child_pid(appliance.proc)
        r["rss_start_kb"] = status_kb(spid, "VmRSS")
        watched = Watched(spid, apid)
        iperf_server(sb, "appl", TUNNEL_PEER, 5202)

        log("tunnel: iperf3 TCP service host -> appliance host")
        res, wall, cpu = watched.run(lambda: iperf(sb, "svc", TUNNEL_PEER, 5202, seconds))
        r["tun_tcp_up"] = dict(tcp_figures(res), wall=wall, cpu=cpu)
        log("  %.2f Gbit/s" % r["tun_tcp_up"]["gbps"])

        # The tunnel's connection is now the busiest one; its ServerHello names the cipher.
        port = tunnel_connection_port(sb)
        tunnel_hello = next((h for h in hellos if h["clientPort"] == port), None)
        r["tunnel_tls"] = tunnel_hello or {"version": "?", "cipher": "not seen"}
        r["tunnel_tls"]["recorded"] = next((q["tls"] for q in appliance.requests() if q["method"] == "CONNECT"), "?")
        log("  tunnel stream: %s %s" % (r["tunnel_tls"]["version"], r["tunnel_tls"]["cipher"]))
        if r["tunnel_tls"]["cipher"] != r["tls_16384"]["cipher"]:
            log("  WARNING: the bare TLS stream used %s, not the tunnel's cipher" % r["tls_16384"]["cipher"])

        log("tunnel: iperf3 TCP appliance host -> service host (-R)")
        res, wall, cpu = watched.run(lambda: iperf(sb, "svc", TUNNEL_PEER, 5202, seconds, "-R"))
        r["tun_tcp_down"] = dict(tcp_figures(res), wall=wall, cpu=cpu)
        log("  %.2f Gbit/s" % r["tun_tcp_down"]["gbps"])

        log("tunnel: iperf3 UDP, 1200-byte datagrams, unlimited rate")
        drops = tun_drops(sb, r["tunnel_dev"])
        res, wall, cpu = watched.run(lambda: iperf(sb, "svc", TUNNEL_PEER, 5202, seconds, "-u", "-b", "0",
                                                   "-l", "1200"))
        r["tun_udp"] = dict(udp_figures(res), wall=wall, cpu=cpu)
        r["tun_udp"]["tun_drops"] = [b - a for a, b in zip(drops, tun_drops(sb, r["tunnel_dev"]))]
        log("  %.0f packets/s received, %.1f%% lost" % (r["tun_udp"]["received_pps"], r["tun_udp"]["loss_percent"]))

        r["tun_ping"] = ping(sb, "svc", TUNNEL_PEER)
        log("tunnel: ping avg %.3f ms" % r["tun_ping"]["avg"])
        r["rss_hwm_kb"] = status_kb(spid, "VmHWM")
        r["rss_end_kb"] = status_kb(spid, "VmRSS")
        log("KRService peak RSS %.1f MB" % (r["rss_hwm_kb"] / 1024))

        stopped = json.loads(reply(sb, "svc", 48, "{}")[1])
        r["stopped_state"] = stopped["state"]
        service.kill()
        appliance.stop()
        service = appliance = None

        log("bare DTLS stream, 1400-byte records")
        r["dtls_1400"] = blast_dtls(sb, 1400, seconds)
        log("  %.2f Gbit/s received (%.2f sent), %s %s" % (r["dtls_1400"]["gbps"], r["dtls_1400"]["sent_gbps"],
                                                          r["dtls_1400"]["protocol"], r["dtls_1400"]["cipher"]))

        log("DTLS tunnel: login and start")
        appliance = Appliance(sb, "appl", APPLIANCE_ADDR,
                              {"routes": LOGIN + dtls_tunnel_routes(), "tunnel": {"sessionId": "c2Vzc2lvbi0x"}},
                              "--tun", "kvapptun", "--tunnel-ipv4", TUNNEL_CLIENT, "--tunnel-peer", TUNNEL_PEER + "/24",
                              "--dtls-listen", APPLIANCE_ADDR + ":443")
        service = Service(sb, "svc").wait_ready()
        profile["trustCert"] = appliance.thumbprint()
        if json.loads(reply(sb, "svc", 8, json.dumps({"profile": profile}))[1])["state"] != 511:
            raise SystemExit("login failed")
        started = json.loads(reply(sb, "svc", 44, "{}")[1])
        if started["status"] != 0:
            raise SystemExit("DTLS tunnel start failed: %s" % started)
        connected = wait_state(sb, 1282)
        if connected["content"]["connection"]["proto"] != "dtlsvpn":
            raise SystemExit("the tunnel is not DTLS: %s" % connected["content"]["connection"])
        events = [json.loads(l) for l in appliance.file("tunnel.jsonl").decode().splitlines() if l.strip()]
        r["dtls_cipher"] = next((e["cipher"] for e in events if e.get("event") == "dtls-handshake"), "?")
        spid, apid = service.pid(), child_pid(appliance.proc)
        watched = Watched(spid, apid)
        iperf_server(sb, "appl", TUNNEL_PEER, 5203)
        log("DTLS tunnel: iperf3 TCP service host -> appliance host")
        res, wall, cpu = watched.run(lambda: iperf(sb, "svc", TUNNEL_PEER, 5203, seconds))
        r["dtls_tcp_up"] = dict(tcp_figures(res), wall=wall, cpu=cpu)
        log("  %.2f Gbit/s" % r["dtls_tcp_up"]["gbps"])
        log("DTLS tunnel: iperf3 TCP appliance host -> service host (-R)")
        res, wall, cpu = watched.run(lambda: iperf(sb, "svc", TUNNEL_PEER, 5203, seconds, "-R"))
        r["dtls_tcp_down"] = dict(tcp_figures(res), wall=wall, cpu=cpu)
        log("  %.2f Gbit/s" % r["dtls_tcp_down"]["gbps"])
        log("DTLS tunnel: iperf3 UDP, 1200-byte datagrams, unlimited rate")
        res, wall, cpu = watched.run(lambda: iperf(sb, "svc", TUNNEL_PEER, 5203, seconds, "-u", "-b", "0",
                                                   "-l", "1200"))
        r["dtls_udp"] = dict(udp_figures(res), wall=wall, cpu=cpu)
        log("  %.0f packets/s received, %.1f%% lost" % (r["dtls_udp"]["received_pps"], r["dtls_udp"]["loss_percent"]))
        r["dtls_ping"] = ping(sb, "svc", TUNNEL_PEER)
        log("DTLS tunnel: ping avg %.3f ms" % r["dtls_ping"]["avg"])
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
                notes.append("%s: the session loop of %s wanted a CPU %s of the time (ran %s)"
                             % (what, prog, share(c["demand"]), share(c["busiest_share"])))
    return notes


def render(r, command):
    m = r["machine"]
    tls16 = r["tls_16384"]["gbps"]
    bare = r["bare_tcp"]["gbps"]
    up, down = r["tun_tcp_up"], r["tun_tcp_down"]
    best = max(up["gbps"], down["gbps"])
    worst = min(up["gbps"], down["gbps"])
    rss_mb = r["rss_hwm_kb"] / 1024
    tls_ok = worst / tls16 >= TARGET_TLS_RATIO
    rss_ok = rss_mb < TARGET_RSS_MB
    cipher_match = r["tunnel_tls"]["cipher"] == r["tls_16384"]["cipher"] == r["tls_1400"]["cipher"]

    L = []
    L.append("# Tunnel benchmark")
    L.append("")
    L.append("How to run (root; two throw-away test hosts joined by a veth pair, as in the end-to-end tests):")
    L.append("")
    L.append("```")
    L.append("cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-bench")
    L.append("python3 bench/tunnel/run.py --build-dir build-bench --seconds 10")
    L.append("```")
    L.append("")
    L.append("`bench/tunnel/run.py` measures the bare link (iperf3, ping), a bare TLS stream between the same")
    L.append("hosts (`kv_tls_blaster`, same cipher as the tunnel) and the SSL-VPN tunnel of KRService to the test")
    L.append("appliance (iperf3 TCP both ways, iperf3 UDP, ping), with CPU seconds and peak RSS; then a bare DTLS")
    L.append("stream (1400-byte records) and the same transfers through the DTLS tunnel; and rewrites this file.")
    L.append("")
    L.append("## This run")
    L.append("")
    L.append("- Command: `%s`" % command)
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
    L.append("| ping, bare link (20 × 50 ms) | avg %.3f ms (min %.3f, max %.3f) |" % (r["bare_ping"]["avg"], r["bare_ping"]["min"], r["bare_ping"]["max"]))
    L.append("| ping, tunnel (20 × 50 ms) | avg %.3f ms (min %.3f, max %.3f), loss %.0f%% |" % (r["tun_ping"]["avg"], r["tun_ping"]["min"], r["tun_ping"]["max"], r["tun_ping"]["loss"]))
    L.append("| KRService peak RSS (VmHWM) | %.1f MB (RSS %.1f MB before the transfers, %.1f MB after) |"
             % (rss_mb, r["rss_start_kb"] / 1024, r["rss_end_kb"] / 1024))
    L.append("")
    L.append("CPU during the tunnel transfers: CPU seconds (utime+stime of the process); share = CPU seconds /")
    L.append("wall seconds; busiest = the share of the program's busiest thread (its session loop; 100% = one")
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
    L.append("| ping, DTLS tunnel (20 × 50 ms) | avg %.3f ms (min %.3f, max %.3f), loss %.0f%% |" % (r["dtls_ping"]["avg"], r["dtls_ping"]["min"], r["dtls_ping"]["max"], r["dtls_ping"]["loss"]))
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
    dping = r["dtls_ping"]["avg"] - r["bare_ping"]["avg"]
    L.append("")
    L.append("- DTLS tunnel TCP at least %.1f × the bare DTLS stream: %s (slower direction %.2f)"
             % (TARGET_DTLS_RATIO, "met" if dworst / d14["gbps"] >= TARGET_DTLS_RATIO else "NOT met", dworst / d14["gbps"]))
    L.append("- DTLS tunnel ping within %.1f ms of the bare link: %s (%.3f ms more)"
             % (TARGET_DTLS_PING_MS, "met" if dping <= TARGET_DTLS_PING_MS else "NOT met", dping))
    L.append("")
    L.append("## Ratios and targets")
    L.append("")
    L.append("| ratio | service → appliance | appliance → service |")
    L.append("|---|---|---|")
    L.append("| tunnel / bare TLS stream (16 KiB) | %.2f | %.2f |" % (up["gbps"] / tls16, down["gbps"] / tls16))
    L.append("| tunnel / bare TLS stream (1400 bytes) | %.2f | %.2f |" % (up["gbps"] / r["tls_1400"]["gbps"],
                                                                     down["gbps"] / r["tls_1400"]["gbps"]))
    L.append("| tunnel / bare link | %.2f | %.2f |" % (up["gbps"] / bare, down["gbps"] / bare))
    L.append("| tunnel ping / bare ping (avg) | %.1f | |" % (r["tun_ping"]["avg"] / r["bare_ping"]["avg"]))
    L.append("")
    L.append("- Tunnel throughput at least half of the bare TLS stream (16 KiB): %s (slower direction %.2f)"
             % ("met" if tls_ok else "NOT met", worst / tls16))
    L.append("- KRService peak RSS under %d MB: %s (%.1f MB)" % (TARGET_RSS_MB, "met" if rss_ok else "NOT met", rss_mb))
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
        L.append("- The test appliance is the bottleneck where its session loop is at (or near) one core: "
                 + "; ".join(appl_sat) + ". Those figures show the appliance's limit, not KRService's.")
    else:
        L.append("- The test appliance is not the bottleneck here: no thread of it wanted %s of one core." % share(SATURATED))
    if svc_sat:
        L.append("- KRService's session loop is at (or near) one core: " + "; ".join(svc_sat) + ".")
    quiet = [what for key, what in (("tun_tcp_up", "TCP service → appliance"), ("tun_tcp_down", "TCP appliance → service"))
             if all(c["demand"] < SATURATED for c in r[key]["cpu"].values())]
    if quiet:
        L.append("- %s: no session loop wanted a whole core; the inner TCP's own control limits it (its losses at"
                 % " and ".join(quiet))
        L.append("  the TUN queue, the retransmits above, and the round trip through both loops).")
    L.append("- Each tunnel end runs one I/O thread for its session, so one direction needs about one core at")
    L.append("  each end plus the iperf3 processes and the kernel's TCP on both sides; on a shared machine the")
    L.append("  figures move by some tens of percent between runs.")
    d = r["tun_udp"]["tun_drops"]
    L.append("- UDP with -b 0 sends faster than the tunnel carries; the received rate is what it carries. Of the")
    L.append("  %.0f%% lost, %d packets were dropped at the service host's full TUN queue (KRService not reading"
             % (r["tun_udp"]["loss_percent"], d[0]))
    L.append("  fast enough, or held back by the stream) and %d at the appliance's; the rest at the receiving socket."
             % d[1])
    L.append("")
    return "\n".join(L)


def main():
    check_binaries()
    command = "python3 bench/tunnel/run.py " + " ".join(shlex.quote(a) for a in sys.argv[1:])
    r = measure(ARGS.seconds)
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
