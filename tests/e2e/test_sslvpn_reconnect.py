"""The reconnect of the SSL-VPN tunnel end to end: the appliance cuts the stream of a connected tunnel and
KRService (real transport, polling the appliance every half second) brings it back, ends it, or logs in
again, by what the appliance says about the session."""

import json
import os
import time
import unittest

from fixtures import (CLOSED, CONNECTED, DISCONNECTED, RECONNECTING, SESSION, SESSION_LOGIN as LOGIN, TUN, TUNNEL,
                      session_status)
from kvsb import KRSERVICE_QUICK_RECONNECT, SANITIZED, ApplianceTest, requires_root
from test_sslvpn import SslvpnHost


@requires_root
class ReconnectTest(SslvpnHost, ApplianceTest):
    STATE_TIMEOUT = 30

    def setUp(self):
        super().setUp()
        self.service = None

    def connect(self, extra_routes):
        scenario = {"routes": extra_routes + LOGIN + TUNNEL, "tunnel": {"sessionId": SESSION}}
        self.appl = self.appliance(scenario, *TUN)
        self.service = self.start(binary=KRSERVICE_QUICK_RECONNECT)
        self.before = self.host_snapshot()
        self.assertEqual(self.login(self.appl)["state"], 511)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        self.assert_ping()

    def drop(self):
        self.assertEqual(self.appl.control("tunnel-drop", {}), {"dropped": True})

    def tunnel_requests(self):
        return self.connects(self.appl)

    def counts(self):
        pid = self.service.pid()
        return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))

    def test_an_active_session_comes_back_and_repeated_cuts_leave_nothing_behind(self):
        self.connect([session_status("active")])
        baseline = None
        for cycle in range(4):
            self.drop()
            self.wait_state(RECONNECTING, timeout=10)
            reply = self.wait_state(CONNECTED)
            self.assertEqual(reply["content"]["connection"]["ipv4"], "203.0.113.10")
            self.assert_ping()
            self.assertEqual(len(self.tunnel_requests()), cycle + 2)
            # The connection of the last request closes a moment after its reply: the counts are read
            # once it has, and a leak stays whatever the wait.
            if baseline is None:
                time.sleep(1)
                baseline = self.counts()
            else:
                deadline = time.time() + 3
                while self.counts() != baseline and time.time() < deadline:
                    time.sleep(0.1)
                self.assertEqual(self.counts(), baseline, "descriptors and tasks after cut %d" % cycle)
        self.assertIn("Session status is active", self.service.log())
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.host_snapshot(), self.before)

    def appliance_iptables(self, action, rule):
        r = self.sb.run_in(self.appl_host, ["iptables", action, *rule], timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_an_appliance_gone_silent_is_seen_and_reconnected(self):
        self.connect([session_status("active")])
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
        self.connect([session_status("notfound")])
        self.drop()
        self.wait_state(0)  # DISCONNECTED, then IDLE after the state query
        self.assertEqual(len(self.tunnel_requests()), 1)
        self.assertFalse([r for r in self.appl.requests() if r["path"] == "/__api__/v1/logon/logout"])
        self.assertEqual(self.host_snapshot(), self.before)

    def test_401_after_a_long_outage_logs_in_again_and_reconnects(self):
        self.connect([session_status(CLOSED, CLOSED, CLOSED, CLOSED, {"status": 401, "body": {}}, "active")])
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
