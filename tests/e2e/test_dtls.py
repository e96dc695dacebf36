"""The DTLS tunnel end to end: the appliance selects "dtlsvpn", kvcli connects over DTLS, ping and iperf3 cross
the tunnel, a stop leaves the host as it was; without DTLS (no listener, or UDP 443 dropped on the appliance host)
the service falls back to the SSL-VPN stream; a dead link found by the keep-alive brings the tunnel back; a
refused tunnel-mode request leaves nothing on the host."""

import json
import os
import time
import unittest

from fixtures import (CONNECTED, DISCONNECTED, RECONNECTING, SESSION, SESSION_ID, SESSION_LOGIN as LOGIN, TUN, TUNNEL,
                      session_status)
from kvsb import BUILD_DIR, KVFRAME, ApplianceTest, requires_root
from test_sslvpn import SCRIPTS, SslvpnHost

KRSERVICE_QUICK_KEEPALIVE = os.path.join(BUILD_DIR, "tests", "tools", "KRService-quick-keepalive")


def dtls_tunnel(secondary):
    """The tunnel routes with the appliance selecting DTLS and offering `secondary` after it."""
    routes = json.loads(json.dumps(TUNNEL))
    body = routes[0]["reply"]["body"]
    body["selectedProtocol"] = "dtlsvpn"
    body["secondaryProtocol"] = secondary
    return routes


