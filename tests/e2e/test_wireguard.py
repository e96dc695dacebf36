"""The WireGuard transport end to end: the appliance's host runs a WireGuard peer (wireguard-go, keys made
at test time) and the VPN parameters name it; KRService brings the tunnel up with wg-quick, a ping crosses
"vltr_wgtunnel" to the address behind the appliance, the statistics grow, and a disconnect leaves no
interface, no configuration file and the host as it was. The monitor runs with a period of one second
(KRService-quick-wgmonitor), so stalled handshakes end the tunnel within seconds."""

import ipaddress
import json
import os
import time
import unittest

from fixtures import CONNECTED, DISCONNECTED, LOGON_SUCCESS, SESSION_LOGIN as LOGIN, office, session_status
from kvsb import BUILD_DIR, ApplianceTest, requires_root
from test_sslvpn import SslvpnHost

KRSERVICE_QUICK_WGMONITOR = os.path.join(BUILD_DIR, "tests", "tools", "KRService-quick-wgmonitor")

IFACE = "vltr_wgtunnel"
CONF = "/etc/wireguard/vltr_wgtunnel.conf"
PEER_IFACE = "kvwgsrv"
BEHIND = "203.0.113.80"  # an address of the appliance's host, reached only through the tunnel
TOOLS = "/usr/local/koravel"
CONNECTED_LOG = "App state is switched from StateConnecting to StateConnected"

# 50,000 AllowedIps entries: the network behind the appliance and /32s of 10.0.0.0/8, and IPv6 /64s.
MANY_V4 = ["203.0.113.0/24"] + ["10.%d.%d.%d/32" % (i >> 16, i >> 8 & 0xff, i & 0xff) for i in range(24999)]
MANY_V6 = ["2001:db8:%x:%x::/64" % (i >> 16, i & 0xffff) for i in range(25000)]
# A WireGuard stop waits 2.25 s of its own (after `wg-quick down` and at its end) and is answered
# within 3 s more, whatever the lists' length; 50,000 entries come up within seconds (the bound has room
# for a sanitizer build on busy cores).
STOP_BOUND = 5
MANY_CONNECT_BOUND = 60


SQUID_CONF = """http_port {listen}
http_access allow all
cache deny all
access_log none
cache_store_log none
cache_log {dir}/cache.log
pid_filename none
coredump_dir {dir}
shutdown_lifetime 0 seconds
cache_effective_user proxy
"""


