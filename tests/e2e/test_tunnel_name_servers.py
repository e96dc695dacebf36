"""The tunnel's name servers are one list, end to end with KRService's SSL-VPN and WireGuard transports and
the test appliance.

- A name server the tunnel cannot carry is given to no resolver: IPv6 servers (plain, IPv4-compatible,
  NAT64, one inside "allowedIPsv6") on an SSL-VPN tunnel without "clientIPv6", or on either transport at
  MTU 1279; over SSL-VPN with the resolver file (no openresolv) a server after an empty entry of "dns".
  One datagram goes to port 53 of every test server in what the host's resolver got; the appliance's
  host, the LAN's gateway of both families, counts those that come in on the LAN: none.
- A server no tunnel carries a query to (the appliance's own address, the host's own, loopback and
  unspecified of both families) comes up CONNECTED on both transports with the other servers, in no
  resolver line, rule, route of the tunnel or WireGuard line, named in the one log line; no datagram to a
  server the resolver holds reaches the LAN.
- The route lists and the name servers' host routes are one set: an "allowedIPsv4" / "allowedIPsv6" entry
  equal to a name server's host route (in other spellings too) comes up CONNECTED with that destination
  once, and the host after the stop is the host before.
The cases of a transport share one service run (the resolver-file case has its own)."""

import json
import re
import unittest

from fixtures import CONNECTED, LOGON_SUCCESS, SESSION, SESSION_LOGIN as LOGIN, TUN
from kvsb import ApplianceTest, requires_root
from test_host_cleanup import tunnel_routes
from test_host_values import LAN6, SSL_IFACE, TUN6, ValuesSteps
from test_hostile_parameters import hostile
from test_wireguard import CONF as WG_CONF, IFACE as WG_IFACE, WireguardHost

SERVER4 = "198.18.0.53"
# IPv6 servers: plain, IPv4-compatible, NAT64, and one inside the IPv6 route list.
SERVERS6 = ["2001:db8:5::53", "::198.18.0.54", "64:ff9b::c612:35", "2001:db8:2::53"]
ROUTES6 = "2001:db8:2::/64"
CLIENT6 = "2001:db8:1::10"
# Servers no tunnel carries a query to: the appliance's own address (its host route sends it to the LAN),
# the host's own, loopback and unspecified of both families; and the list with a server of each family that
# the tunnel does carry.
UNCARRIED = [ApplianceTest.APPLIANCE_ADDR, ApplianceTest.SERVICE_ADDR, "127.0.0.1", "0.0.0.0", "::1", "::"]
WITH_UNCARRIED = ",".join([UNCARRIED[0], SERVER4, "::ffff:" + UNCARRIED[0]] + UNCARRIED[1:] + [SERVERS6[0]])
TEST_SERVERS = [SERVER4, "198.18.0.57"] + SERVERS6 + UNCARRIED

# One datagram to port 53 of every "nameserver" line of the resolver that names a test server, as the
# resolver sends it; prints the servers it sent to.
QUERY = r"""
import json, re, socket, sys
ours = set(sys.argv[1].split(","))
sent = []
for server in re.findall(r"^nameserver\s+(\S+)", open("/etc/resolv.conf").read(), re.M):
    if server not in ours:
        continue  # only the test's own servers: nothing goes to the host's other resolvers
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    try:
        socket.socket(family, socket.SOCK_DGRAM).sendto(b"kv-probe", (server, 53))
        sent.append(server)
    except OSError as e:
        print(server, e, file=sys.stderr)
print(json.dumps(sent))
"""
COUNT_RULE = ["PREROUTING", "-i", "eth0", "-p", "udp", "--dport", "53"]


