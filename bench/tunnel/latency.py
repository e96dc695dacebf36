"""Round trips through the tunnels, interleaved with the bare link's in one run.

Each path is pinged at three rates: 1 ms apart (a steady interactive stream; the CPUs hardly sleep),
50 ms apart (typing; the session threads sleep between echoes) and 1 s apart (a quiet tunnel, the
"Try it" ping). At 1 ms and 50 ms the paths take turns in short rounds, one path at a time, so that
a slow spell of the shared machine falls on every path alike; at 1 s all paths are pinged at once,
their echoes spread evenly over the second, so each path still waits a whole second between its
echoes. Every figure of a tunnel is read as a difference to the bare link's of the same phase.
"""

import re
import statistics
import subprocess
import time

# (name, interval in seconds, echoes per path, rounds). 3,000 echoes at 1 ms in 6 rounds of 500;
# 200 at 50 ms in 4 rounds of 50; 30 at 1 s, all paths together.
RATES = (("1ms", 0.001, 3000, 6), ("50ms", 0.05, 200, 4), ("1s", 1.0, 30, 1))

# Aims of the stream and DTLS tunnels, as differences to the bare link (ms) and the share of slow
# echoes at 1 ms intervals.
AIM_P50 = {"1ms": 0.1, "50ms": 0.2, "1s": 0.3}
AIM_P99_1MS = 0.5
AIM_SLOW_SHARE_1MS = 0.005
SLOW_MS = 1.0


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * len(v)))]


def _argv(addr, count, interval):
    return ["ping", "-n", "-c", str(count), "-i", "%g" % interval, "-W", "2", "-w",
            str(int(count * interval * 2 + 10)), addr]


def _times(out):
    return [float(t) for t in re.findall(r"time=([\d.]+) ms", out)]


def _echoes(sb, host, addr, count, interval):
    r = sb.run_in(host, _argv(addr, count, interval), timeout=int(count * interval * 2 + 40))
    return _times(r.stdout)


def _together(sb, paths, count, interval):
    """All paths at once, their first echoes spread evenly over one interval."""
    procs = []
    for i, (name, (host, addr)) in enumerate(paths.items()):
        if i:
            time.sleep(interval / len(paths))
        procs.append((name, subprocess.Popen(sb.argv(host, _argv(addr, count, interval)), stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)))
    got = {}
    for name, p in procs:
        out, _ = p.communicate(timeout=int(count * interval * 2 + 40))
        got[name] = _times(out)
    return got


def summary(times, sent):
    if not times:
        return {"p50": float("nan"), "p99": float("nan"), "slow": 1.0, "count": 0, "loss": 1.0}
    return {"p50": percentile(times, 0.5), "p99": percentile(times, 0.99), "mean": statistics.fmean(times),
            "max": max(times), "slow": sum(t > SLOW_MS for t in times) / len(times), "count": len(times),
            "loss": 1.0 - len(times) / sent}


def measure(sb, paths, log=print):
    """paths: {name: (host, address)}, the bare link's first. Gives {rate: {name: summary}}."""
    for host, addr in paths.values():  # neighbours resolved, handshakes made
        _echoes(sb, host, addr, 5, 0.05)
    result = {}
    names = list(paths)
    for rate, interval, count, rounds in RATES:
        got = {n: [] for n in names}
        if rounds == 1:
            got = _together(sb, paths, count, interval)
        else:
            for k in range(rounds):
                order = names[k % len(names):] + names[:k % len(names)]
                for n in order:
                    got[n] += _echoes(sb, *paths[n], count // rounds, interval)
        result[rate] = {n: summary(got[n], count) for n in names}
        log("  ping %s apart: " % rate + ", ".join("%s p50 %.3f p99 %.3f >1ms %.1f%%" % (
            n, s["p50"], s["p99"], 100 * s["slow"]) for n, s in result[rate].items()))
    return result


def aims(lat, tunnels):
    """(aim, figure, met) for each tunnel named in `tunnels`, against the bare link of its phase."""
    out = []
    for name in tunnels:
        phase = next(p for p in lat.values() if name in p["1ms"])
        for rate, limit in AIM_P50.items():
            d = phase[rate][name]["p50"] - phase[rate]["bare link"]["p50"]
            out.append(("%s ping p50 ≤ bare link + %.1f ms, %s apart" % (name, limit, rate.replace("ms", " ms").replace("1s", "1 s")),
                        "%+.3f ms" % d, d <= limit))
        d = phase["1ms"][name]["p99"] - phase["1ms"]["bare link"]["p99"]
        out.append(("%s ping p99 ≤ bare link + %.1f ms, 1 ms apart" % (name, AIM_P99_1MS), "%+.3f ms" % d,
                    d <= AIM_P99_1MS))
        s = phase["1ms"][name]["slow"]
        out.append(("%s echoes over 1 ms < %.1f%%, 1 ms apart" % (name, 100 * AIM_SLOW_SHARE_1MS),
                    "%.2f%%" % (100 * s), s < AIM_SLOW_SHARE_1MS))
    return out


def render(lat):
    """The table of every phase: p50 / p99 (difference to the bare link) and the share over 1 ms."""
    L = ["| phase | path | 1 ms apart: p50, p99 (ms), > 1 ms | 50 ms apart: p50, p99 | 1 s apart: p50, p99 |",
         "|---|---|---|---|---|"]
    for phase, rates in lat.items():
        for name in rates["1ms"]:
            cells = []
            for rate, *_ in RATES:
                s, b = rates[rate][name], rates[rate]["bare link"]
                if name == "bare link":
                    cell = "%.3f, %.3f" % (s["p50"], s["p99"])
                else:
                    cell = "%.3f (%+.3f), %.3f (%+.3f)" % (s["p50"], s["p50"] - b["p50"], s["p99"], s["p99"] - b["p99"])
                if rate == "1ms":
                    cell += ", %.2f%%" % (100 * s["slow"])
                if s["loss"] > 0.005:
                    cell += " (%.1f%% lost)" % (100 * s["loss"])
                cells.append(cell)
            L.append("| %s | %s | %s |" % (phase, name, " | ".join(cells)))
    return L