@requires_root
class DtlsTest(SslvpnHost, ApplianceTest):
    def dtls_appliance(self, *extra, listen=True, secondary=("sslvpn",), routes=()):
        args = list(TUN) + (["--dtls-listen", self.APPLIANCE_ADDR + ":443", "--dtls-session", SESSION_ID]
                            if listen else []) + list(extra)
        scenario = {"routes": list(routes) + LOGIN + dtls_tunnel(list(secondary)), "tunnel": {"sessionId": SESSION}}
        return self.appliance(scenario, *args)

    KVCLI_TIMEOUT = 60

    def quick_connect(self):
        status, screen = self.kvcli(self.APPLIANCE_ADDR, "-u", "u", "-p", "pw", "-d", "LocalDomain",
                                    answers=[("Do you want to proceed?", "T\n")])
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)

    def dtls_requests(self, appliance):
        return [r for r in appliance.requests() if r.get("transport") == "dtls"]

    def stream_requests(self, appliance):
        return [r for r in appliance.requests() if r["method"] == "CONNECT" and r.get("transport") != "dtls"]

    def events(self, appliance, kind):
        try:
            text = appliance.file("tunnel.jsonl").decode()
        except FileNotFoundError:
            return []
        return [e for e in map(json.loads, text.splitlines()) if e.get("event") == kind]

    def iperf(self, *extra):
        server = self.sb.popen(self.appl_host, ["iperf3", "-s", "-1", "-B", "203.0.113.1"])
        self.addCleanup(self.end_process, server)
        for _ in range(100):
            if "203.0.113.1:5201" in self.sb.run_in(self.appl_host, ["ss", "-Hltn"]).stdout:
                break
            time.sleep(0.05)
        run = self.sb.run_in(self.host, ["iperf3", "-c", "203.0.113.1", "-t", "2", "-J", "--connect-timeout", "2000",
                                         *extra], timeout=30)
        self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr)
        result = json.loads(run.stdout)
        self.assertNotIn("error", result, run.stdout[-2000:])
        return result["end"]

    def test_stalled_downloads_leave_the_dtls_link_served(self):
        """The post-connection downloads run beside the DTLS loop."""
        appliance = self.dtls_appliance(routes=[{"method": "GET", "path": SCRIPTS, "reply": {"fault": "stall"}}])
        self.served_while_scripts_stall(appliance)
        self.assertTrue(self.dtls_requests(appliance))
        self.assertFalse(self.stream_requests(appliance))

    def test_kvcli_connects_over_dtls_ping_iperf_and_disconnect(self):
        appliance = self.dtls_appliance()
        self.start()
        before = self.host_snapshot()
        self.quick_connect()
        status, screen = self.kvcli("status")
        self.assertEqual(status, 0, screen)
        self.assertIn("Koravel has been connected.", screen)
        self.assertIn("Protocol        : DTLS (UDP)", screen)

        # The tunnel-mode request came over DTLS with the framing flag clear, and nothing came over the stream.
        requests = self.dtls_requests(appliance)
        self.assertEqual(len(requests), 1)
        headers = requests[0]["headers"]
        self.assertEqual(headers["x-sslvpn-protocol"], "3.0")
        self.assertEqual(headers["x-sslvpn-service"], "KORAVEL")
        self.assertEqual(headers["proxy-authorization"], SESSION_ID)
        self.assertEqual(self.stream_requests(appliance), [])

        first = self.reply_json(46, "{}")[1]["content"]["connection"]
        self.assertEqual(first["proto"], "dtlsvpn")
        self.assert_ping(3)
        second = self.reply_json(46, "{}")[1]["content"]["connection"]
        self.assertGreater(second["recvBytes"], first["recvBytes"])
        self.assertGreater(second["sentBytes"], first["sentBytes"])
        result = self.iperf()
        self.assertGreater(result["sum_received"]["bytes"], 0)
        third = self.reply_json(46, "{}")[1]["content"]["connection"]
        self.assertGreaterEqual(third["sentBytes"] - second["sentBytes"], result["sum_sent"]["bytes"])
        self.iperf("-R")  # and the other way

        status, screen = self.kvcli("disconnect")
        self.assertEqual(status, 0, screen)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertEqual(self.host_snapshot(), before)
        closed = self.events(appliance, "dtls-closed")
        self.assertEqual([e["reason"] for e in closed], ["client closed"])
        self.assertGreater(closed[0]["packetsToTun"], 0)

    def test_repeated_connects_and_stops_keep_descriptors_and_tasks(self):
        appliance = self.dtls_appliance()
        service = self.start()
        before = self.host_snapshot()
        pid = service.pid()
        counts = lambda: (len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)))
        baseline = None
        for cycle in range(5):
            self.assertEqual(self.login(appliance)["state"], 511)
            self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
            self.wait_state(CONNECTED)
            self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
            self.assertEqual(self.host_snapshot(), before, "host after cycle %d" % cycle)
            # The connection of the last request closes a moment after its reply: the counts are read
            # once it has, and a leak stays whatever the wait.
            if baseline is None:
                time.sleep(1)
                baseline = counts()
            else:
                deadline = time.time() + 3
                while counts() != baseline and time.time() < deadline:
                    time.sleep(0.1)
                self.assertEqual(counts(), baseline, "descriptors and tasks after cycle %d" % cycle)
        self.assertEqual(len(self.dtls_requests(appliance)), 5)
        self.assertEqual(self.stream_requests(appliance), [])

    def test_without_a_dtls_listener_the_stream_connects(self):
        appliance = self.dtls_appliance(listen=False)
        self.start()
        self.quick_connect()
        self.assertEqual(self.reply_json(46, "{}")[1]["content"]["connection"]["proto"], "sslvpn")
        self.assertEqual(len(self.stream_requests(appliance)), 1)
        log = self.service_log()
        self.assertIn("Failed to create server connection", log)
        self.assertIn("Fallback to tun manager for protocol sslvpn", log)
        self.assert_ping(3)
        self.assertEqual(self.kvcli("disconnect")[0], 0)

    def test_udp_443_dropped_on_the_appliance_host_falls_back_after_the_handshake_limit(self):
        appliance = self.dtls_appliance()
        r = self.sb.run_in(self.appl_host, ["iptables", "-A", "INPUT", "-p", "udp", "--dport", "443", "-j", "DROP"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], 511)
        # The DTLS handshake waits out its 60-second limit; the start then goes on with the stream.
        start = self.sb.popen(self.host, [KVFRAME, "--timeout", "120", "44", "{}"])
        out, err = start.communicate(timeout=130)
        self.assertEqual(start.returncode, 0, out + err)
        self.wait_state(CONNECTED)
        self.assertEqual(self.reply_json(46, "{}")[1]["content"]["connection"]["proto"], "sslvpn")
        self.assertEqual(self.dtls_requests(appliance), [])
        self.assertIn("Failed to handshake with server", self.service_log())
        self.assert_ping(3)
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.host_snapshot(), before)

    def test_a_stop_during_the_handshake_ends_it_at_once(self):
        self.stop_during_the_handshake(("none",))

    def test_a_stop_during_the_handshake_does_not_fall_back_to_the_stream(self):
        self.stop_during_the_handshake(("sslvpn",))

    def stop_during_the_handshake(self, secondary):
        appliance = self.dtls_appliance(secondary=secondary)
        r = self.sb.run_in(self.appl_host, ["iptables", "-A", "INPUT", "-p", "udp", "--dport", "443", "-j", "DROP"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], 511)
        start = self.sb.popen(self.host, [KVFRAME, "--timeout", "120", "44", "{}"])
        self.addCleanup(self.end_process, start)
        dropped = lambda: int(self.sb.run_in(self.appl_host, ["iptables", "-L", "INPUT", "-v", "-x", "-n"])
                              .stdout.splitlines()[2].split()[0])
        deadline = time.time() + 20
        while dropped() == 0 and time.time() < deadline:
            time.sleep(0.1)
        self.assertGreater(dropped(), 0, "the handshake's first flight")
        # The stop answers within the frame tool's 10 seconds, far inside the 60-second handshake limit.
        asked = len(appliance.requests())
        self.reply_json(48, "{}")
        out, err = start.communicate(timeout=20)
        self.assertEqual(start.returncode, 0, out + err)
        self.assertIn("Failed to handshake with server: operation was canceled", self.service_log())
        # No fallback and no further request of the start; the stop itself logs out.
        self.assertEqual(self.stream_requests(appliance), [])
        paths = [r["path"] for r in appliance.requests()[asked:]]
        self.assertNotIn("/__api__/v1/client/vpnparameters", paths)
        self.assertIn("/__api__/v1/logon/logout", paths)
        self.assertNotEqual(self.reply_json(46, "{}")[1]["state"], CONNECTED)
        self.assertEqual(self.host_snapshot(), before)

    def test_unanswered_pings_reconnect_and_come_back(self):
        appliance = self.dtls_appliance("--dtls-no-pong", "1", routes=[session_status("active")])
        service = self.start(binary=KRSERVICE_QUICK_KEEPALIVE)
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], 511)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        # The first session never answers a ping: three pings, the link is taken for dead, the reconnect runs.
        self.wait_state(RECONNECTING, timeout=20)
        self.wait_state(CONNECTED, timeout=30)
        self.assertEqual(len(self.dtls_requests(appliance)), 2)
        self.assertIn("DTLS - Not received pong message, dtls connection is broken", service.log())
        self.assert_ping(3)
        # The second session answers its pings and stays: after a few keep-alive periods it is still the one.
        time.sleep(5)
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(len(self.dtls_requests(appliance)), 2)
        closed = self.events(appliance, "dtls-closed")
        self.assertEqual(len(closed), 2, closed)
        self.assertEqual(closed[1]["reason"], "client closed")
        self.assertEqual(closed[0]["pongs"], 0)
        self.assertGreater(closed[1]["pings"], 0)
        self.assertEqual(closed[1]["pongs"], closed[1]["pings"])
        self.assertEqual(self.host_snapshot(), before)

    def test_a_refused_tunnel_mode_request_leaves_nothing(self):
        appliance = self.dtls_appliance("--dtls-refuse", "-1", secondary=("none",))
        self.start()
        before = self.host_snapshot()
        self.assertEqual(self.login(appliance)["state"], 511)
        started = self.reply_json(44, "{}")[1]
        self.assertNotEqual(started["status"], 0, started)
        self.assertEqual(len(self.events(appliance, "dtls-fault")), 1)
        log = self.service_log()
        self.assertIn("Failed to start tunnel: 403 forbidden", log)
        self.assertNotEqual(self.reply_json(46, "{}")[1]["state"], CONNECTED)
        self.assertEqual(self.host_snapshot(), before)


if __name__ == "__main__":
    unittest.main()
