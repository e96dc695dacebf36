"""The reconnect of the SSL-VPN tunnel end to end: the appliance cuts the stream of a connected tunnel and
KRService (real transport, polling the appliance every half second) brings it back, ends it, or logs in
again, by what the appliance says about the session."""

import json
import os
import time
import unittest

from kvsb import BUILD_DIR, SANITIZED, ApplianceTest, requires_root
from test_sslvpn import LOGIN
from test_tunnel_control import TUNNEL

KRSERVICE_QUICK_RECONNECT = os.path.join(BUILD_DIR, "tests", "tools", "KRService-quick-reconnect")
SESSION = "c2Vzc2lvbi0x"
CLOSED = {"fault": "close"}

CONNECTED, RECONNECTING, DISCONNECTED = 1282, 1283, 1285


def session_status(*replies):
    return {"method": "GET", "path": "/__api__/v1/client/sessionstatus", "replies": list(replies)}


def status(word):
    return {"status": 200, "body": {"status": word}}


@requires_root
class ReconnectTest(ApplianceTest):
    def setUp(self):
        super().setUp()
        self.service = None

    def connect(self, extra_routes):
        scenario = {"routes": extra_routes + LOGIN + TUNNEL, "tunnel": {"sessionId": SESSION}}
        self.appl = self.appliance(scenario, "--tun", "kvapptun", "--tunnel-ipv4", "203.0.113.10",
                                   "--tunnel-peer", "203.0.113.1/24")
        self.service = self.start(binary=KRSERVICE_QUICK_RECONNECT)
        self.before = self.host_snapshot()
        profile = {"name": "office", "server": self.APPLIANCE_ADDR, "domain": "LocalDomain", "domainType": "local",
                   "port": "443", "username": "u", "password": "pw", "trustCert": self.appl.thumbprint()}
        self.assertEqual(self.reply_json(8, json.dumps({"profile": profile}))[1]["state"], 511)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        self.assert_ping()

    def host_snapshot(self):
        ip = lambda *a: self.sb.run_in(self.host, ["ip", *a]).stdout
        return (ip("-o", "-4", "addr"), ip("-o", "link"), ip("route"), ip("-6", "route"),
                self.sb.read(self.host, "/etc/resolv.conf"))

    def wait_state(self, state, timeout=30):
        deadline = time.time() + timeout
        reply = None
        while time.time() < deadline:
            reply = self.reply_json(46, "{}")[1]
            if reply["state"] == state:
                return reply
            time.sleep(0.1)
        self.fail("state %d not reached; last reply %s\n%s" % (state, reply, self.service.log()[-3000:]))

    def assert_ping(self):
        ping = self.sb.run_in(self.host, ["ping", "-c", "2", "-W", "2", "203.0.113.1"], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

    def control(self, path, body=None):
        r = self.sb.run_in(self.appl_host, ["curl", "-sk", "-X", "POST", "--data-binary", json.dumps(body or {}),
                                            "https://%s/__kvtest__/%s" % (self.APPLIANCE_ADDR, path)])
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def drop(self):
        self.assertEqual(self.control("tunnel-drop"), {"dropped": True})

    def tunnel_requests(self):
        return [r for r in self.appl.requests() if r["method"] == "CONNECT"]

    def counts(self):
        pid = self.service.pid()
        return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))

    def test_an_active_session_comes_back_and_repeated_cuts_leave_nothing_behind(self):
        self.connect([session_status(status("active"))])
        baseline = None
        for cycle in range(4):
            self.drop()
            self.wait_state(RECONNECTING, timeout=10)
            reply = self.wait_state(CONNECTED)
            self.assertEqual(reply["content"]["connection"]["ipv4"], "203.0.113.10")
            self.assert_ping()
            self.assertEqual(len(self.tunnel_requests()), cycle + 2)
            if baseline is None:
                baseline = self.counts()
            else:
                self.assertEqual(self.counts(), baseline, "descriptors and tasks after cut %d" % cycle)
        self.assertIn("Session status is active", self.service.log())
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.host_snapshot(), self.before)

    def appliance_iptables(self, action, rule):
        r = self.sb.run_in(self.appl_host, ["iptables", action, *rule], timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_an_appliance_gone_silent_is_seen_and_reconnected(self):
        self.connect([session_status(status("active"))])
        # The appliance's host drops every packet of its port 443 (the stream and the HTTPS queries)
        # without a word: no reset, no close, only silence.
        silence = [["INPUT", "-p", "tcp", "--dport", "443", "-j", "DROP"],
                   ["OUTPUT", "-p", "tcp", "--sport", "443", "-j", "DROP"]]
        for rule in silence:
            self.appliance_iptables("-I", rule)
        # The stream's keep-alive and user timeout see the dead peer within 30 seconds; 60 is only the
        # test's limit.
        self.wait_state(RECONNECTING, timeout=60)
        for rule in silence:
            self.appliance_iptables("-D", rule)
        self.wait_state(CONNECTED, timeout=60)
        self.assert_ping()
        self.assertEqual(len(self.tunnel_requests()), 2)
        with open("/proc/%d/status" % self.service.pid()) as f:
            hwm = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]
        self.assertLess(hwm, (512 if SANITIZED else 64) * 1024, "KRService's peak RSS in kB")
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.host_snapshot(), self.before)

    def test_a_session_that_is_gone_ends_the_tunnel_without_a_logout(self):
        self.connect([session_status(status("notfound"))])
        self.drop()
        self.wait_state(0)  # DISCONNECTED, then IDLE after the state query
        self.assertEqual(len(self.tunnel_requests()), 1)
        self.assertFalse([r for r in self.appl.requests() if r["path"] == "/__api__/v1/logon/logout"])
        self.assertEqual(self.host_snapshot(), self.before)

    def test_401_after_a_long_outage_logs_in_again_and_reconnects(self):
        self.connect([session_status(CLOSED, CLOSED, CLOSED, CLOSED, {"status": 401, "body": {}}, status("active"))])
        logins = len([r for r in self.appl.requests() if r["path"] == "/__api__/v1/logon/L1/authenticate"])
        self.drop()
        self.wait_state(CONNECTED, timeout=40)
        self.assert_ping()
        auths = [r for r in self.appl.requests() if r["path"] == "/__api__/v1/logon/L1/authenticate"]
        self.assertEqual(len(auths), logins + 1, "one new login")
        self.assertEqual(json.loads(auths[-1]["body"])["password"], "pw")
        self.assertIn("Relogin successfully, try to reconnect tunnel", self.service.log())
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.host_snapshot(), self.before)

    def test_a_stop_while_reconnecting_ends_it(self):
        self.connect([session_status(CLOSED)])
        self.drop()
        self.wait_state(RECONNECTING, timeout=10)
        time.sleep(1.2)  # a few failed queries
        t0 = time.time()
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertLess(time.time() - t0, 15)
        time.sleep(1.5)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertEqual(len(self.tunnel_requests()), 1, "no tunnel after the stop")
        self.assertEqual(self.host_snapshot(), self.before)


if __name__ == "__main__":
    unittest.main()
