"""Values of the appliance that are well-formed and still wrong for the host, end to end with KRService's
SSL-VPN and WireGuard transports and the test appliance.

- A name server written as an IPv4-mapped IPv6 address ("::ffff:198.18.0.53") is the IPv4 server it maps:
  its host route, rule and resolver line (WireGuard: DNS and AllowedIps with /32) are IPv4 ones, so the
  resolver's queries cross the tunnel and none reaches the LAN, whose gateway (the appliance's host, with a
  route to 198.18.0.0/15 through it) counts them; no "::/32" route comes of it.
- A search suffix made of digits and dots ("198.18.0.99") is dropped; the real suffixes stay.
- A client address the host cannot use (unspecified, loopback, multicast, broadcast, link-local, an IPv4
  address in the IPv6 member) fails the start, given by the IPCP Nak or the VPN parameters: the state goes
  back to IDLE without CONNECTED, and the host is the host before.
- Over SSL-VPN, one route in two spellings (a half beside the whole, a mapped or zero-padded form) comes
  up with each destination once; a client address's prefix makes no route on the tunnel ("/0" no IPv6
  default route there, so IPv6 to the LAN still leaves); an "allowedIPsv6" of mapped entries alone gets
  the same IPv6 chain as an empty one.
- Over WireGuard, IPv6 name servers (NAT64 and IPv4-translated forms included) go through the tunnel:
  none of their datagrams reaches the LAN.
All cases of a transport share one service run."""

import json
import re
import unittest

from fixtures import CONNECTED, LOGON_SUCCESS, SESSION, SESSION_LOGIN as LOGIN, TUN
from kvsb import ApplianceTest, requires_root
from test_host_cleanup import tunnel_routes
from test_hostile_parameters import HostileSteps, hostile
from test_wireguard import CONF as WG_CONF, IFACE as WG_IFACE, PEER_IFACE, WireguardHost

SSL_IFACE = "vltr_ssltunnel"
SERVER = "198.18.0.53"
MAPPED = "::ffff:" + SERVER
SUFFIXES = "corp.example,198.18.0.99,lab.example"
LAN_ROUTE = ["ip", "route", "add", "198.18.0.0/15", "via", ApplianceTest.APPLIANCE_ADDR]
LAN_BROADCAST = "198.51.100.255"
# The client addresses the host cannot use, as the IPCP Nak (or "clientIPv4") gives them.
UNUSABLE_V4 = ["0.0.0.0", "127.0.0.1", "224.0.0.1", "255.255.255.255", "169.254.0.10", LAN_BROADCAST]
# ... and as "clientIPv6".
UNUSABLE_V6 = ["::1", "ff02::1", "fe80::10", "::ffff:203.0.113.10"]

# Sends one datagram to port 53 of the test's name server as every "nameserver" line of the resolver names
# it, as the resolver does (an address with ":" through an IPv6 socket).
QUERY = r"""
import re, socket
for server in re.findall(r"^nameserver\s+(\S+)", open("/etc/resolv.conf").read(), re.M):
    if "198.18." not in server:
        continue  # only the test's own server: nothing goes to the host's other resolvers
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    try:
        socket.socket(family, socket.SOCK_DGRAM).sendto(b"kv-probe", (server, 53))
    except OSError as e:
        print(server, e)
"""


