"""The host after the ways a tunnel can end without a plain stop, end to end with KRService's real SSL-VPN
transport and the test appliance: an interface set-up that fails on a route or on its DNS step, the
service ended by SIGTERM with the tunnel up, and the service killed with the tunnel up and started
again, with the resolver as an openresolv record and as the resolver file mounted over
/etc/resolv.conf, and a stop while WireGuard's `wg-quick up` runs. Each leaves the links, routes of
both families, packet filters of both families and the resolver as they were, and no program of the
start running."""

import copy
import os
import re
import signal
import time
import unittest

from fixtures import CONNECTED, DISCONNECTED, DISCONNECTING, LOGON_SUCCESS, SESSION_LOGIN as LOGIN, TUN, TUNNEL
from kvsb import ApplianceTest, requires_root
from test_sslvpn import SslvpnHost
from test_sslvpn_faults import FaultSteps
from test_wireguard import BEHIND, TOOLS, WireguardHost

PARAMS = "/__api__/v1/client/vpnparameters"
LOGOUT = "/__api__/v1/logon/logout"
COUNTERS = re.compile(r"\[\d+:\d+\]")
BUILTIN = {"INPUT", "FORWARD", "OUTPUT", "PREROUTING", "POSTROUTING"}


def tunnel_routes(v4):
    """The tunnel routes with another "allowedIPsv4"."""
    routes = copy.deepcopy(TUNNEL)
    for r in routes:
        if r["path"] == PARAMS:
            r["reply"]["body"]["allowedIPsv4"] = v4
    return routes


class HostSteps(FaultSteps):
    def host_snapshot(self):
        run = lambda *cmd: self.sb.run_in(self.host, list(cmd)).stdout
        # The chains of our own and every rule; the built-in chains appear (empty) with a table once any
        # program has used it, and the counters change by themselves.
        filters = lambda prog: [COUNTERS.sub("", l) for l in run(prog).splitlines()
                                if l.startswith("-") or (l.startswith(":") and l.split()[0][1:] not in BUILTIN)]
        return {
            "addr": run("ip", "-o", "-4", "addr"),
            "link": run("ip", "-o", "link"),
            "route": run("ip", "route"),
            "route6": run("ip", "-6", "route"),
            "iptables": filters("iptables-save"),
            "ip6tables": filters("ip6tables-save"),
            "resolv.conf": self.sb.read(self.host, "/etc/resolv.conf"),
            "resolvconf": run("resolvconf", "-l"),
        }

    def logouts(self, appliance):
        return len([r for r in appliance.requests() if r["path"] == LOGOUT])

    def ping(self, timeout=2):
        return self.sb.run_in(self.host, ["ping", "-c", "1", "-W", str(timeout), "203.0.113.1"], timeout=20).returncode

    def connect(self, appliance):
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        self.assertEqual(self.ping(), 0)

    def expect_set_up_taken_back(self, appliance, before):
        """A start whose interface set-up fails: never CONNECTED, one logout, the host as before."""
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        logouts = self.logouts(appliance)
        started = self.reply_json(44, "{}")[1]
        self.assertEqual(started["status"], 0, started)
        states = self.states_until_idle()
        self.assertNotIn(CONNECTED, states)
        self.assertEqual(self.host_snapshot(), before)
        self.assertNotEqual(self.ping(timeout=1), 0)
        self.assertEqual(self.logouts(appliance), logouts + 1)
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], 0)  # nothing is left to stop