class ServerSteps(ValuesSteps):
    def lan_of_both_families(self):
        """The LAN routes 198.18.0.0/15 and IPv6 through the appliance's host, which counts the datagrams to
        port 53 that come in on it."""
        self.lan()
        for cmd in (["ip", "-6", "address", "add", LAN6, "dev", "eth0", "nodad"],
                    ["ip", "-6", "route", "add", "default", "via", "2001:db8:ff::2", "dev", "eth0"]):
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)
        for cmd in (["ip", "-6", "address", "add", "2001:db8:ff::2/64", "dev", "eth0", "nodad"],
                    ["iptables", "-t", "raw", "-A"] + COUNT_RULE, ["ip6tables", "-t", "raw", "-A"] + COUNT_RULE):
            r = self.sb.run_in(self.appl_host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)

    def on_the_lan(self):
        total = 0
        for prog in ("iptables-save", "ip6tables-save"):
            out = self.sb.run_in(self.appl_host, [prog, "-c", "-t", "raw"]).stdout
            total += sum(int(n) for n in re.findall(r"^\[(\d+):\d+\] -A PREROUTING -i eth0 -p udp", out, re.M))
        return total

    def assert_no_query_on_the_lan(self, left_out):
        """Every test server in the resolver gets a datagram, none reaches the LAN, and the servers the
        tunnel cannot carry are in no resolver line."""
        r = self.sb.run_in(self.host, ["python3", "-c", QUERY, ",".join(TEST_SERVERS)])
        self.assertEqual(r.returncode, 0, r.stderr)
        sent = json.loads(r.stdout)
        self.assertIn(SERVER4, sent)
        lan = self.on_the_lan()
        self.assertEqual(lan, 0, "datagrams to %s: %d on the LAN" % (sent, lan))
        self.assertFalse(set(left_out) & set(sent), sent)

    def assert_nowhere(self, before, iface, servers):
        """None of `servers` is in what the tunnel added to the host: its resolver lines (file and record), its
        rules, the routes of its device."""
        now = self.host_snapshot()
        added = {
            "resolver": set(now["resolv.conf"].decode().splitlines()) - set(before["resolv.conf"].decode().splitlines()),
            "record": set(now["resolvconf"].splitlines()) - set(before["resolvconf"].splitlines()),
            "rules": set(now["iptables"] + now["ip6tables"]) - set(before["iptables"] + before["ip6tables"]),
            "routes": {l for l in now["route"].splitlines() + now["route6"].splitlines() if iface in l},
        }
        for server in servers:
            word = re.compile(r"(?<![\w:.])%s(?:/\d+)?(?![\w:.])" % re.escape(server))
            for part, lines in added.items():
                self.assertEqual([l for l in lines if word.search(l)], [], "%s in the %s" % (server, part))

    def assert_routed_once(self, iface, family, destination):
        routes = self.sb.run_in(self.host, ["ip", family, "route", "show", "dev", iface]).stdout
        self.assertEqual(len(re.findall(r"(?m)^%s " % re.escape(destination), routes)), 1, routes)


@requires_root
class SslvpnNameServersTest(ServerSteps, ApplianceTest):
    def scenario(self, **members):
        return {"routes": LOGIN + hostile(tunnel_routes("203.0.113.0/24"), **members), "tunnel": {"sessionId": SESSION}}

    def test_servers_the_tunnel_cannot_carry_and_one_route_set(self):
        self.lan_of_both_families()
        dns = ",".join([SERVER4] + SERVERS6)
        self.current = self.appliance(self.scenario(dns=dns), *TUN, *TUN6)
        self.start()
        before = self.host_snapshot()
        # No "clientIPv6": no IPv6 on the tunnel device.
        self.connect(self.current)
        self.assert_no_query_on_the_lan(SERVERS6)
        self.assertIn("There could be no ipv4Address or ipv6Address: the DNS servers [%s]" % " ".join(SERVERS6),
                      self.service_log())
        self.stop_and_compare(before)

        # MTU 1279: the kernel takes IPv6 off the device.
        self.assertEqual(self.reply(62, '{"mtu":1279}')[0], 63)
        self.current.control("scenario", self.scenario(dns=dns, clientIPv6=CLIENT6, allowedIPsv6=ROUTES6))
        self.connect(self.current)
        self.assert_no_query_on_the_lan(SERVERS6)
        self.stop_and_compare(before)
        self.assertEqual(self.reply(62, '{"mtu":1420}')[0], 63)

        # Servers no tunnel carries a query to: CONNECTED with the others, and those nowhere.
        self.current.control("scenario", self.scenario(dns=WITH_UNCARRIED, clientIPv6=CLIENT6))
        logged = len(self.service_log())
        self.connect(self.current)
        self.assert_nowhere(before, SSL_IFACE, UNCARRIED)
        self.assert_routed_once(SSL_IFACE, "-4", SERVER4)
        self.assert_routed_once(SSL_IFACE, "-6", SERVERS6[0])
        self.assert_no_query_on_the_lan(UNCARRIED)
        self.assertIn("the DNS servers [%s] cannot be reached through the tunnel" % " ".join(UNCARRIED),
                      self.service_log()[logged:])
        self.stop_and_compare(before)

        # A route of a list that is a name server's host route: one route, CONNECTED, the host as before.
        for v4, v6, server, family, destination in [
                ("203.0.113.0/24,198.18.0.53/32", "", SERVER4, "-4", SERVER4),
                ("203.0.113.0/24,::ffff:198.18.0.53/128", "", SERVER4, "-4", SERVER4),
                ("203.0.113.0/24", "2001:db8:5::53/128", "2001:db8:5::53", "-6", "2001:db8:5::53"),
                ("203.0.113.0/24", "2001:DB8:5::53/128", "2001:db8:5::53", "-6", "2001:db8:5::53"),
                ("203.0.113.0/24", "2001:db8:2::/64,2001:db8:5::53/128", "2001:DB8:5::53", "-6", "2001:db8:5::53")]:
            with self.subTest(allowedIPsv4=v4, allowedIPsv6=v6, dns=server):
                self.current.control("scenario", self.scenario(dns=server, clientIPv6=CLIENT6, allowedIPsv4=v4,
                                                               allowedIPsv6=v6))
                self.connect(self.current)
                self.assert_routed_once(SSL_IFACE, family, destination)
                self.stop_and_compare(before)


