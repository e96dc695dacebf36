"""Faults of the SSL-VPN tunnel end to end, with KRService's real transport and the test appliance: a
certificate that no longer matches the pin, a refused tunnel-mode request, a stop in every phase of the
connection, a stream cut while connecting, a real squid between the service and the appliance, and
repeated connections that leave no descriptor, thread, address or route behind."""

import copy
import json
import os
import subprocess
import time
import unittest

from fixtures import (CONNECTED, CONNECTING, CONNECTING_FAILED, DISCONNECTED, LOGON_SUCCESS, SESSION,
                      SESSION_LOGIN as LOGIN, TUN, TUNNEL)
from kvsb import KVFRAME, Appliance, ApplianceTest, SandboxTest, requires_root
from test_sslvpn import SslvpnHost

PARAMS = "/__api__/v1/client/vpnparameters"
START_FAILED = "Failed to start tunnel."
# A liveness bound for every way out of a connection, not a speed target.
BOUND = 15


def delayed_params(ms):
    """The tunnel routes with the VPN-parameter reply held back, so a test can change the appliance
    between that request and the tunnel's own connection."""
    routes = copy.deepcopy(TUNNEL)
    for r in routes:
        if r["path"] == PARAMS:
            r["reply"]["delayMs"] = ms
    return routes


# A TCP relay in front of the appliance. The connection that arrives after /tmp/hang-next was made is
# held: it is accepted and never read or answered (the file is renamed to /tmp/hung then). The others
# are relayed to the appliance.
RELAY = r"""
import os, socket, sys, threading
def addr(t):
    h, p = t.rsplit(":", 1)
    return h, int(p)
srv = socket.create_server(addr(sys.argv[1]))
open("/tmp/relay-ready", "w").close()
held = []
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    c, _ = srv.accept()
    if os.path.exists("/tmp/hang-next"):
        os.rename("/tmp/hang-next", "/tmp/hung")
        held.append(c)
        continue
    u = socket.create_connection(addr(sys.argv[2]))
    threading.Thread(target=pipe, args=(c, u), daemon=True).start()
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
"""


def fd_and_thread_counts(pid):
    return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


def wait_for(what, check, timeout=BOUND):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class FaultSteps(SslvpnHost):
    def expect_failed_start(self, started):
        self.assertEqual((started["status"], started["state"], started["content"]["defaultMessage"]),
                         (1, CONNECTING_FAILED, START_FAILED), started)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)

    def start_across_a_certificate_change(self, appliance):
        """Starts the tunnel and gives the appliance a new certificate while it answers the VPN-parameter
        request (held back by delayed_params): the tunnel's connection meets a leaf the pin learnt at
        login does not match. Returns the start's reply."""
        params = len([r for r in appliance.requests() if r["path"] == PARAMS])
        start = self.send_later(44)
        wait_for("the parameter request", lambda: len([r for r in appliance.requests() if r["path"] == PARAMS]) > params)
        old = appliance.thumbprint()
        self.assertNotEqual(appliance.control("rotate-cert")["thumbprint"], old)
        return self.finish_later(start)[1]