@requires_root
class HostCleanupTest(HostSteps, ApplianceTest):
    def test_a_route_colliding_with_the_host_link_takes_the_whole_set_up_back(self):
        # The second route is the host's own link: its "ip route add" meets "File exists".
        appliance = self.appliance({"routes": LOGIN + tunnel_routes("203.0.113.0/24,198.51.100.0/24")}, *TUN)
        self.start()
        before = self.host_snapshot()
        self.expect_set_up_taken_back(appliance, before)
        log = self.service_log()
        self.assertIn("Failed to config interface vltr_ssltunnel ipv4 route 198.51.100.0/24", log)

        # The service is not stuck: the next connection comes up and stops as usual.
        appliance.control("scenario", {"routes": LOGIN + TUNNEL})
        self.connect(appliance)
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.assertEqual(self.states_until_idle()[-1], 0)
        self.assertEqual(self.host_snapshot(), before)

    def test_sigterm_with_the_tunnel_up_stops_it_first(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL}, *TUN)
        service = self.start()
        before = self.host_snapshot()
        self.connect(appliance)
        self.assertNotEqual(self.host_snapshot(), before)
        logouts = self.logouts(appliance)
        code, out, _ = service.stop(signal.SIGTERM, timeout=20)
        self.assertEqual((code, out.strip()), (0, "Daemon was killed"))
        self.assertEqual(self.host_snapshot(), before)
        self.assertEqual(self.logouts(appliance), logouts + 1)
        log = self.service_log()
        self.assertLess(log.index("Stopping the tunnel before the service ends"), log.index("User logout result"))

        # A start then finds nothing to clean.
        self.start()
        self.assertNotIn("left by an earlier run", self.service_log())
        self.assertEqual(self.host_snapshot(), before)

    def test_a_stop_signal_with_the_appliance_silent_takes_the_host_back(self):
        """The appliance stops answering (its host drops what the service sends), then a stop signal
        arrives with the tunnel up, or while a disconnect waits for its logout: the logout is given up
        and the service ends with the host as before, within the shutdown's bound."""
        appliance = self.appliance({"routes": LOGIN + TUNNEL}, *TUN)
        silence = ["iptables", "-I", "INPUT", "-i", "eth0", "-j", "DROP"]
        ended = {signal.SIGTERM: "Daemon was killed", signal.SIGINT: "Daemon was interrupted by system signal"}
        for sig, during_disconnect in ((signal.SIGTERM, False), (signal.SIGTERM, True), (signal.SIGINT, True)):
            with self.subTest(signal=sig.name, during_disconnect=during_disconnect):
                service = self.start()
                before = self.host_snapshot()
                self.connect(appliance)
                self.assertEqual(self.sb.run_in(self.appl_host, silence).returncode, 0)
                self.addCleanup(self.sb.run_in, self.appl_host, ["iptables", "-F", "INPUT"])
                stop = None
                if during_disconnect:
                    stop = self.send_later(48)
                    self.addCleanup(self.end_process, stop)
                    self.wait_state(DISCONNECTING)
                logged = len(self.service_log())
                began = time.monotonic()
                code, out, _ = service.stop(sig, timeout=30)
                took = time.monotonic() - began
                self.assertEqual((code, out.strip()), (0, ended[sig]))
                self.assertEqual(self.host_snapshot(), before)
                self.assertLess(took, 10 + 3, "the shutdown's bound, with headroom for a busy host")
                log = self.service_log()[logged:]
                self.assertIn("Failed to log out", log)
                self.assertNotIn("did not stop within", log)
                self.assertEqual(self.sb.run_in(self.appl_host, ["iptables", "-F", "INPUT"]).returncode, 0)

    def test_a_start_after_a_kill_with_the_tunnel_up_cleans_the_host(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL}, *TUN)
        service = self.start()
        before = self.host_snapshot()
        self.connect(appliance)
        service.kill()
        left = self.host_snapshot()
        # What a kill leaves: the chains, the resolver entry and the appliance route (the device went
        # with the process's descriptor).
        for part in ("iptables", "resolvconf", "route"):
            self.assertNotEqual(left[part], before[part], part)
        self.assertTrue(any(":koravel" in l for l in left["iptables"]), left["iptables"])

        self.start()
        self.assertEqual(self.host_snapshot(), before)
        log = self.service_log()
        for what in ("Removing the iptables chain koravel left by an earlier run",
                     "Removing the ip6tables chain koravel left by an earlier run",
                     "Removing the resolver entry of vltr_ssltunnel left by an earlier run",
                     "Removing the appliance route 198.51.100.2/32 "):
            self.assertIn(what, log)
        # The service still works after the clean-up.
        self.connect(appliance)
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.assertEqual(self.states_until_idle()[-1], 0)
        self.assertEqual(self.host_snapshot(), before)


# wg-quick whose first "up" takes its time: it starts a helper that ignores SIGTERM and writes every
# 0.1 s, and its own SIGTERM trap takes 2 s before it writes once more. Everything else is wg-quick's.
SLOW_WG_QUICK = """#!/bin/bash
if [ "$1" = up ] && mkdir /tmp/wgq.first 2>/dev/null; then
    (trap '' TERM; while :; do echo tick >> /tmp/wgq.alive; sleep 0.1; done) &
    trap 'sleep 2; echo late >> /tmp/wgq.alive; exit 1' TERM
    echo $$ > /tmp/wgq.pid
    while :; do sleep 0.1; done
fi
exec "$(command -v wg-quick)" "$@"
"""