@requires_root
class SslvpnResolverFileTest(ServerSteps, ApplianceTest):
    """Without openresolv the tunnel's resolver file is mounted over /etc/resolv.conf."""

    def setUp(self):
        super().setUp()
        r = self.sb.run_in(self.host, ["mv", "/usr/sbin/resolvconf", "/usr/sbin/resolvconf.hidden"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_server_after_an_empty_entry(self):
        self.lan_of_both_families()
        routes = LOGIN + hostile(tunnel_routes("203.0.113.0/24"), dns=SERVER4 + ",,198.18.0.57")
        appliance = self.appliance({"routes": routes, "tunnel": {"sessionId": SESSION}}, *TUN)
        self.start()
        before = self.host_snapshot()
        self.connect(appliance)
        self.assert_no_query_on_the_lan(["198.18.0.57"])
        self.stop_and_compare(before)


@requires_root
class WireguardNameServersTest(WireguardHost, ServerSteps, ApplianceTest):
    host_snapshot = ServerSteps.host_snapshot  # the hostile test's snapshot, in place of WireguardHost's

    def connected(self, keys, **members):
        self.current.control("scenario", self.scenario(keys, **members))
        self.assertEqual(self.login(self.current)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        return self.sb.read(self.host, WG_CONF).decode()

    def disconnected(self, before):
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.wait_disconnected()
        self.assertEqual(self.host_snapshot(), before)

    def test_servers_at_mtu_1279_and_one_route_set(self):
        keys = self.start_peer()
        self.lan_of_both_families()
        self.current = self.appliance(self.scenario(keys))
        self.start()
        before = self.host_snapshot()
        dns = ",".join([SERVER4] + SERVERS6)
        self.assertEqual(self.reply(62, '{"mtu":1279}')[0], 63)
        conf = self.connected(keys, dns=dns, clientIPv6=CLIENT6, allowedIPsv6=ROUTES6)
        self.assertIn("DNS = %s\n" % SERVER4, conf)
        self.assert_no_query_on_the_lan(SERVERS6)
        self.disconnected(before)
        self.assertEqual(self.reply(62, '{"mtu":1420}')[0], 63)

        # Without "clientIPv6" and after an empty entry the servers still go through the tunnel here (its
        # AllowedIps make their routes): none is left out, none reaches the LAN.
        conf = self.connected(keys, dns=SERVER4 + ",," + ",".join(SERVERS6))
        self.assertIn("DNS = %s\n" % ",".join([SERVER4] + SERVERS6), conf)
        self.assert_no_query_on_the_lan([])
        self.disconnected(before)

        # Servers no tunnel carries a query to: CONNECTED (the appliance's /32 in AllowedIps failed the
        # bring-up), with the others only in the DNS line and AllowedIps.
        logged = len(self.service_log())
        conf = self.connected(keys, dns=WITH_UNCARRIED, clientIPv6=CLIENT6)
        self.assertIn("DNS = %s,%s\n" % (SERVER4, SERVERS6[0]), conf)
        self.assertIn("AllowedIps = 203.0.113.0/24,%s/32,%s/128\n" % (SERVER4, SERVERS6[0]), conf)
        self.assert_nowhere(before, WG_IFACE, UNCARRIED)
        self.assert_no_query_on_the_lan(UNCARRIED)
        self.assertIn("the DNS servers [%s] cannot be reached through the tunnel" % " ".join(UNCARRIED),
                      self.service_log()[logged:])
        self.disconnected(before)

        # A route of a list that is a name server's host route goes into AllowedIps once.
        conf = self.connected(keys, dns="2001:db8:5::53,198.18.0.53", clientIPv6=CLIENT6,
                              allowedIPsv4="203.0.113.0/24,198.18.0.53/32", allowedIPsv6="2001:DB8:5::53/128")
        self.assertIn("AllowedIps = 203.0.113.0/24,198.18.0.53/32,2001:db8:5::53/128\n", conf)
        self.assert_routed_once(WG_IFACE, "-6", "2001:db8:5::53")
        self.disconnected(before)


if __name__ == "__main__":
    unittest.main()