class WireguardHost:
    """Steps of a WireGuard test: the peer in the appliance's host, the scenario that names it, the
    connect and the host snapshot (mixed into an SslvpnHost and ApplianceTest class)."""

    def setUp(self):
        super().setUp()
        # The product's tool paths, as scripts/install.sh links them.
        r = self.sb.run_in(self.host, ["sh", "-c", "mkdir -p %s && ln -sfn \"$(command -v wg)\" %s/wg && "
                                       "ln -sfn \"$(command -v wg-quick)\" %s/wg-quick" % (TOOLS, TOOLS, TOOLS)])
        self.assertEqual(r.returncode, 0, r.stderr)

    # The appliance's side.
    def appl(self, *cmd):
        r = self.sb.run_in(self.appl_host, list(cmd), timeout=30)
        self.assertEqual(r.returncode, 0, "%s: %s %s" % (cmd, r.stdout, r.stderr))
        return r.stdout.strip()

    def start_peer(self):
        """Starts the WireGuard peer in the appliance's host; returns (client private key, server public key)."""
        self.appl("sh", "-c", "umask 077; wg genkey > /tmp/srv.key; wg pubkey < /tmp/srv.key > /tmp/srv.pub; "
                              "wg genkey > /tmp/cli.key; wg pubkey < /tmp/cli.key > /tmp/cli.pub")
        self.appl("sh", "-c", "wireguard-go %s >/dev/null 2>&1" % PEER_IFACE)
        self.appl("wg", "set", PEER_IFACE, "private-key", "/tmp/srv.key", "listen-port", "51820",
                  "peer", self.appl("cat", "/tmp/cli.pub"), "allowed-ips", "203.0.113.10/32")
        self.appl("ip", "addr", "add", "203.0.113.1/24", "dev", PEER_IFACE)
        self.appl("ip", "link", "set", PEER_IFACE, "up")
        self.appl("ip", "addr", "add", BEHIND + "/32", "dev", "lo")
        return self.appl("cat", "/tmp/cli.key"), self.appl("cat", "/tmp/srv.pub")

    def stop_peer(self):
        """The switch that stalls the handshakes: the peer forgets the client."""
        self.appl("wg", "set", PEER_IFACE, "peer", self.appl("cat", "/tmp/cli.pub"), "remove")

    def scenario(self, keys, *extra_routes, **params):
        private, public = keys
        body = {"clientIPv4": "203.0.113.10", "allowedIPsv4": "203.0.113.0/24", "dns": "",
                "krCacheUsernamePassword": 2, "selectedProtocol": "WIREGUARD", "secondaryProtocol": "none",
                "clientPrivateKey": private, "serverPublicKey": public, "serverPort": 51820,
                "persistentKeepAlive": 0}
        body.update(params)
        routes = [{"method": "GET", "path": "/__api__/v1/client/vpnparameters", "reply": {"status": 200, "body": body}},
                  {"method": "POST", "path": "/__api__/v1/logon/logout", "reply": {"status": 200, "body": {"status": "success"}}},
                  {"method": "GET", "path": "/__api__/v1/client/kvpostconnectionscript", "reply": {"status": 400}}]
        return {"routes": LOGIN + list(extra_routes) + routes}

    def host_snapshot(self):
        run = lambda *a: self.sb.run_in(self.host, list(a)).stdout
        return super().host_snapshot() + (run("iptables", "-S"), run("ip6tables", "-S"), run("ls", "-A", "/etc/wireguard"))

    KVCLI_TIMEOUT = 60

    def add_profile(self, appliance):
        self.store_profile(office(self.APPLIANCE_ADDR, default="true", trustCert=appliance.thumbprint()))

    def connect(self):
        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"), ("assword", "pw\n")])
        self.assertEqual(status, 0, screen + self.service_log()[-3000:])
        self.assertIn("Connected!!!", screen)
        return screen

    def counters(self):
        c = self.reply_json(46, "{}")[1]["content"]["connection"]
        return c["recvBytes"], c["sentBytes"]

    def link_exists(self):
        return self.sb.run_in(self.host, ["ip", "link", "show", IFACE]).returncode == 0

    def wait_disconnected(self, timeout=40):
        deadline = time.time() + timeout
        while time.time() < deadline:
            state = self.reply_json(46, "{}")[1]["state"]
            if state in (0, DISCONNECTED) and not self.link_exists():
                return
            time.sleep(0.2)
        self.fail("the tunnel did not end; state %s" % self.reply_json(46, "{}")[1])


