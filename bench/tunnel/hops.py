#!/usr/bin/env python3
"""Where one round trip through the stream (or DTLS) tunnel spends its time, hop by hop.

Run as root after building, like run.py:

    python3 bench/tunnel/hops.py --build-dir build [--dtls] [--interval 0.05] [--count 60]

It brings up the tunnel between the two test hosts as run.py does, records the system calls and the
scheduler's wake-ups and switches of the whole machine (`perf record`, raw_syscalls and sched
tracepoints) while ping sends `count` echoes through the tunnel, and cuts each echo's path into
hops: ping's send, the service's stream thread woken and on a CPU, its write to the TLS socket, the
appliance's thread woken and on a CPU, its write of the request to its TUN device, its write of the
reply to the socket, the service's thread woken again and on a CPU, its write to the TUN device, and
ping woken and on a CPU with the reply. It prints the median and 90th percentile of each hop.
The tracing itself slows every system call a little: read the hops side by side, not as absolutes.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
p.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build"))
p.add_argument("--dtls", action="store_true", help="the DTLS tunnel instead of the stream")
p.add_argument("--interval", type=float, default=0.05)
p.add_argument("--count", type=int, default=60)
p.add_argument("--profile", action="store_true",
               help="instead of the hops: where the two programs' session threads spend their time (perf record -g)")
p.add_argument("--sort", default="comm,dso,sym", help="perf report's --sort with --profile")
p.add_argument("--event", action="append", default=[], help="a further tracepoint for --timeline")
p.add_argument("--timeline", action="store_true", help="also print every event of one echo")
ARGS = p.parse_args()

# run.py's pieces (it reads its own arguments when imported).
sys.argv = [sys.argv[0], "--build-dir", ARGS.build_dir, "--only", "latency", "--output", "-"]
sys.path.insert(0, HERE)
import run  # noqa: E402

SENDS = {1, 20, 44, 46, 307}  # write, writev, sendto, sendmsg, sendmmsg

LINE = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$")


def events(path):
    out = subprocess.run(["perf", "script", "-i", path, "-F", "comm,tid,cpu,time,event,trace"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        comm, tid, cpu, t, ev, rest = m.groups()
        e = {"comm": comm, "tid": int(tid), "cpu": int(cpu), "t": float(t) * 1e3, "ev": ev.rstrip(":")}
        if e["ev"].startswith("raw_syscalls"):
            n = re.search(r"NR (\d+)", rest)
            e["nr"] = int(n.group(1)) if n else -1
        elif e["ev"] == "sched:sched_wakeup":
            e["pid"] = int(re.search(r"pid=(\d+)", rest).group(1))
        elif e["ev"] == "sched:sched_switch":
            e["next"] = int(re.search(r"next_pid=(\d+)", rest).group(1))
        yield e


def threads(pid):
    return {int(t) for t in os.listdir("/proc/%d/task" % pid)}


def hops(evs, svc, appl, ping_comm="ping"):
    """Cuts the events into echoes and gives each echo's milestone times."""
    # Milestones: (name, predicate on an event, given the tid found so far).
    def woken(group):
        return lambda e, s: e["ev"] == "sched:sched_wakeup" and e["pid"] in group
    def running(e, s):
        return e["ev"] == "sched:sched_switch" and e["next"] == s["woken"]
    def sends(group):
        return lambda e, s: e["ev"] == "raw_syscalls:sys_enter" and e["tid"] in group and e["nr"] in SENDS
    steps = [
        ("ping sends", lambda e, s: e["ev"] == "raw_syscalls:sys_enter" and e["comm"] == ping_comm and e["nr"] == 44),
        ("service woken", woken(svc)), ("service on CPU", running), ("service writes socket", sends(svc)),
        ("appliance woken", woken(appl)), ("appliance on CPU", running), ("appliance writes TUN", sends(appl)),
        ("appliance writes socket", sends(appl)),
        ("service woken again", woken(svc)), ("service on CPU again", running), ("service writes TUN", sends(svc)),
        ("ping woken", lambda e, s: e["ev"] == "sched:sched_wakeup" and e["pid"] == s["ping"]),
        ("ping on CPU", running),
        ("ping has the reply", lambda e, s: e["ev"] == "raw_syscalls:sys_exit" and e["tid"] == s["ping"] and e["nr"] == 47),
    ]
    echoes, cur, state, i = [], None, {}, 0
    for e in evs:
        if steps[0][1](e, state):
            if cur and i == len(steps):
                echoes.append(cur)
            cur, state, i = [e["t"]], {"ping": e["tid"]}, 1
            continue
        if cur is None or i >= len(steps):
            continue
        if steps[i][1](e, state):
            cur.append(e["t"])
            if e["ev"] == "sched:sched_wakeup":
                state["woken"] = e["pid"]
            i += 1
    if cur and i == len(steps):
        echoes.append(cur)
    return [s[0] for s in steps], echoes