class ValuesSteps(HostileSteps):
    def lan(self):
        """The LAN as a host's: its subnet broadcast, and the gateway's way to 198.18.0.0/15 outside the
        tunnel. The appliance's host counts the packets to the name server that come in on `ifaces`."""
        for cmd in (["ip", "address", "del", self.SERVICE_ADDR + "/24", "dev", "eth0"],
                    ["ip", "address", "add", self.SERVICE_ADDR + "/24", "brd", "+", "dev", "eth0"], LAN_ROUTE):
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)

    def count_on(self, *ifaces):
        for iface in ifaces:
            r = self.sb.run_in(self.appl_host, ["iptables", "-t", "raw", "-A", "PREROUTING", "-i", iface, "-d", SERVER])
            self.assertEqual(r.returncode, 0, r.stderr)

    def counted(self):
        """The packets to the name server that came in on each counted interface."""
        out = self.sb.run_in(self.appl_host, ["iptables-save", "-c", "-t", "raw"]).stdout
        return {m.group(2): int(m.group(1))
                for m in re.finditer(r"^\[(\d+):\d+\] -A PREROUTING -d %s/32 -i (\S+)$" % re.escape(SERVER), out, re.M)}

    def query(self):
        r = self.sb.run_in(self.host, ["python3", "-c", QUERY])
        self.assertEqual(r.returncode, 0, r.stderr)

    def assert_queries_cross(self, tunnel_side):
        self.query()
        counted = self.counted()
        self.assertEqual(counted.get("eth0"), 0, "queries reached the LAN: %s" % counted)
        self.assertGreaterEqual(counted.get(tunnel_side, 0), 1, "no query crossed the tunnel: %s" % counted)

    def resolver_lines(self):
        text = self.sb.read(self.host, "/etc/resolv.conf").decode("utf-8", "replace")
        return [l for l in text.splitlines() if l.startswith(("nameserver", "search"))]

    def assert_ipv4_server(self, iface):
        routes = self.sb.run_in(self.host, ["ip", "route", "show", "dev", iface]).stdout
        self.assertRegex(routes, r"(?m)^%s " % re.escape(SERVER))
        routes6 = self.sb.run_in(self.host, ["ip", "-6", "route", "show", "dev", iface]).stdout
        self.assertNotIn("ffff", routes6)
        self.assertNotRegex(routes6, r"(?m)^::/32 ")
        self.assertIn("-A koravel -d %s/32 -o %s -j ACCEPT" % (SERVER, iface),
                      self.sb.run_in(self.host, ["iptables", "-S", "koravel"]).stdout)
        self.assertNotIn("ffff", self.sb.run_in(self.host, ["ip6tables-save"]).stdout)
        lines = self.resolver_lines()
        self.assertIn("nameserver " + SERVER, lines)
        self.assertFalse([l for l in lines if "ffff" in l or "198.18.0.99" in l], lines)

    def refused_start(self, log_line, before, start=None):
        """A start with an unusable client address: never CONNECTED, back to IDLE, the line in the log,
        the host as before."""
        logged = len(self.service_log())
        self.assertEqual(self.login(self.current)["state"], LOGON_SUCCESS)
        started = self.reply_json(44, "{}")[1]
        if start:
            start(started)
        self.assertNotIn(CONNECTED, self.states_until_idle(timeout=30))
        self.assertIn(log_line, self.service_log()[logged:])
        self.assertEqual(self.host_snapshot(), before)


@requires_root
class SslvpnValuesTest(ValuesSteps, ApplianceTest):
    def scenario(self, **members):
        return {"routes": LOGIN + hostile(tunnel_routes("203.0.113.0/24"), **members), "tunnel": {"sessionId": SESSION}}

    def test_mapped_name_server_suffixes_and_unusable_client_addresses(self):
        self.lan()
        self.count_on("eth0", "kvapptun")
        self.current = self.appliance(self.scenario(dns=MAPPED + ",203.0.113.53", domainSuffixes=SUFFIXES), *TUN)
        self.start()
        before = self.host_snapshot()
        self.connect(self.current)
        self.assert_ipv4_server(SSL_IFACE)
        self.assertIn("search corp.example lab.example", self.resolver_lines())
        self.assert_queries_cross("kvapptun")
        self.assertIn('Skip DNS suffix "198.18.0.99": an address, not a name', self.service_log())
        self.stop_and_compare(before)

        # The address of the IPCP Nak (the appliance then acknowledges it).
        for address in UNUSABLE_V4:
            with self.subTest(ipcp=address):
                self.current.control("tunnel", {"sessionId": SESSION, "clientIpv4": address})
                self.refused_start("Refuse the tunnel's addresses: the client IPv4 address %s is " % address, before)
        self.current.control("tunnel", {"sessionId": SESSION})
        for address in UNUSABLE_V6:
            with self.subTest(clientIPv6=address):
                self.current.control("scenario", self.scenario(clientIPv6=address))
                self.refused_start("Refuse the tunnel's addresses: the client IPv6 address %s is " % address, before)

        # The service is not stuck: the next connection comes up.
        self.current.control("scenario", self.scenario())
        self.connect(self.current)
        self.stop_and_compare(before)