@requires_root
class WireguardBringUpStopTest(WireguardHost, SslvpnHost, ApplianceTest):
    def bring_up_processes(self):
        """The processes of the stand-in's bring-up that still run (a zombie has ended)."""
        ps = self.sb.run_in(self.host, ["ps", "-eo", "stat=,args="]).stdout
        marks = ("timeout ", "wg-quick", "sleep 0.1")
        return [l for l in ps.splitlines() if any(m in l for m in marks) and not l.lstrip().startswith("Z")]

    def test_a_stop_during_wg_quick_up_ends_it_and_all_it_started(self):
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys))
        with open(self.sb.path(self.host, "/tmp/wgq"), "w") as f:
            f.write(SLOW_WG_QUICK)
        os.chmod(self.sb.path(self.host, "/tmp/wgq"), 0o755)
        r = self.sb.run_in(self.host, ["ln", "-sfn", "/tmp/wgq", TOOLS + "/wg-quick"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        deadline = time.time() + 20
        while not os.path.exists(self.sb.path(self.host, "/tmp/wgq.pid")) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(self.sb.path(self.host, "/tmp/wgq.pid")), "wg-quick up never ran")
        time.sleep(0.3)  # its helper is writing
        self.assertTrue(self.bring_up_processes())

        stopped = self.reply_json(48, "{}")[1]
        self.assertEqual((stopped["status"], stopped["state"]), (0, DISCONNECTED), stopped)
        time.sleep(1)
        self.assertEqual(self.bring_up_processes(), [])
        alive = self.sb.read(self.host, "/tmp/wgq.alive")
        time.sleep(0.5)
        self.assertEqual(self.sb.read(self.host, "/tmp/wgq.alive"), alive, "something of the bring-up writes on")
        self.assertNotIn(b"late", alive)
        self.assertEqual(self.states_until_idle(), [0])
        self.assertEqual(self.host_snapshot(), before)

        # The next connect runs wg-quick itself and comes up.
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED, timeout=40)
        ping = self.sb.run_in(self.host, ["ping", "-c", "1", "-W", "2", BEHIND], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.wait_disconnected()
        self.assertEqual(self.host_snapshot(), before)


RESOLVER_FILE = "/run/koravel/resolv.conf"


@requires_root
class ResolverFileTest(HostSteps, ApplianceTest):
    """Without openresolv the tunnel's resolver file, kept in root's own folder under /run, is mounted
    over /etc/resolv.conf."""

    def setUp(self):
        super().setUp()
        # This host's resolvconf is taken away, so the service detects none.
        r = self.sb.run_in(self.host, ["mv", "/usr/sbin/resolvconf", "/usr/sbin/resolvconf.hidden"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def as_root(self, *cmd):
        r = self.sb.run_in(self.host, list(cmd))
        self.assertEqual(r.returncode, 0, r.stderr)

    def resolver(self):
        return self.sb.read(self.host, "/etc/resolv.conf").decode()

    def test_a_folder_planted_in_dev_shm_does_not_matter_and_a_kill_leaves_no_mount(self):
        # Any user can make this folder in the world-writable /dev/shm.
        self.as_root("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "mkdir", "/dev/shm/resolv.conf")
        appliance = self.appliance({"routes": LOGIN + TUNNEL}, *TUN)
        service = self.start()
        before = self.host_snapshot()
        self.connect(appliance)
        text = self.resolver()
        self.assertTrue(text.startswith("# This file was generated by Koravel for use with\n"
                                        "# the Koravel interface vltr_ssltunnel."), text)
        self.assertIn("nameserver 203.0.113.53\n", text)
        self.assertTrue(os.path.isdir(self.sb.path(self.host, "/dev/shm/resolv.conf")))
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.assertEqual(self.states_until_idle()[-1], 0)
        self.assertEqual(self.host_snapshot(), before)
        self.assertFalse(os.path.exists(self.sb.path(self.host, RESOLVER_FILE)))

        # A run killed with the tunnel up leaves the mount; the next start removes it.
        self.connect(appliance)
        service.kill()
        self.assertIn("nameserver 203.0.113.53\n", self.resolver())
        self.start()
        self.assertEqual(self.host_snapshot(), before)
        self.assertIn("Removing the resolver file of vltr_ssltunnel mounted over /etc/resolv.conf by an earlier run",
                      self.service_log())
        self.assertFalse(os.path.exists(self.sb.path(self.host, RESOLVER_FILE)))

    def test_a_dns_set_up_that_fails_fails_the_start_and_takes_everything_back(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL}, *TUN)
        self.start()
        before = self.host_snapshot()
        cases = [
            # (what breaks the DNS step, its text in the log, what mends it)
            (["sh", "-c", "mkdir -p /run/koravel && chmod 0777 /run/koravel"],
             "/run/koravel is writable by others (mode 0777)", ["chmod", "0755", "/run/koravel"]),
            (["mkdir", "-p", RESOLVER_FILE], "rename", ["rmdir", RESOLVER_FILE]),
        ]
        for breaks, text, mends in cases:
            with self.subTest(text):
                self.as_root(*breaks)
                self.expect_set_up_taken_back(appliance, before)
                self.assertIn("Failed to config DNS server or suffix, the error is ", self.service_log())
                self.assertIn(text, self.service_log())
                self.as_root(*mends)

        # The service is not stuck: the next connection comes up and stops as usual.
        self.connect(appliance)
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.assertEqual(self.states_until_idle()[-1], 0)
        self.assertEqual(self.host_snapshot(), before)


if __name__ == "__main__":
    unittest.main()
