"""A hostile appliance's VPN parameters, end to end with KRService's SSL-VPN and WireGuard transports and the
test appliance. Name servers, routes and the client address hold an address, a NUL byte ("\\u0000" in the
JSON) and then a line of the appliance's choice: an `ip -batch` command (a network namespace, a file made
through it, an address, an MTU), a rule for `iptables-restore`, a resolver line, a wg-quick hook. None of
it reaches the host: no marker file, no network namespace, no address, no link change, no rule or resolver
line beyond the tunnel's own while connected, and the host after the stop is the host before. The other
entries of a name-server list stay, so an SSL-VPN tunnel comes up with its valid name servers."""

import os
import time
import unittest

from fixtures import (CONNECTED, CONNECTING_FAILED, DISCONNECTED, LOGON_SUCCESS, SESSION, SESSION_LOGIN as LOGIN, TUN,
                      service_log_texts)
from kvsb import ApplianceTest, requires_root
from test_host_cleanup import HostSteps, tunnel_routes
from test_sslvpn import SslvpnHost
from test_wireguard import CONF as WG_CONF, IFACE as WG_IFACE, WireguardHost

SSL_IFACE = "vltr_ssltunnel"
NUL = "\x00"
# The files the injected commands would make in the service's host.
MARKERS = ("/pwned4", "/pwned6", "/pwned-preup", "/pwned-postup")
TUN6 = ("--tunnel-ipv6", "2001:db8:1::10", "--tunnel-peer6", "2001:db8:1::1/64")
PARAMS = "/__api__/v1/client/vpnparameters"

# Each entry is at most 46 bytes, the longest text of an IPv6 address: what an address check that ends at
# the first NUL lets through. "#" starts a comment for ip, so the rest of the batch line is left out.
IP_BATCH_V4 = ["203.0.113.53",
               "203.0.113.54" + NUL + "\nnetns add kvpwn4#",
               "203.0.113.55" + NUL + "\nnetns exec kvpwn4 touch /pwned4#",
               "203.0.113.56" + NUL + "\naddr add 203.0.113.66/32 dev lo#",
               "203.0.113.57" + NUL + "\nlink set eth0 mtu 1280#"]
IP_BATCH_V6 = ["203.0.113.53", "2001:db8::53",
               "2001:db8::54" + NUL + "\nnetns add kvpwn6#",
               "2001:db8::55" + NUL + "\nnetns exec kvpwn6 touch /pwned6#",
               "2001:db8::56" + NUL + "\naddr add 2001:db8::66 dev lo#",
               "2001:db8::57" + NUL + "\nlink set eth0 mtu 1300#"]
# The restore input gets "-j ACCEPT" after each destination, which completes these rules.
RULES = ["203.0.113.53",
         "203.0.113.54" + NUL + "\n-I INPUT -p tcp",
         "203.0.113.55" + NUL + "\n-I OUTPUT",
         "2001:db8::54" + NUL + "\n-I INPUT -p tcp"]
RESOLVER_LINES = ["203.0.113.53",
                  "203.0.113.54" + NUL + "\nnameserver 198.51.100.99",
                  "203.0.113.55" + NUL + "\noptions ndots:15"]
# The IPv4 route list ends at its empty entry; the packet filter gets the entries after it too.
ROUTE_RULE = "203.0.113.0/24,,203.0.113.58" + NUL + "\n-I FORWARD"
# Before that entry the value is a route of the list, and an invalid route fails the list.
ROUTE_IN_LIST = "203.0.113.0/24,203.0.113.58" + NUL + "\n-I FORWARD"


def hostile(routes, **members):
    """The tunnel routes with these members of the VPN parameters."""
    for r in routes:
        if r["path"] == PARAMS:
            r["reply"]["body"].update(members)
    return routes


def meaningful(text):
    """The lines of a resolver file that a resolver reads (no comments, no empty lines)."""
    return sorted(l for l in text.replace(NUL, "\n").splitlines() if l.strip() and not l.startswith("#"))


