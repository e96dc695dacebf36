"""An appliance that grants 10,000 routes, end to end with KRService's SSL-VPN transport: the routes and
the split-tunnel rules go in through a few batches, so CONNECTED comes within seconds; a stop that
arrives while they are being set up is answered at once and leaves the host as it was. With 200,000
routes a stop 1, 3, 8 or 15 s into the start, and one of the CONNECTED tunnel, is answered within 3 s,
wherever the set-up is then, and leaves the host as it was for the next connect."""

import copy
import json
import os
import time
import unittest

from fixtures import (CONNECTING, DISCONNECTED, LOGON_SUCCESS, SESSION, SESSION_LOGIN as LOGIN, TUN,
                      TUNNEL)
from kvsb import ApplianceTest, requires_root
from test_sslvpn import SslvpnHost

# The bounds the service keeps on a test host, with room for a sanitizer build on busy cores: 10,000
# routes reach CONNECTED within 10 s, a stop during their set-up is answered within 2 s. Setting them
# up one command at a time took minutes.
CONNECT_BOUND = 30
STOP_BOUND = 6

# Every prefix of lengths 25 to 31 inside the tunnel's network (254), the network itself, and IPv6 /64s
# to make 10,000.
V4_ROUTES = ["203.0.113.0/24"] + ["203.0.113.%d/%d" % (at, n) for n in range(25, 32) for at in range(0, 256, 1 << (32 - n))]
V6_ROUTES = ["2001:db8:100:%x::/64" % i for i in range(10000 - len(V4_ROUTES))]
CONNECTED_LOG = "App state is switched from StateConnecting to StateConnected"
TUN6 = ("--tunnel-ipv6", "2001:db8:1::10", "--tunnel-peer6", "2001:db8:1::1/64")

# The service's ip, whose batch of IPv6 routes stays running once those routes are in place: a set-up
# caught in its middle, which only ending the program ends.
HELD_IP = """#!/bin/sh
if [ "$*" = "-6 -batch -" ] && mkdir /tmp/held.lock 2>/dev/null; then
    /usr/bin/ip "$@" && touch /tmp/held.now
    exec sleep 600
fi
exec /usr/bin/ip "$@"
"""


# 200,000 routes: /32s of 10.0.0.0/8 and IPv6 /64s, half each (some 4 MB of VPN parameters).
HUGE_V4 = ["10.%d.%d.%d/32" % (i >> 16, i >> 8 & 0xff, i & 0xff) for i in range(100000)]
HUGE_V6 = ["2001:db8:%x:%x::/64" % (i >> 16, i & 0xffff) for i in range(100000)]
STOP_AT, HUGE_STOP_BOUND = 5, 3
# The moments of the stops into a start of 200,000 routes (seconds; None: once CONNECTED). Where the
# set-up is at each depends on the machine: in the routes' batches, the firewall's restores, or past.
HUGE_STOPS = (1, 3, 8, 15, None)


def many_routes(v4=V4_ROUTES, v6=V6_ROUTES):
    routes = copy.deepcopy(TUNNEL)
    for r in routes:
        if r["path"] == "/__api__/v1/client/vpnparameters":
            r["reply"]["body"].update(allowedIPsv4=",".join(v4), clientIPv6="2001:db8:1::10",
                                      allowedIPsv6=",".join(v6))
    return routes