# Lists of one route in two spellings (IPv4 list, IPv6 list), each of which WireGuard takes.
SPELLINGS = [("0.0.0.0/0,0.0.0.0/1", ""), ("128.0.0.0/1,0.0.0.0/0", ""), ("203.0.113.0/24", "::/0,::/1"),
             ("203.0.113.0/24", "8000::/1,::/0"), ("203.0.113.0/24,::ffff:203.0.113.0/120", ""),
             ("0.0.0.0/0,::ffff:0:0/96", ""), ("203.0.113.0/24,203.0.113.0/024", "")]
TUN6 = ("--tunnel-ipv6", "2001:db8:1::10", "--tunnel-peer6", "2001:db8:1::1/64")
LAN6, FAR6 = "2001:db8:ff::1/64", "2001:db8:77::1"
# Sends one datagram to FAR6 (off the LAN, through the host's default route): EPERM when the tunnel's chain
# takes it.
SEND6 = "import socket; socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).sendto(b'x', ('%s', 9))" % FAR6


@requires_root
class SslvpnSpellingsTest(ValuesSteps, ApplianceTest):
    def scenario(self, **members):
        members.setdefault("clientIPv6", "2001:db8:1::10")
        return {"routes": LOGIN + hostile(tunnel_routes("203.0.113.0/24"), **members), "tunnel": {"sessionId": SESSION}}

    def ip6tables(self):
        return [l for l in self.sb.run_in(self.host, ["ip6tables-save"]).stdout.splitlines() if not l.startswith("#")]

    def test_route_spellings_client_prefixes_and_an_emptied_ipv6_list(self):
        for cmd in (["ip", "-6", "address", "add", LAN6, "dev", "eth0", "nodad"],
                    ["ip", "-6", "route", "add", "default", "via", "2001:db8:ff::2", "dev", "eth0"]):
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.current = self.appliance(self.scenario(), *TUN, *TUN6)
        self.start()
        before = self.host_snapshot()
        for v4, v6 in SPELLINGS:
            with self.subTest(allowedIPsv4=v4, allowedIPsv6=v6):
                self.current.control("scenario", self.scenario(allowedIPsv4=v4, allowedIPsv6=v6))
                self.connect(self.current)
                self.stop_and_compare(before)

        for v6 in ("2001:db8:1::10/0", "2001:db8:1::10/1"):
            with self.subTest(clientIPv6=v6):
                self.current.control("scenario", self.scenario(clientIPv6=v6, allowedIPsv6="2001:db8:2::/64"))
                self.connect(self.current)
                routes = self.sb.run_in(self.host, ["ip", "-6", "route", "show", "dev", SSL_IFACE]).stdout
                self.assertNotIn("default", routes)
                self.assertNotRegex(routes, r"(?m)^(::/1|8000::/1|2001:db8:1::/64) ")
                sent = self.sb.run_in(self.host, ["python3", "-c", SEND6])
                self.assertEqual(sent.returncode, 0, sent.stderr)
                self.stop_and_compare(before)

        chains = []
        for v6 in ("", "::ffff:0:0/96,::ffff:198.18.0.0/112"):
            self.current.control("scenario", self.scenario(allowedIPsv6=v6))
            self.connect(self.current)
            chains.append(self.ip6tables())
            self.stop_and_compare(before)
        self.assertIn("-A koravel -o %s -j DROP" % SSL_IFACE, chains[0])
        self.assertEqual(chains[1], chains[0])