@requires_root
class SslvpnFaultTest(FaultSteps, ApplianceTest):
    def test_start_fails_on_a_changed_certificate_and_on_a_refused_request(self):
        """The appliance's certificate changes after the VPN parameters were fetched: the pin fails inside
        the handshake and no tunnel-mode request is sent. An HTTP reply to the request is a refusal."""
        appliance = self.appliance({"routes": LOGIN + delayed_params(1500)})
        self.start()
        before = self.host_snapshot()

        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.expect_failed_start(self.start_across_a_certificate_change(appliance))
        self.assertEqual(self.connects(appliance), [])
        log = self.service_log()
        self.assertIn("Failed to setup server connection, the err is tls: failed to verify certificate: "
                      "certificate is not trusted", log)
        self.assertIn("Failed to create server connection", log)
        self.assertEqual(self.host_snapshot(), before)

        # An empty pin never reaches the tunnel: the login trusts no certificate by it and stops at the
        # question whether to trust the self-signed one (786).
        refused = self.login(appliance, trustCert="")
        self.assertEqual((refused["status"], refused["state"], refused["content"]["thumbprint"]),
                         (786, 0, appliance.thumbprint()))
        self.assertEqual(self.connects(appliance), [])

        appliance.control("scenario", {"routes": LOGIN + TUNNEL, "tunnel": {"fault": "forbidden"}})
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.expect_failed_start(self.reply_json(44, "{}")[1])
        self.assertEqual(len(self.connects(appliance)), 1)
        self.assertIn("Failed to send connect request: 403 forbidden", self.service_log())
        self.assertEqual(self.host_snapshot(), before)

    def test_stop_in_every_phase_and_cuts_while_connecting(self):
        """A stop while the handshake hangs, while the request's answer is awaited, while PPP is silent and
        once connected; a stream cut before CONNECTED. Each ends in IDLE within the bound, with one
        tunnel request at most, and leaves the host as it was."""
        # The appliance behind a relay: the service reaches it on 443 through the relay, which can hold
        # the tunnel's connection before the TLS handshake.
        appliance = self.appliance({"routes": LOGIN + delayed_params(800)}, *TUN, port=8443)
        relay = self.sb.popen(self.appl_host, ["python3", "-c", RELAY, self.APPLIANCE_ADDR + ":443",
                                               self.APPLIANCE_ADDR + ":8443"])
        self.addCleanup(self.end_process, relay)
        wait_for("the relay", lambda: os.path.exists(self.sb.path(self.appl_host, "/tmp/relay-ready")))
        self.start()
        before = self.host_snapshot()
        hang = self.sb.path(self.appl_host, "/tmp/hang-next")
        hung = self.sb.path(self.appl_host, "/tmp/hung")

        def hold_handshake():
            wait_for("the parameter request", lambda: len([r for r in appliance.requests() if r["path"] == PARAMS]) > seen)
            open(hang, "w").close()
            wait_for("the held connection", lambda: os.path.exists(hung))

        def during_peek():
            wait_for("the tunnel request", lambda: len(self.connects(appliance)) > connects)

        # name, tunnel settings, when to stop (a function that waits for the phase, "started" for a second
        # into the negotiation, "connected", or None: no stop), the state the attempt ends in
        cases = [
            # The stop marks the start, which ends after the handshake's limit without its tunnel request
            # and leaves the rest (logout, route) to the stop.
            ("handshake hangs", {}, hold_handshake, DISCONNECTED),
            ("silent, stop during the peek", {"fault": "silent"}, during_peek, DISCONNECTED),
            ("silent, stop while PPP negotiates", {"fault": "silent"}, "started", DISCONNECTED),
            ("connected", {}, "connected", DISCONNECTED),
            ("cut at the first LCP packet", {"fault": "closeDuringNegotiation"}, None, DISCONNECTED),
            ("cut during the peek", {"fault": "silent", "dropAfterMs": 1000}, None, CONNECTING_FAILED),
            ("cut while PPP negotiates", {"fault": "silent", "dropAfterMs": 4500}, None, DISCONNECTED),
        ]
        for name, tunnel, stop, ends in cases:
            with self.subTest(name):
                if os.path.exists(hung):
                    os.remove(hung)
                appliance.control("tunnel", tunnel)
                self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
                self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
                seen = len([r for r in appliance.requests() if r["path"] == PARAMS])
                connects = len(self.connects(appliance))
                start = self.send_later(44)
                stopped = None
                if stop in ("started", "connected"):
                    started = self.finish_later(start)[1]
                    self.assertEqual(started["status"], 0, started)
                    if stop == "started":
                        time.sleep(1)
                    else:
                        self.wait_state(CONNECTED)
                    since = time.time()
                    stopped = self.reply_json(48, "{}")[1]
                elif stop is not None:
                    stop()
                    since = time.time()
                    later = self.send_later(48)  # waits for the start, which holds the request lock
                    started = self.finish_later(start)[1]
                    stopped = self.finish_later(later)[1]
                else:
                    started = self.finish_later(start)[1]
                    since = time.time()

                if ends == CONNECTING_FAILED:
                    self.assertEqual((started["status"], started["state"]), (1, CONNECTING_FAILED), started)
                    if stopped is not None:
                        self.assertEqual(stopped["state"], 0, stopped)  # the failed start left nothing to stop
                    self.assertEqual(self.states_until_idle(), [0])
                elif stopped is not None:
                    self.assertEqual(started["status"], 0, started)
                    self.assertEqual((stopped["status"], stopped["state"]), (0, DISCONNECTED), stopped)
                    self.assertEqual(self.states_until_idle(), [0])
                else:
                    self.assertEqual((started["status"], started["state"]), (0, CONNECTING), started)
                    states = self.states_until_idle()
                    self.assertEqual(states[-2:], [DISCONNECTED, 0], states)
                    self.assertNotIn(CONNECTED, states)
                self.assertLess(time.time() - since, BOUND)
                self.assertLessEqual(len(self.connects(appliance)) - connects, 1)
                self.assertEqual(self.host_snapshot(), before)
        log = self.service_log()
        self.assertIn("Failed to setup server connection, the err is tls handshake: i/o timeout", log)
        self.assertIn("Failed to send connect request: failed to peek the first packet: ", log)

    def test_a_stop_whose_client_hangs_up_still_logs_out_once_and_takes_the_host_back(self):
        """A stop that interrupts a start (its tunnel-mode request unanswered) and whose client hangs up
        while the stop logs out: the logout runs to its end, once, and the host is as it was."""
        routes = copy.deepcopy(TUNNEL)
        for r in routes:
            if r["path"].endswith("/logout"):
                r["reply"]["delayMs"] = 2500
        appliance = self.appliance({"routes": LOGIN + routes, "tunnel": {"fault": "silent"}}, *TUN)
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        start = self.send_later(44)
        wait_for("the tunnel request", lambda: self.connects(appliance))
        stop = self.sb.run_in(self.host, [KVFRAME, "--timeout", "1", "48", "{}"])
        self.assertNotEqual(stop.returncode, 0, "the stop was answered before its client hung up")
        self.assertEqual(self.finish_later(start)[1]["status"], 0)
        self.assertEqual(self.states_until_idle()[-1], 0)
        log = self.service_log()
        self.assertNotIn("Failed to log out", log)
        self.assertIn('User logout result: {"status":"success"}', log)
        logouts = [r for r in appliance.requests() if r["path"].endswith("/logout")]
        self.assertEqual(len(logouts), 1, logouts)
        self.assertEqual(self.host_snapshot(), before)

    def test_repeated_connections_leave_nothing_behind(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL}, *TUN)
        service = self.start()
        before = self.host_snapshot()
        pid = service.pid()

        counts = lambda: fd_and_thread_counts(pid)

        first = None
        for cycle in range(8):
            with self.subTest(cycle=cycle):
                self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
                self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
                self.wait_state(CONNECTED)
                ping = self.sb.run_in(self.host, ["ping", "-c", "1", "-W", "2", "203.0.113.1"], timeout=10)
                self.assertEqual(ping.returncode, 0, ping.stdout)
                self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
                self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
                self.assertEqual(self.host_snapshot(), before)
                if first is None:
                    first = counts()
                    continue
                # Threads of the finished connection may still be on their way out.
                try:
                    wait_for("the counts of the first cycle", lambda: counts() == first, timeout=3)
                except AssertionError:
                    self.assertEqual(counts(), first, "descriptors and threads after cycle %d" % cycle)
        self.assertEqual(len(self.connects(appliance)), 8)

    def test_stop_during_a_transfer_both_ways_leaves_nothing_behind(self):
        # Both threads of the session busy (the stream's and the device's): iperf3 both ways at once,
        # then a stop.
        appliance = self.appliance({"routes": LOGIN + TUNNEL}, *TUN)
        service = self.start()
        before = self.host_snapshot()
        pid = service.pid()

        counts = lambda: fd_and_thread_counts(pid)

        def connect():
            self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
            self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
            self.wait_state(CONNECTED)

        # One quiet connection first: what stays of it (threads started once) is the measure.
        connect()
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        quiet = counts()

        connect()
        server = self.sb.popen(self.appl_host, ["iperf3", "-s", "-1", "-B", "203.0.113.1"])
        self.addCleanup(self.end_process, server)
        wait_for("iperf3 listening", lambda: "203.0.113.1:5201" in self.sb.run_in(self.appl_host, ["ss", "-Hltn"]).stdout)
        client = self.sb.popen(self.host, ["iperf3", "-c", "203.0.113.1", "-t", "60", "--bidir",
                                           "--connect-timeout", "2000"])
        self.addCleanup(self.end_process, client)

        def moved():
            c = self.reply_json(46, "{}")[1]["content"]["connection"]
            return min(c["sentBytes"], c["recvBytes"]) > 20_000_000

        wait_for("megabytes both ways", moved)
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertEqual(self.host_snapshot(), before)
        try:
            wait_for("the counts of the quiet connection", lambda: counts() == quiet, timeout=3)
        except AssertionError:
            self.assertEqual(counts(), quiet, "descriptors and threads after the stop")