@requires_root
class WireguardTest(WireguardHost, SslvpnHost, ApplianceTest):
    def test_connect_status_ping_and_disconnect(self):
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys))
        self.start()
        before = self.host_snapshot()
        self.add_profile(appliance)
        self.connect()
        # The file wg-quick read holds the private key: only root may read it.
        mode = self.sb.run_in(self.host, ["stat", "-c", "%a", CONF]).stdout.strip()
        self.assertEqual(mode, "600")
        self.assertNotIn(keys[0], self.service_log())
        # No WireGuard without being offered: no proxy, so the service says it can.
        params = [r for r in appliance.requests() if r["path"] == "/__api__/v1/client/vpnparameters"]
        self.assertIn("wireguardCapable=1", params[0]["query"])

        first = self.counters()
        ping = self.sb.run_in(self.host, ["ping", "-c", "3", "-W", "2", "-I", IFACE, BEHIND], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        second = self.counters()
        self.assertGreater(second[0], first[0])
        self.assertGreater(second[1], first[1])

        status, screen = self.kvcli("status")
        self.assertEqual(status, 0, screen)
        self.assertIn("WireGuard", screen)
        self.assertIn("Koravel has been connected.", screen)

        status, screen = self.kvcli("disconnect")
        self.assertEqual(status, 0, screen)
        self.assertFalse(self.link_exists())
        self.assertEqual(self.sb.run_in(self.host, ["test", "-e", CONF]).returncode, 1)
        self.assertEqual(self.host_snapshot(), before)

    def test_tunnel_all_copies_the_routes_and_names_the_servers(self):
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys, krTunnelAll=1, dns="203.0.113.53,2001:db8::53",
                                                 domainSuffixes="corp.example"))
        self.sb.run_in(self.host, ["ip", "route", "add", "203.0.113.160/27", "via", "198.51.100.2"])
        self.sb.run_in(self.host, ["ip", "route", "add", "10.20.0.0/16", "via", "198.51.100.2"])
        self.start()
        before = self.host_snapshot()
        self.add_profile(appliance)
        self.connect()
        conf = self.sb.read(self.host, CONF).decode()
        self.assertIn("AllowedIps = 0.0.0.0/1,128.0.0.0/1,203.0.113.53/32,2001:db8::53/128\n", conf)
        self.assertIn("DNS = 203.0.113.53,2001:db8::53,corp.example\n", conf)
        routes = self.sb.run_in(self.host, ["ip", "route", "show", "dev", IFACE]).stdout
        self.assertIn("0.0.0.0/1 ", routes)
        self.assertIn("203.0.113.160/27 via 198.51.100.2 metric 10", routes, self.service_log()[-3000:])
        # Without "krRouteAllTrafficInTunnel" all traffic is routed in the tunnel, private networks too.
        self.assertIn("10.20.0.0/16 via 198.51.100.2 metric 10", routes)
        self.assertIn("nameserver 203.0.113.53", self.sb.read(self.host, "/etc/resolv.conf").decode())
        connection = self.reply_json(46, "{}")[1]["content"]["connection"]
        self.assertEqual((connection["routesv4"], connection["nameServers"], connection["tunnelAll"]),
                         ("0.0.0.0/1,128.0.0.0/1", "203.0.113.53,2001:db8::53", True))
        self.assertEqual(self.kvcli("disconnect")[0], 0)
        self.assertEqual(self.host_snapshot(), before)

    def test_a_value_outside_its_kind_refuses_the_protocol(self):
        keys = self.start_peer()
        injected = keys[0] + "\nPostUp = touch /tmp/injected"
        appliance = self.appliance(self.scenario((injected, keys[1])))
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        started = self.reply_json(44, "{}")[1]
        self.assertEqual(started["status"], 1, started)  # no secondary protocol to fall back to
        self.assertEqual(started["content"]["defaultMessage"], "Failed to start tunnel.")
        log = self.service_log()
        self.assertIn("The VPN parameters cannot go into the WireGuard configuration, the err is invalid "
                      "clientPrivateKey: not Base64 of 32 bytes", log)
        self.assertNotIn(keys[0], log)
        for path in (CONF, "/tmp/injected"):
            self.assertEqual(self.sb.run_in(self.host, ["test", "-e", path]).returncode, 1, path)
        self.assertEqual(self.host_snapshot(), before)

    def test_a_leftover_interface_is_taken_down_first(self):
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys))
        # The service's start removes what an earlier run left; this interface of the same name, with
        # its file, comes up after that.
        self.start()
        leftover = "[Interface]\nPrivateKey = %s\nAddress = 203.0.113.99/32\n" % keys[0]
        r = self.sb.run_in(self.host, ["sh", "-c", "mkdir -p /etc/wireguard && umask 077 && cat > %s && "
                                       "wg-quick up %s" % (CONF, CONF)], input=leftover, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.add_profile(appliance)
        self.connect()
        addrs = self.sb.run_in(self.host, ["ip", "-o", "-4", "addr", "show", IFACE]).stdout
        self.assertIn("203.0.113.10", addrs)
        self.assertNotIn("203.0.113.99", addrs)
        self.assertIn("Delete the previous wg tun interface vltr_wgtunnel successfully", self.service_log())
        ping = self.sb.run_in(self.host, ["ping", "-c", "1", "-W", "2", BEHIND], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertEqual(self.kvcli("disconnect")[0], 0)
        self.assertFalse(self.link_exists())

    def test_a_start_after_a_kill_with_the_tunnel_up_removes_the_interface_and_its_file(self):
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys))
        service = self.start()
        before = self.host_snapshot()
        self.add_profile(appliance)
        self.connect()
        service.kill()
        # What a kill leaves: the interface (wireguard-go outlives the service) and the file with the key.
        self.assertTrue(self.link_exists())
        self.assertEqual(self.sb.run_in(self.host, ["test", "-e", CONF]).returncode, 0)

        self.start()
        self.assertFalse(self.link_exists())
        self.assertEqual(self.sb.run_in(self.host, ["test", "-e", CONF]).returncode, 1)
        self.assertEqual(self.host_snapshot(), before)
        log = self.service_log()
        for what in ("Removing the interface vltr_wgtunnel left by an earlier run",
                     "Removing the file /etc/wireguard/vltr_wgtunnel.conf left by an earlier run"):
            self.assertIn(what, log)
        # The service still connects after the clean-up.
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        self.assertTrue(self.link_exists())
        self.assertEqual(self.kvcli("disconnect")[0], 0)
        self.assertEqual(self.host_snapshot(), before)

    DNS = "203.0.113.53"

    def resolver_record(self):
        """The openresolv record that wg-quick made for the interface (empty when there is none)."""
        return self.sb.run_in(self.host, ["resolvconf", "-l", IFACE]).stdout

    def start_with_dns(self):
        """The service and the appliance, whose parameters name a server that wg-quick hands to resolvconf;
        returns (service, host snapshot before any connection)."""
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys, dns=self.DNS))
        service = self.start()
        before = self.host_snapshot()
        self.add_profile(appliance)
        return service, before

    def connect_with_dns(self, again=False):
        if again:  # the certificate is trusted since the first connect
            status, screen = self.kvcli("connect", answers=[("assword", "pw\n")])
            self.assertEqual(status, 0, screen + self.service_log()[-3000:])
        else:
            self.connect()
        self.assertIn("nameserver " + self.DNS, self.resolver_record())
        self.assertIn("nameserver " + self.DNS, self.sb.read(self.host, "/etc/resolv.conf").decode())

    def wireguard_go_pids(self):
        """The PIDs (in the service's host) of the wireguard-go that serves the interface."""
        proc = self.sb.path(self.host, "/proc")
        pids = []
        for entry in os.listdir(proc):
            try:
                with open(os.path.join(proc, entry, "cmdline"), "rb") as f:
                    argv = f.read().split(b"\0")
            except (OSError, ValueError):
                continue
            if entry.isdigit() and len(argv) >= 2 and os.path.basename(argv[0]) == b"wireguard-go" and argv[1] == IFACE.encode():
                pids.append(int(entry))
        return pids

    def take_the_interface_away(self, how):
        if how == "device deleted":
            r = self.sb.run_in(self.host, ["ip", "link", "del", IFACE])
            self.assertEqual(r.returncode, 0, r.stderr)
        else:
            pids = self.wireguard_go_pids()
            self.assertTrue(pids)
            for pid in pids:
                self.assertGreater(pid, 1)
                self.sb.run_in(self.host, ["kill", str(pid)])
        deadline = time.time() + 10
        while self.link_exists():
            self.assertLess(time.time(), deadline, "the interface stays")
            time.sleep(0.1)

    def test_a_disconnect_after_the_interface_went_away_takes_the_resolver_back(self):
        _, before = self.start_with_dns()
        for i, how in enumerate(("wireguard-go ended", "device deleted")):
            with self.subTest(how=how):
                self.connect_with_dns(again=i > 0)
                self.take_the_interface_away(how)
                # wg-quick removes the record only while the interface is there.
                self.assertIn("nameserver " + self.DNS, self.resolver_record())
                status, screen = self.kvcli("disconnect")
                self.assertEqual(status, 0, screen)
                self.assertEqual(self.resolver_record(), "")
                self.assertEqual(self.host_snapshot(), before)
        self.assertEqual(self.service_log().count("Removing the resolver entry of vltr_wgtunnel left after its "
                                                  "interface went away"), 2)

    def test_a_start_after_a_kill_removes_the_resolver_record_of_a_gone_interface(self):
        service, before = self.start_with_dns()
        self.connect_with_dns()
        service.kill()
        self.take_the_interface_away("device deleted")
        self.assertIn("nameserver " + self.DNS, self.resolver_record())
        self.start()
        self.assertEqual(self.resolver_record(), "")
        self.assertEqual(self.host_snapshot(), before)
        self.assertIn("Removing the resolver entry of vltr_wgtunnel left by an earlier run", self.service_log())

    def test_wg_quick_failing_after_start_ends_disconnected(self):
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys))
        # wg-quick that refuses to bring anything up.
        r = self.sb.run_in(self.host, ["sh", "-c", "printf '#!/bin/sh\\necho refused >&2\\nexit 1\\n' > /tmp/wgq && "
                                       "chmod 755 /tmp/wgq && ln -sfn /tmp/wgq %s/wg-quick" % TOOLS])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        started = self.reply_json(44, "{}")[1]
        self.assertEqual(started["status"], 0, started)  # start answered before wg-quick ran
        self.wait_disconnected()
        self.assertIn("Failed to execute /usr/local/koravel/wg-quick up /etc/wireguard/vltr_wgtunnel.conf command "
                      "to bring up the interface", self.service_log())
        self.assertEqual(self.host_snapshot(), before)

    def test_fifty_thousand_allowed_ips_connect_route_every_entry_and_stop(self):
        # wg-quick, adding the routes itself, failed from 2,000 entries on (its command limit): the
        # service adds them in a batch per family and gives the device the list that the file leaves out.
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys, allowedIPsv4=",".join(MANY_V4), allowedIPsv6=",".join(MANY_V6),
                                                 clientIPv6="2001:db8:1::10"))
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        since = time.time()
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        while CONNECTED_LOG not in self.service_log() and time.time() < since + MANY_CONNECT_BOUND:
            time.sleep(0.2)
        self.assertIn(CONNECTED_LOG, self.service_log(), self.service_log()[-3000:])
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], CONNECTED)

        conf = self.sb.read(self.host, CONF).decode()
        self.assertIn("\nTable = off\n", conf)
        self.assertNotIn("AllowedIps", conf)
        # Every entry is the peer's (cryptokey routing) and a route of the interface, nothing else is.
        networks = lambda texts: sorted(str(ipaddress.ip_network(t)) for t in texts)
        allowed = self.sb.run_in(self.host, ["wg", "show", IFACE, "allowed-ips"]).stdout.split()[1:]
        self.assertEqual(networks(allowed), networks(MANY_V4 + MANY_V6))
        routes = lambda *family: networks(line.split()[0] for line in self.sb.run_in(
            self.host, ["ip", *family, "route", "show", "dev", IFACE]).stdout.splitlines() if "proto kernel" not in line)
        self.assertEqual(routes(), networks(MANY_V4))
        self.assertEqual(routes("-6"), networks(MANY_V6))
        for prog, count in (("iptables", len(MANY_V4)), ("ip6tables", len(MANY_V6))):
            rules = self.sb.run_in(self.host, [prog, "-S", "koravel"]).stdout
            self.assertEqual(rules.count(" -j ACCEPT\n"), count)
        ping = self.sb.run_in(self.host, ["ping", "-c", "1", "-W", "2", BEHIND], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        # The device with all its allowed IPs is read as any other (the statistics, the handshake monitor).
        received, sent = self.counters()
        self.assertGreater(received, 0)
        self.assertGreater(sent, 0)

        since = time.time()
        stopped = self.reply_json(48, "{}")[1]
        self.assertLess(time.time() - since, STOP_BOUND)
        self.assertEqual((stopped["status"], stopped["state"]), (0, DISCONNECTED), stopped)
        self.assertFalse(self.link_exists())
        self.assertEqual(self.states_until_idle(), [0])
        self.assertEqual(self.host_snapshot(), before)

    def test_a_stop_five_seconds_into_a_start_of_200000_routes(self):
        # A stop ends the step that runs (wg-quick up, the peer's allowed IPs, the route batches, the
        # firewall's restore) and is answered within its bound, the host as before.
        from test_sslvpn_routes import HUGE_V4, HUGE_V6, STOP_AT
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys, allowedIPsv4=",".join(HUGE_V4), allowedIPsv6=",".join(HUGE_V6),
                                                 clientIPv6="2001:db8:1::10"))
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        since = time.time()
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        time.sleep(max(0, since + STOP_AT - time.time()))
        self.assertNotEqual(self.reply_json(46, "{}")[1]["state"], CONNECTED)
        since = time.time()
        self.assertEqual(self.reply_json(48, "{}")[1]["status"], 0)
        self.assertLess(time.time() - since, STOP_BOUND)
        self.wait_disconnected()
        self.assertRegex(self.service_log(), r"(the err is|the error is|rules:) interrupted")
        self.assertEqual(self.host_snapshot(), before)

    def monitor_case(self, status_route, stalled_periods):
        keys = self.start_peer()
        # With a keep-alive the first handshake comes at once, before the monitor's first period ends.
        appliance = self.appliance(self.scenario(keys, status_route, persistentKeepAlive=25))
        self.start(binary=KRSERVICE_QUICK_WGMONITOR)
        before = self.host_snapshot()
        self.add_profile(appliance)
        self.connect()
        ping = self.sb.run_in(self.host, ["ping", "-c", "1", "-W", "2", BEHIND], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.stop_peer()
        self.wait_disconnected()
        queries = [r for r in appliance.requests() if r["path"] == "/__api__/v1/client/sessionstatus"]
        self.assertEqual(len(queries), stalled_periods)
        self.assertEqual(self.sb.run_in(self.host, ["test", "-e", CONF]).returncode, 1)
        self.assertEqual(self.host_snapshot(), before)
        return appliance

    def test_stalled_handshake_with_an_active_session_stops_after_three_periods(self):
        self.monitor_case(session_status("active"), 3)
        self.assertIn("wgStatisticsQueryCounter = 2", self.service_log())

    def test_stalled_handshake_with_a_session_not_found_stops_at_once(self):
        self.monitor_case(session_status("notfound"), 1)
        self.assertIn("Wireguard session status check: the session is not valid", self.service_log())

    def test_stalled_handshake_with_a_session_answered_401_stops_at_once(self):
        # An appliance that has ended the session answers 401: a reply, with no "active" or "idle".
        ended = {"method": "GET", "path": "/__api__/v1/client/sessionstatus",
                 "reply": {"status": 401, "body": {"message": "unauthorized"}}}
        self.monitor_case(ended, 1)
        self.assertIn("Wireguard session status check: the session is not valid", self.service_log())

    def test_a_proxy_in_the_settings_withdraws_the_offer(self):
        keys = self.start_peer()
        appliance = self.appliance(self.scenario(keys))
        # A squid in the appliance's host that lets everything through.
        d = "/tmp/squid"
        folder = self.sb.path(self.appl_host, d)
        os.makedirs(folder)
        with open(os.path.join(folder, "squid.conf"), "w") as f:
            f.write(SQUID_CONF.format(listen=self.APPLIANCE_ADDR + ":3128", dir=d))
        import pwd
        proxy_user = pwd.getpwnam("proxy")
        os.chown(folder, proxy_user.pw_uid, proxy_user.pw_gid)
        proc = self.sb.popen(self.appl_host, ["/usr/sbin/squid", "-N", "-f", d + "/squid.conf"])
        self.addCleanup(self.end_process, proc)
        probe = ["bash", "-c", "exec 3<>/dev/tcp/%s/3128" % self.APPLIANCE_ADDR]
        deadline = time.time() + 20
        while self.sb.run_in(self.host, probe).returncode != 0:
            self.assertLess(time.time(), deadline, "squid does not listen")
            time.sleep(0.1)
        self.start()
        proxy = {"enabled": True, "server": self.APPLIANCE_ADDR, "port": "3128", "username": "", "password": "",
                 "bypass": ""}
        self.assertEqual(self.reply_json(62, json.dumps({"proxy": proxy}))[1]["status"], 0)
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.reply_json(44, "{}")
        params = [r for r in appliance.requests() if r["path"] == "/__api__/v1/client/vpnparameters"]
        self.assertTrue(params, appliance.requests())
        self.assertIn("wireguardCapable=0", params[0]["query"])
        self.reply_json(48, "{}")
        self.wait_disconnected()

if __name__ == "__main__":
    unittest.main()