@requires_root
class SslvpnManyRoutesTest(SslvpnHost, ApplianceTest):
    def snapshot(self):
        rules = lambda prog: self.sb.run_in(self.host, [prog, "-S"]).stdout
        return self.host_snapshot(), rules("iptables"), rules("ip6tables")

    def shown(self, *args):
        return self.sb.run_in(self.host, ["ip", *args, "route", "show", "dev", "vltr_ssltunnel"]).stdout

    def test_ten_thousand_routes_connect_within_the_bound(self):
        self.assertEqual(len(V4_ROUTES) + len(V6_ROUTES), 10000)
        appliance = self.appliance({"routes": LOGIN + many_routes(), "tunnel": {"sessionId": SESSION}}, *TUN, *TUN6)
        self.start()
        before = self.snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        since = time.time()
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        # The state query's reply in CONNECTED carries every route and does not fit a frame with 10,000
        # of them; the service's log tells the moment.
        deadline = since + CONNECT_BOUND
        while CONNECTED_LOG not in self.service_log() and time.time() < deadline:
            time.sleep(0.1)
        self.assertIn(CONNECTED_LOG, self.service_log())
        self.assertLess(time.time() - since, CONNECT_BOUND)

        # A sample of the routes and rules: counts, the first and last of each kind, the name server.
        v4, v6 = self.shown(), self.shown("-6")
        self.assertEqual(v4.count(" via 203.0.113.10 \n"), len(V4_ROUTES) + 1, v4[:2000])
        for line in ("203.0.113.0/24 via 203.0.113.10 \n", "203.0.113.254/31 via 203.0.113.10 \n",
                     "203.0.113.53 via 203.0.113.10 \n"):
            self.assertIn(line, v4)
        self.assertEqual(v6.count("::/64 metric 1024 pref high"), len(V6_ROUTES))
        self.assertIn("2001:db8:100:%x::/64 metric 1024 pref high" % (len(V6_ROUTES) - 1), v6)
        rules4 = self.sb.run_in(self.host, ["iptables", "-S", "koravel"]).stdout
        rules6 = self.sb.run_in(self.host, ["ip6tables", "-S", "koravel"]).stdout
        self.assertEqual(rules4.count(" -j ACCEPT\n"), len(V4_ROUTES) + 1)
        self.assertEqual(rules6.count(" -j ACCEPT\n"), len(V6_ROUTES))
        self.assertTrue(rules4.startswith("-N koravel\n-A koravel -d 203.0.113.0/24 -o vltr_ssltunnel -j ACCEPT\n"
                                          "-A koravel -d 203.0.113.0/25 -o vltr_ssltunnel -j ACCEPT\n"), rules4[:300])
        self.assertTrue(rules4.endswith("-A koravel -d 203.0.113.53/32 -o vltr_ssltunnel -j ACCEPT\n"
                                        "-A koravel -o vltr_ssltunnel -j DROP\n"), rules4[-300:])
        self.assertTrue(rules6.endswith("-A koravel -d 2001:db8:100:%x::/64 -o vltr_ssltunnel -j ACCEPT\n"
                                        "-A koravel -o vltr_ssltunnel -j DROP\n" % (len(V6_ROUTES) - 1)),
                        rules6[-300:])
        for prog in ("iptables", "ip6tables"):
            self.assertEqual(self.sb.run_in(self.host, [prog, "-S", "OUTPUT"]).stdout,
                             "-P OUTPUT ACCEPT\n-A OUTPUT -j koravel\n")
        self.assert_ping()

        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertEqual(self.snapshot(), before)

    def test_stop_during_the_set_up_is_answered_at_once(self):
        appliance = self.appliance({"routes": LOGIN + many_routes(), "tunnel": {"sessionId": SESSION}}, *TUN, *TUN6)
        folder = self.sb.path(self.host, "/tmp/held")
        os.makedirs(folder)
        with open(os.path.join(folder, "ip"), "w") as f:
            f.write(HELD_IP)
        os.chmod(os.path.join(folder, "ip"), 0o755)
        self.start(env={"PATH": "/tmp/held:" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")})
        before = self.snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        held = self.sb.path(self.host, "/tmp/held.now")
        deadline = time.time() + CONNECT_BOUND
        while not os.path.exists(held) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(held), "the IPv6 routes were never set up in one batch")
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], CONNECTING)
        self.assertIn("2001:db8:100:%x::/64" % (len(V6_ROUTES) - 1), self.shown("-6"))

        self.stop_within(STOP_BOUND)
        self.assertEqual(self.snapshot(), before)
        self.assertIn("The tunnel interface set-up is interrupted by a stop", self.service_log())
        self.assertIn("/__api__/v1/logon/logout", [r["path"] for r in appliance.requests()])

    def test_stops_of_a_start_of_200000_routes(self):
        # One service and appliance for the table; each start after a stop is the next connect, and the
        # last one reaches CONNECTED with traffic through the tunnel (to its peer's network).
        routes = many_routes(HUGE_V4 + ["203.0.113.0/24"], HUGE_V6)
        appliance = self.appliance({"routes": LOGIN + routes, "tunnel": {"sessionId": SESSION}}, *TUN, *TUN6)
        self.start()
        before = self.snapshot()
        for at in HUGE_STOPS:
            with self.subTest(stop_at=at if at is not None else "CONNECTED"):
                connected = self.service_log().count(CONNECTED_LOG)
                self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
                since = time.time()
                self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
                if at is None:
                    deadline = since + 120
                    while self.service_log().count(CONNECTED_LOG) == connected and time.time() < deadline:
                        time.sleep(0.1)
                    self.assertGreater(self.service_log().count(CONNECTED_LOG), connected, "never CONNECTED")
                    self.assert_ping()
                else:
                    time.sleep(max(0, since + at - time.time()))
                self.stop_within(HUGE_STOP_BOUND)
                self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