@requires_root
class WireguardValuesTest(WireguardHost, ValuesSteps, ApplianceTest):
    host_snapshot = HostileSteps.host_snapshot  # the hostile test's snapshot, in place of WireguardHost's

    def test_mapped_name_server_suffixes_and_unusable_client_addresses(self):
        keys = self.start_peer()
        self.lan()
        self.count_on("eth0", PEER_IFACE)
        self.current = self.appliance(self.scenario(keys, dns=MAPPED + ",2001:db8::53", domainSuffixes=SUFFIXES))
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(self.current)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        conf = self.sb.read(self.host, WG_CONF).decode()
        self.assertIn("DNS = %s,2001:db8::53,corp.example,lab.example\n" % SERVER, conf)
        self.assertIn("AllowedIps = 203.0.113.0/24,%s/32,2001:db8::53/128\n" % SERVER, conf)
        self.assert_ipv4_server(WG_IFACE)
        self.assert_queries_cross(PEER_IFACE)
        self.assertIn('Skip DNS suffix "198.18.0.99": an address, not a name', self.service_log())
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.wait_disconnected()
        self.assertEqual(self.host_snapshot(), before)

        # No other protocol is offered: the refused one fails the start.
        refused = lambda started: self.assertEqual(started["status"], 1, started)
        for member, address in [("clientIPv4", a) for a in UNUSABLE_V4] + [("clientIPv6", a) for a in UNUSABLE_V6]:
            with self.subTest(**{member: address}):
                self.current.control("scenario", self.scenario(keys, **{member: address}))
                self.refused_start("unusable %s %s" % (member, json.dumps(address)), before, refused)

        # IPv6 name servers: the queries go through the tunnel, none to the LAN, where the appliance's host
        # routes them.
        servers6 = ["64:ff9b::c612:35", "::ffff:0:c612:35", "2001:db8:5::53"]
        for cmd in (["ip", "-6", "address", "add", LAN6, "dev", "eth0", "nodad"],
                    ["ip", "-6", "route", "add", "default", "via", "2001:db8:ff::2", "dev", "eth0"]):
            self.assertEqual(self.sb.run_in(self.host, cmd).returncode, 0)
        self.sb.run_in(self.appl_host, ["ip", "-6", "address", "add", "2001:db8:ff::2/64", "dev", "eth0", "nodad"])
        for server in servers6:
            self.sb.run_in(self.appl_host, ["ip6tables", "-t", "raw", "-A", "PREROUTING", "-i", "eth0", "-d", server])
        v6before = self.host_snapshot()
        self.current.control("scenario", self.scenario(keys, dns=",".join(servers6), clientIPv6="2001:db8:1::10"))
        self.assertEqual(self.login(self.current)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        conf = self.sb.read(self.host, WG_CONF).decode()
        self.assertIn(",".join(s + "/128" for s in servers6) + "\n", conf)
        send = "import socket\nfor s in %r:\n    socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).sendto(b'q', (s, 53))" % servers6
        r = self.sb.run_in(self.host, ["python3", "-c", send])
        self.assertEqual(r.returncode, 0, r.stderr)
        for server in servers6:
            self.assertIn(" dev %s " % WG_IFACE, self.sb.run_in(self.host, ["ip", "-6", "route", "get", server]).stdout)
        lan = self.sb.run_in(self.appl_host, ["ip6tables-save", "-c", "-t", "raw"]).stdout
        self.assertEqual(re.findall(r"^\[(\d+):\d+\] -A PREROUTING -d \S+ -i eth0", lan, re.M), ["0"] * 3, lan)
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.wait_disconnected()
        self.assertEqual(self.host_snapshot(), v6before)

if __name__ == "__main__":
    unittest.main()