def where_time_goes(sb, *pids):
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        rec = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "20000", "-o", data, "-p",
                                ",".join(map(str, pids))], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        run.ping(sb, "svc", run.TUNNEL_PEER, ARGS.count, ARGS.interval)
        rec.send_signal(2)
        rec.wait(timeout=60)
        out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", ARGS.sort,
                              "-g", "none", "--percent-limit", "0.15"], capture_output=True, text=True).stdout
        print("\n".join(l for l in out.splitlines() if l.strip() and not l.startswith("#")))


def timeline(evs, echo, tids):
    """Every event of the tunnel's programs and of ping during one echo, with its time from the send."""
    t0, t1 = echo[0], echo[-1]
    for e in evs:
        if t0 <= e["t"] <= t1 and (e["tid"] in tids or e["comm"] == "ping" or e.get("pid") in tids
                                    or e.get("next") in tids or e["ev"] in ARGS.event):
            what = e["ev"].split(":")[1]
            if "nr" in e:
                what += " %d" % e["nr"]
            for k in ("pid", "next"):
                if k in e:
                    what += " %s=%d" % (k, e[k])
            print("  %8.1f  cpu%-2d %-12s %6d  %s" % ((e["t"] - t0) * 1e3, e["cpu"], e["comm"][:12], e["tid"], what))


def main():
    if os.geteuid() != 0:
        raise SystemExit("run as root")
    sb = run.Sandbox()
    service = appliance = None
    try:
        run.join_hosts(sb)
        appliance = run.tunnel_appliance(sb, dtls=ARGS.dtls)
        service = run.Service(sb, "svc").wait_ready()
        run.log_in(sb, appliance)
        run.start_tunnel(sb)
        run.ping(sb, "svc", run.TUNNEL_PEER, 5, 0.05)
        svc, appl = threads(service.pid()), threads(run.child_pid(appliance.proc))
        if ARGS.profile:
            return where_time_goes(sb, service.pid(), run.child_pid(appliance.proc))
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "perf.data")
            rec = subprocess.Popen(["perf", "record", "-q", "-a", "-o", data, "-e", "raw_syscalls:sys_enter",
                                    "-e", "raw_syscalls:sys_exit", "-e", "sched:sched_wakeup",
                                    "-e", "sched:sched_switch", *sum((["-e", x] for x in ARGS.event), [])], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            run.ping(sb, "svc", run.TUNNEL_PEER, ARGS.count, ARGS.interval)
            rec.send_signal(2)
            rec.wait(timeout=60)
            evs = list(events(data))
            names, echoes = hops(evs, svc, appl)
            if ARGS.timeline and len(echoes) > 2:
                timeline(evs, echoes[len(echoes) // 2], svc | appl)
    finally:
        if service:
            service.kill()
        if appliance:
            appliance.stop()
        sb.close()
    if not echoes:
        raise SystemExit("no whole echo found in the trace")
    print("%d echoes %g ms apart through the %s tunnel (hop: median, 90th percentile, in µs)"
          % (len(echoes), ARGS.interval * 1e3, "DTLS" if ARGS.dtls else "stream"))
    total = [e[-1] - e[0] for e in echoes]
    for k in range(1, len(names)):
        d = sorted((e[k] - e[k - 1]) * 1e3 for e in echoes)
        print("  %-26s -> %-26s %7.1f %7.1f" % (names[k - 1], names[k], statistics.median(d), d[int(0.9 * len(d))]))
    t = sorted(x * 1e3 for x in total)
    print("  %-55s %7.1f %7.1f" % ("whole round trip (traced)", statistics.median(t), t[int(0.9 * len(t))]))


if __name__ == "__main__":
    main()