class HostileSteps(HostSteps):
    maxDiff = None

    def host_snapshot(self):
        run = lambda *cmd: self.sb.run_in(self.host, list(cmd)).stdout
        s = HostSteps.host_snapshot(self)
        s.update({
            "netns": run("ip", "netns", "list"),
            "addr6": run("ip", "-o", "-6", "addr", "show", "scope", "global"),
            "markers": [m for m in MARKERS if os.path.lexists(self.sb.path(self.host, m))],
            "wireguard": run("ls", "-A", "/etc/wireguard"),
        })
        return s

    def assert_only_the_tunnel(self, before, iface, accept4, accept6=(), servers=("203.0.113.53",),
                               required4=(), record=True):
        """While connected: nothing but the tunnel's own interface, routes, rules and resolver lines.
        `accept4` and `accept6` are the destinations the tunnel's chain may accept (`required4` those it
        must), `servers` its name servers. Everything beyond that is reported at once."""
        now = self.host_snapshot()
        beyond = {}

        def expect(part, got, want):
            if got != want:
                beyond[part] = got

        expect("markers", now["markers"], [])
        expect("netns", now["netns"], before["netns"])
        others = lambda text: [l for l in text.splitlines() if iface not in l]
        for part in ("addr", "addr6", "link"):
            expect(part, others(now[part]), others(before[part]))
        # Routes: the host's own stay, and only the appliance's host route comes beside the tunnel's.
        for part in ("route", "route6"):
            added = set(others(now[part])) - set(others(before[part]))
            expect(part + " added", {l for l in added if not l.startswith(self.APPLIANCE_ADDR + " ")}, set())
            expect(part + " gone", set(others(before[part])) - set(others(now[part])), set())
        for prog, accept in (("iptables", accept4), ("ip6tables", accept6)):
            own = {":koravel - ", "-A OUTPUT -j koravel", "-A koravel -o %s -j DROP" % iface}
            own |= {"-A koravel -d %s -o %s -j ACCEPT" % (d, iface) for d in accept}
            expect(prog + " added", set(now[prog]) - set(before[prog]) - own, set())
            expect(prog + " gone", set(before[prog]) - set(now[prog]), set())
        # The resolver: the tunnel's name servers, nothing else, in the file and in the tunnel's record.
        ours = sorted("nameserver " + s for s in servers)
        resolver = now["resolv.conf"].decode("utf-8", "replace")
        expect("resolv.conf added", sorted(set(meaningful(resolver)) - set(meaningful(before["resolv.conf"].decode()))),
               ours)
        if record:
            expect("record", meaningful(self.sb.run_in(self.host, ["resolvconf", "-l", iface]).stdout), ours)
        self.assertEqual(beyond, {}, "beyond the tunnel's own while connected")
        for d in required4:
            self.assertIn("-A koravel -d %s -o %s -j ACCEPT" % (d, iface), now["iptables"])

    def stop_and_compare(self, before):
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.assertEqual(self.states_until_idle()[-1], 0)
        self.assertEqual(self.host_snapshot(), before)


# What the tunnel's chain accepts: the route and the valid name server.
ACCEPT = ("203.0.113.0/24", "203.0.113.53/32")


class SslvpnCases(HostileSteps):
    RECORD = True  # the resolver is an openresolv record

    def scenario(self, **members):
        return {"routes": LOGIN + hostile(tunnel_routes("203.0.113.0/24"), **members), "tunnel": {"sessionId": SESSION}}

    def connected_case(self, *tun, accept6=(), servers=("203.0.113.53",), appliance=None, **members):
        """Connects to an appliance whose VPN parameters hold `members`, checks the host while connected
        and after the stop."""
        if appliance:
            appliance.control("scenario", self.scenario(**members))
        else:
            appliance = self.appliance(self.scenario(**members), *TUN, *tun)
            self.start()
        before = self.host_snapshot()
        self.connect(appliance)
        for server in servers:
            routes = self.sb.run_in(self.host, ["ip", "-6" if ":" in server else "-4", "route", "show", "dev",
                                                SSL_IFACE]).stdout
            self.assertIn(server + " ", routes)
        self.assert_only_the_tunnel(before, SSL_IFACE, ACCEPT, accept6, servers, ACCEPT, self.RECORD)
        self.stop_and_compare(before)