SQUID_CONF = """http_port {listen}
auth_param basic program /usr/lib/squid/basic_ncsa_auth {dir}/htpasswd
auth_param basic realm kv-test
auth_param basic children 2
acl authed proxy_auth REQUIRED
{access}http_access deny all
cache deny all
access_log stdio:{dir}/access.log
cache_store_log none
cache_log {dir}/cache.log
pid_filename none
coredump_dir {dir}
shutdown_lifetime 0 seconds
cache_effective_user proxy
"""


@requires_root
class SslvpnProxyTest(FaultSteps, SandboxTest):
    """The service reaches the appliance only through squid on a host between them."""

    SERVICE_ADDR = "192.0.2.1"
    PROXY_ADDR = "192.0.2.2"
    APPLIANCE_ADDR = "198.51.100.2"

    def setUp(self):
        super().setUp()
        self.proxy_host = self.sb.host("proxy")
        self.appl_host = self.sb.host("appl")
        self.sb.link(self.host, "eth0", self.SERVICE_ADDR + "/24", self.proxy_host, "eth0", self.PROXY_ADDR + "/24")
        self.sb.link(self.proxy_host, "eth1", "198.51.100.1/24", self.appl_host, "eth0", self.APPLIANCE_ADDR + "/24")
        self.appliance = Appliance(self.sb, self.appl_host, self.APPLIANCE_ADDR,
                                   {"routes": LOGIN + TUNNEL, "tunnel": {"sessionId": SESSION}}, *TUN)
        self.addCleanup(self.appliance.stop)

    def squid(self, access):
        d = "/tmp/squid"
        folder = self.sb.path(self.proxy_host, d)
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        hashed = subprocess.run(["openssl", "passwd", "-apr1", "pw"], capture_output=True, text=True, check=True)
        files = {"htpasswd": "u:%s\n" % hashed.stdout.strip(), "access.log": "", "cache.log": "",
                 "squid.conf": SQUID_CONF.format(listen=self.PROXY_ADDR + ":3128", dir=d, access=access)}
        import pwd
        proxy_user = pwd.getpwnam("proxy")
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
            os.chown(os.path.join(folder, name), proxy_user.pw_uid, proxy_user.pw_gid)
        proc = self.sb.popen(self.proxy_host, ["/usr/sbin/squid", "-N", "-f", d + "/squid.conf"])
        self.addCleanup(self.end_process, proc)
        probe = ["bash", "-c", "exec 3<>/dev/tcp/%s/3128" % self.PROXY_ADDR]
        wait_for("squid", lambda: self.sb.run_in(self.host, probe).returncode == 0, timeout=20)
        return lambda: self.sb.read(self.proxy_host, d + "/access.log").decode()

    def set_proxy(self, password):
        proxy = {"enabled": True, "server": self.PROXY_ADDR, "port": "3128", "username": "u", "password": password,
                 "bypass": ""}
        self.assertEqual(self.reply_json(62, json.dumps({"proxy": proxy}))[1]["status"], 0)

    def test_tunnel_through_squid_and_a_changed_certificate(self):
        access = self.squid("http_access allow authed\n")
        self.start()
        before = self.host_snapshot()
        direct = self.sb.run_in(self.host, ["ip", "route", "get", self.APPLIANCE_ADDR])
        self.assertNotEqual(direct.returncode, 0, "the appliance must be out of the service host's reach")
        self.set_proxy("pw")
        self.assertEqual(self.login(self.appliance)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        ping = self.sb.run_in(self.host, ["ping", "-c", "2", "-W", "2", "203.0.113.1"], timeout=20)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertEqual(len(self.connects(self.appliance)), 1)
        self.assertIn("Proxy %s:3128 is connected successfully" % self.PROXY_ADDR, self.service_log())
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertEqual(self.host_snapshot(), before)
        # Squid logs a CONNECT when it ends: the tunnel's (and the login's) went through it as u.
        wait_for("an authenticated CONNECT in squid's log",
                 lambda: [l for l in access().splitlines() if "TCP_TUNNEL/200" in l and "CONNECT %s:443 u " % self.APPLIANCE_ADDR in l])

        # Through the proxy a refused certificate does not fail the connection at once: the handshake's
        # failure comes back from the write of the tunnel-mode request, which never reaches the appliance.
        self.appliance.control("scenario", {"routes": LOGIN + delayed_params(1500)})
        self.assertEqual(self.login(self.appliance)["state"], LOGON_SUCCESS)
        self.expect_failed_start(self.start_across_a_certificate_change(self.appliance))
        self.assertEqual(len(self.connects(self.appliance)), 1)
        log = self.service_log()
        self.assertIn("TLS handshake failed: tls: failed to verify certificate: certificate is not trusted", log)
        self.assertIn("Failed to send connect request: failed to send connect request: tls: failed to verify "
                      "certificate: certificate is not trusted", log)
        self.assertEqual(self.host_snapshot(), before)

    def test_proxy_refusing_the_credentials_fails_the_start(self):
        # The login's CONNECTs (curl's) pass without credentials; the tunnel's, told apart by its
        # "Connection: Keep-Alive" line, must authenticate, and squid refuses the stored (wrong) password.
        access = self.squid("acl tunnel req_header Connection -i keep-alive\nhttp_access allow !tunnel\nhttp_access allow authed\n")
        self.start()
        before = self.host_snapshot()
        self.set_proxy("wrong")
        self.assertEqual(self.login(self.appliance)["state"], LOGON_SUCCESS)
        started = self.reply_json(44, "{}")[1]
        self.assertEqual((started["status"], started["state"]), (1, CONNECTING_FAILED), started)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertEqual(self.connects(self.appliance), [])
        self.assertIn("Failed to establish proxy. Proxy returned status: 407 Proxy Authentication Required",
                      self.service_log())
        wait_for("the refused CONNECT in squid's log", lambda: [
            l for l in access().splitlines() if "TCP_DENIED/407" in l and "CONNECT %s:443 u " % self.APPLIANCE_ADDR in l])
        self.assertEqual(self.host_snapshot(), before)

if __name__ == "__main__":
    unittest.main()
