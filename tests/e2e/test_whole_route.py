"""The whole address space as a split-tunnel route, end to end with KRService's SSL-VPN and WireGuard
transports and the test appliance, on a host with a default route of each family: "0.0.0.0/0" (and, over
SSL-VPN, "::/0") go in as their two halves beside the host's default routes, which stay as they were, and
without policy rules of their own; an address of no other route is reached through the tunnel; the
tunnel's chain accepts the whole network with one rule; and the host after the stop is the host before.

The default routes lead to a gateway that is not there, so what reaches the appliance's addresses went
through the tunnel."""

import unittest

from fixtures import CONNECTED, LOGON_SUCCESS, SESSION, SESSION_LOGIN as LOGIN, TUN
from kvsb import ApplianceTest, requires_root
from test_host_cleanup import HostSteps, tunnel_routes
from test_sslvpn import SslvpnHost
from test_wireguard import BEHIND, IFACE as WG_IFACE, WireguardHost

SSL_IFACE = "vltr_ssltunnel"
TUN6 = ("--tunnel-ipv6", "2001:db8:1::10", "--tunnel-peer6", "2001:db8:1::1/64")
# The service host's IPv6 link address, and the absent gateways of its default routes.
LAN6, GATEWAY4, GATEWAY6 = "2001:db8:ff::1/64", "198.51.100.254", "2001:db8:ff::2"
# The appliance's ends of the SSL-VPN tunnel.
PEER4, PEER6 = "203.0.113.1", "2001:db8:1::1"


class WholeRouteSteps:
    """Steps of both transports' cases (mixed into an SslvpnHost and ApplianceTest class whose
    host_snapshot gives a tuple or a dict)."""

    maxDiff = None

    def run_ok(self, *cmd):
        r = self.sb.run_in(self.host, list(cmd), timeout=30)
        self.assertEqual(r.returncode, 0, "%s: %s %s" % (cmd, r.stdout, r.stderr))
        return r.stdout

    def add_default_routes(self, v6=True):
        self.run_ok("ip", "-4", "route", "add", "default", "via", GATEWAY4, "dev", "eth0")
        if v6:
            self.run_ok("ip", "-6", "address", "add", LAN6, "dev", "eth0", "nodad")
            self.run_ok("ip", "-6", "route", "add", "default", "via", GATEWAY6, "dev", "eth0")

    def routing(self):
        """The default routes, the policy rules and the source-mark setting that a policy-routed tunnel
        changes."""
        return tuple(self.run_ok(*cmd) for cmd in (("ip", "-4", "route", "show", "default"),
                                                   ("ip", "-6", "route", "show", "default"),
                                                   ("ip", "-4", "rule"), ("ip", "-6", "rule"),
                                                   ("sysctl", "-n", "net.ipv4.conf.all.src_valid_mark")))

    def through(self, iface, *addresses):
        for a in addresses:
            route = self.run_ok("ip", "-6" if ":" in a else "-4", "route", "get", a)
            self.assertIn(" dev %s " % iface, route)

    def reaches(self, address):
        ping = self.sb.run_in(self.host, ["ping", "-c", "1", "-W", "2", address], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

    def halves(self, iface, v6=True):
        v4 = self.run_ok("ip", "-4", "route", "show", "dev", iface)
        self.assertIn("0.0.0.0/1 ", v4)
        self.assertIn("128.0.0.0/1 ", v4)
        self.assertNotIn("default", v4)
        if v6:
            six = self.run_ok("ip", "-6", "route", "show", "dev", iface)
            self.assertIn("::/1 ", six)
            self.assertIn("8000::/1 ", six)
            self.assertNotIn("default", six)

    def accepts_all(self, iface, v6=True):
        """The chain's first rule accepts every destination (iptables -S shows no "-d" for it)."""
        for prog in ("iptables", "ip6tables") if v6 else ("iptables",):
            rules = self.run_ok(prog, "-S", "koravel")
            self.assertTrue(rules.startswith("-N koravel\n-A koravel -o %s -j ACCEPT\n" % iface), rules)


@requires_root
class WholeRouteSslvpnTest(WholeRouteSteps, HostSteps, ApplianceTest):
    def test_the_whole_address_space_beside_the_default_routes(self):
        self.add_default_routes()
        scenario = {"routes": LOGIN + tunnel_routes("0.0.0.0/0"), "tunnel": {"sessionId": SESSION}}
        for r in scenario["routes"]:
            if r["path"] == "/__api__/v1/client/vpnparameters":
                r["reply"]["body"].update(clientIPv6="2001:db8:1::10", allowedIPsv6="::/0")
        appliance = self.appliance(scenario, *TUN, *TUN6)
        self.start()
        before, routing = self.host_snapshot(), self.routing()

        self.connect(appliance)  # CONNECTED, and a ping to PEER4 crosses the tunnel
        self.assertEqual(self.routing(), routing)
        self.through(SSL_IFACE, PEER4, PEER6)
        self.halves(SSL_IFACE)
        self.accepts_all(SSL_IFACE)
        self.reaches(PEER6)

        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.assertEqual(self.states_until_idle()[-1], 0)
        self.assertEqual((self.host_snapshot(), self.routing()), (before, routing))


@requires_root
class WholeRouteWireguardTest(WholeRouteSteps, WireguardHost, SslvpnHost, ApplianceTest):
    """wg-quick would send allowed addresses that hold a "/0" through a routing table and policy rules of
    its own and set the host's source-mark setting, which its "down" leaves set: AllowedIps holds the
    halves, which wg-quick installs as two plain routes of the interface."""

    def test_the_whole_address_space_beside_the_default_route(self):
        self.add_default_routes(v6=False)
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys, allowedIPsv4="0.0.0.0/0"))
        self.start()
        before, routing = self.host_snapshot(), self.routing()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED, timeout=40)

        self.assertEqual(self.routing(), routing)
        self.through(WG_IFACE, BEHIND)
        self.halves(WG_IFACE, v6=False)
        self.accepts_all(WG_IFACE, v6=False)
        self.reaches(BEHIND)

        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.wait_disconnected()
        self.assertEqual((self.host_snapshot(), self.routing()), (before, routing))


if __name__ == "__main__":
    unittest.main()
