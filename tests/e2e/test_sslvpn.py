"""The SSL-VPN tunnel end to end: KRService logs in, brings the tunnel up to the test appliance, the
tunnel-mode request is the one the appliance expects, a ping and an iperf3 run cross the tunnel, the
counters grow, and a stop leaves the host as it was."""

import json
import os
import signal
import subprocess
import time
import unittest

from fixtures import (CONNECTED, CONNECTING, DISCONNECTED, LOGON_SUCCESS, SESSION, SESSION_ID, SESSION_LOGIN as LOGIN, TUN,
                      TUNNEL, office)
from kvsb import KVFRAME, ApplianceTest, child_pid, requires_root

# The post-connection scripts' list.
SCRIPTS = "/__api__/v1/client/kvpostconnectionscript"


class SslvpnHost:
    """Steps of a tunnel test on the service host (mixed into an ApplianceTest-like class)."""

    def states_until_idle(self, timeout=15):
        """Polls the state until IDLE (0); returns the distinct states seen on the way, in order."""
        deadline = time.time() + timeout
        seen = []
        while time.time() < deadline:
            state = self.reply_json(46, "{}")[1]["state"]
            if not seen or seen[-1] != state:
                seen.append(state)
            if state == 0:
                return seen
            time.sleep(0.1)
        self.fail("the service did not come back to IDLE; states %s" % seen)

    def stop_within(self, bound):
        """A stop request answered within `bound` seconds with DISCONNECTED; then the service is IDLE."""
        since = time.time()
        stopped = self.reply_json(48, "{}")[1]
        self.assertLess(time.time() - since, bound)
        self.assertEqual((stopped["status"], stopped["state"]), (0, DISCONNECTED), stopped)
        self.assertEqual(self.states_until_idle(), [0])

    def host_snapshot(self):
        ip = lambda *a: self.sb.run_in(self.host, ["ip", *a]).stdout
        # IPv4 addresses (IPv6 link-local ones of the link may still be in duplicate detection).
        return ip("-o", "-4", "addr"), ip("-o", "link"), ip("route"), ip("-6", "route"), self.sb.read(self.host, "/etc/resolv.conf")

    def login(self, appliance, server=None, **profile):
        """Logs in with the password profile; returns the reply of the login request."""
        p = office(server or self.APPLIANCE_ADDR, port="443", password="pw", trustCert=appliance.thumbprint())
        p.update(profile)
        return self.reply_json(8, json.dumps({"profile": p}))[1]

    def end_process(self, proc):
        """Ends a helper program started with the sandbox's popen (the program, not only nsenter)."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if proc.poll() is not None:
                break
            try:
                os.kill(child_pid(proc), sig)
                proc.wait(timeout=5)
            except (AssertionError, ProcessLookupError, subprocess.TimeoutExpired):
                pass
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        for pipe in (proc.stdout, proc.stderr):
            pipe.close()

    def assert_ping(self, count=2):
        """A ping crosses the tunnel to the appliance's end."""
        ping = self.sb.run_in(self.host, ["ping", "-c", str(count), "-W", "2", "203.0.113.1"], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

    def served_while_scripts_stall(self, appliance):
        """While `appliance` stalls the script list, the state stays CONNECTING and packets cross the
        tunnel; a stop ends the downloads and takes the host back."""
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        deadline = time.time() + 20
        while not [r for r in appliance.requests() if r["path"] == SCRIPTS]:
            self.assertLess(time.time(), deadline, "the script list was never asked for")
            time.sleep(0.1)
        self.assert_ping(3)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], CONNECTING)
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.states_until_idle(), [0])
        self.assertEqual(self.host_snapshot(), before)

    def service_log(self):
        return self.services[-1].log()

    def connects(self, appliance):
        return [r for r in appliance.requests() if r["method"] == "CONNECT"]

    def send_later(self, code, text="{}"):
        """Sends a request from a background process; finish_later() reads its reply."""
        return self.sb.popen(self.host, [KVFRAME, "--timeout", "40", str(code), text])

    def finish_later(self, proc, timeout=45):
        out, err = proc.communicate(timeout=timeout)
        self.assertEqual(proc.returncode, 0, out + err)
        lines = out.splitlines()
        return int(lines[0].split("=", 1)[1]), json.loads(lines[1])


@requires_root
class SslvpnTest(SslvpnHost, ApplianceTest):
    def test_login_tunnel_ping_and_stop(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL, "tunnel": {"sessionId": SESSION}}, *TUN)
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        code, started = self.reply_json(44, "{}")
        self.assertEqual(started["status"], 0, started)
        connected = self.wait_state(CONNECTED)
        self.assertEqual(connected["content"]["connection"]["ipv4"], "203.0.113.10")

        # The tunnel-mode request as the appliance read it: its lines in order, the session id decoded,
        # the User-Agent and device id those of the service's HTTPS requests.
        connects = self.connects(appliance)
        self.assertEqual(len(connects), 1)
        params = [r for r in appliance.requests() if r["path"] == "/__api__/v1/client/vpnparameters"][-1]
        self.assertEqual(connects[0]["path"], "localhost:0")
        self.assertEqual(list(connects[0]["headers"].items()), [
            ("x-sslvpn-protocol", "2.0"), ("x-sslvpn-service", "KORAVEL"), ("proxy-authorization", SESSION_ID),
            ("user-agent", params["headers"]["user-agent"]), ("x-device-id", params["headers"]["x-device-id"]),
            ("frame-encode", "off"), ("x-kr-protocol", "2.0"), ("x-kr-comp", "false")])
        self.assertEqual(connects[0]["body"], "")

        first = self.reply_json(46, "{}")[1]["content"]["connection"]
        ping = self.sb.run_in(self.host, ["ping", "-c", "3", "-W", "2", "203.0.113.1"], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        second = self.reply_json(46, "{}")[1]["content"]["connection"]
        self.assertGreater(second["recvBytes"], first["recvBytes"])
        self.assertGreater(second["sentBytes"], first["sentBytes"])

        # A short iperf3 run to the appliance's end of the tunnel: every byte it sent went through the
        # stream, so the sent counter grows by at least that much.
        server = self.sb.popen(self.appl_host, ["iperf3", "-s", "-1", "-B", "203.0.113.1"])
        self.addCleanup(self.end_process, server)
        listening = lambda: "203.0.113.1:5201" in self.sb.run_in(self.appl_host, ["ss", "-Hltn"]).stdout
        for _ in range(100):
            if listening():
                break
            time.sleep(0.05)
        run = self.sb.run_in(self.host, ["iperf3", "-c", "203.0.113.1", "-t", "2", "-J", "--connect-timeout", "2000"],
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr)
        self.assertNotIn("error", json.loads(run.stdout), run.stdout[-2000:])
        result = json.loads(run.stdout)["end"]
        self.assertGreater(result["sum_received"]["bytes"], 0)
        third = self.reply_json(46, "{}")[1]["content"]["connection"]
        self.assertGreaterEqual(third["sentBytes"] - second["sentBytes"], result["sum_sent"]["bytes"])
        self.assertGreater(third["recvBytes"], second["recvBytes"])

        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertEqual(self.host_snapshot(), before)

    def test_stalled_downloads_leave_the_tunnel_served(self):
        """The post-connection downloads run beside the stream's loop."""
        stalled = [dict(r, reply={"fault": "stall"}) if r["path"] == SCRIPTS else r for r in TUNNEL]
        appliance = self.appliance({"routes": LOGIN + stalled, "tunnel": {"sessionId": SESSION}}, *TUN)
        self.served_while_scripts_stall(appliance)

if __name__ == "__main__":
    unittest.main()
