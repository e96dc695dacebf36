"""The SSL-VPN tunnel end to end: KRService logs in, brings the tunnel up to the test appliance, a ping
crosses it, and a stop leaves the host as it was."""

import json
import time
import unittest

from kvsb import ApplianceTest, requires_root
from test_tunnel_control import LOGIN, TUNNEL

# The session cookie carries the session id in Base64; the tunnel-mode request sends it decoded.
LOGIN = json.loads(json.dumps(LOGIN).replace("swap=abc", "swap=c2Vzc2lvbi0x"))


@requires_root
class SslvpnTest(ApplianceTest):
    def wait_state(self, state, timeout=20):
        deadline = time.time() + timeout
        reply = None
        while time.time() < deadline:
            _, reply = self.reply_json(46, "{}")
            if reply["state"] == state:
                return reply
            time.sleep(0.2)
        self.fail("state %d not reached; last reply %s" % (state, reply))

    def host_snapshot(self):
        ip = lambda *a: self.sb.run_in(self.host, ["ip", *a]).stdout
        # IPv4 addresses (IPv6 link-local ones of the link may still be in duplicate detection).
        return ip("-o", "-4", "addr"), ip("-o", "link"), ip("route"), ip("-6", "route"), self.sb.read(self.host, "/etc/resolv.conf")

    def test_login_tunnel_ping_and_stop(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL, "tunnel": {"sessionId": "c2Vzc2lvbi0x"}}, "--tun", "kvapptun", "--tunnel-ipv4", "203.0.113.10",
                                   "--tunnel-peer", "203.0.113.1/24")
        self.start()
        before = self.host_snapshot()
        profile = {"name": "office", "server": self.APPLIANCE_ADDR, "domain": "LocalDomain", "domainType": "local",
                   "port": "443", "username": "u", "password": "pw", "trustCert": appliance.thumbprint()}
        self.assertEqual(self.reply_json(8, json.dumps({"profile": profile}))[1]["state"], 511)
        code, started = self.reply_json(44, "{}")
        self.assertEqual(started["status"], 0, started)
        connected = self.wait_state(1282)
        self.assertEqual(connected["content"]["connection"]["ipv4"], "203.0.113.10")

        ping = self.sb.run_in(self.host, ["ping", "-c", "3", "-W", "2", "203.0.113.1"], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        stats = self.reply_json(46, "{}")[1]["content"]["connection"]
        self.assertGreater(stats["recvBytes"], 0)
        self.assertGreater(stats["sentBytes"], 0)
        connects = [r for r in appliance.requests() if r["method"] == "CONNECT"]
        self.assertEqual(len(connects), 1)

        self.assertEqual(self.reply_json(48, "{}")[1]["state"], 1285)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertEqual(self.host_snapshot(), before)


if __name__ == "__main__":
    unittest.main()