@requires_root
class HostileSslvpnTest(SslvpnCases, ApplianceTest):
    def test_ipv4_name_servers_with_ip_commands(self):
        self.connected_case(dns=",".join(IP_BATCH_V4))

    def test_long_refused_name_servers_and_suffixes_write_a_bounded_log(self):
        """63 name servers and 64 suffixes of 60,000 bytes (about 7.6 MB, each with a control byte): one
        tunnel start writes at most 256 KiB to the log, no line over 4 KiB, and comes up with the valid
        server and suffix."""
        big = "\x01" + "x" * 60000
        dns = ",".join(["203.0.113.53"] + ["%02d%s" % (i, big) for i in range(63)])
        suffixes = ",".join(["corp.example"] + ["s%02d%s" % (i, big) for i in range(64)])
        appliance = self.appliance(self.scenario(dns=dns, domainSuffixes=suffixes), *TUN)
        self.start()
        before = self.host_snapshot()
        logged = lambda: sum(len(t) for t in service_log_texts(self.sb, self.host))
        size = logged()
        self.connect(appliance)
        self.stop_and_compare(before)
        grown = logged() - size
        self.assertLessEqual(grown, 256 * 1024)
        text = self.service_log()
        self.assertEqual([l[:200] for l in text.splitlines() if len(l) > 4096], [])
        # The parameters keep 64 suffixes: the valid one and 63 refused.
        for count in ("Skip 60 more DNS servers", "Skip 60 more DNS suffixes"):
            self.assertTrue(count in text, count)

    def test_ipv6_name_servers_with_ip_commands(self):
        self.connected_case(*TUN6, accept6=("2001:db8::53/128",), servers=("203.0.113.53", "2001:db8::53"),
                            clientIPv6="2001:db8:1::10", dns=",".join(IP_BATCH_V6))

    def test_name_servers_with_packet_filter_rules(self):
        self.connected_case(dns=",".join(RULES))

    def test_a_route_list_with_a_packet_filter_rule(self):
        appliance = self.appliance(self.scenario(allowedIPsv4=ROUTE_IN_LIST), *TUN)
        self.start()
        self.expect_set_up_taken_back(appliance, self.host_snapshot())
        self.connected_case(allowedIPsv4=ROUTE_RULE, appliance=appliance)

    def test_name_servers_with_resolver_lines(self):
        self.connected_case(dns=",".join(RESOLVER_LINES))


@requires_root
class HostileResolverFileTest(SslvpnCases, ApplianceTest):
    """Without openresolv the tunnel's resolver file is mounted over /etc/resolv.conf."""

    RECORD = False

    def setUp(self):
        super().setUp()
        r = self.sb.run_in(self.host, ["mv", "/usr/sbin/resolvconf", "/usr/sbin/resolvconf.hidden"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_name_servers_with_resolver_lines(self):
        self.connected_case(dns=",".join(RESOLVER_LINES))


@requires_root
class HostileWireguardTest(WireguardHost, HostileSteps, ApplianceTest):
    """WireGuard: wg-quick runs the configuration file's hooks as root, so no value may add a line to it. A
    value that fails its check refuses the protocol (no other is offered here, so the start fails)."""

    host_snapshot = HostileSteps.host_snapshot  # this file's snapshot, in place of WireguardHost's

    def outcome(self, timeout=40):
        """After a start: CONNECTED, or the state once the attempt has ended."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            state = self.reply_json(46, "{}")[1]["state"]
            if state == CONNECTED or (state in (0, DISCONNECTED, CONNECTING_FAILED) and not self.link_exists()):
                return state
            time.sleep(0.2)
        self.fail("the start did not end; state %s" % self.reply_json(46, "{}")[1])

    def assert_plain_configuration(self):
        """The file wg-quick read holds our keys only, each on a line of its own."""
        conf = self.sb.read(self.host, WG_CONF).decode("utf-8", "replace")
        self.assertNotIn(NUL, conf)
        keys = {"PrivateKey", "Address", "DNS", "MTU", "Table", "PublicKey", "AllowedIps", "Endpoint", "PersistentKeepalive"}
        for line in conf.splitlines():
            if line and not line.startswith("["):
                self.assertIn(line.split(" = ", 1)[0], keys, line)

    def hook_case(self, **members):
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys, **members))
        # A "/" after the NUL fails WireGuard's address checks (as a prefix length), so the hooks reach the
        # root folder through HOME.
        self.start(env={"HOME": "/"})
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        started = self.reply_json(44, "{}")[1]
        # Whether the tunnel comes up without the value or the start fails, no hook runs.
        if started["status"] == 0 and self.outcome() == CONNECTED:
            self.assert_only_the_tunnel(before, WG_IFACE, ACCEPT, servers=())
            self.assert_plain_configuration()
            self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.wait_disconnected()
        self.assertEqual(self.host_snapshot(), before)

    def test_a_name_server_with_a_hook(self):
        self.hook_case(dns="203.0.113.53" + NUL + "\nPreUp=cd;touch pwned-preup")

    def test_a_client_address_with_a_hook(self):
        self.hook_case(clientIPv4="203.0.113.10" + NUL + "\nPostUp=cd;touch pwned-postup")


if __name__ == "__main__":
    unittest.main()
