#!/usr/bin/env python3
"""Component test of the appliance's tunnel side: a raw client of our own (stdlib TLS and struct)
sends the tunnel-mode request, plays the client's side of PPP and pings the appliance's TUN
address through the stream. Needs root: it runs itself in a throw-away network namespace, since
the appliance makes a TUN device.

usage: tunnel_test.py PATH/TO/kvappliance [unittest options]
"""

import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import appliance_test  # noqa: E402
from appliance_test import Appliance, unverified_context  # noqa: E402

SKIP = 77
SESSION_B64 = "c2Vzcy0x"  # "sess-1"
TUN = "kvapptun"
CLIENT4, PEER4, DNS4 = "203.0.113.10", "203.0.113.1", "203.0.113.53"
CLIENT6, PEER6 = "2001:db8:1::10", "2001:db8:1::1"

LCP, IPCP, IPV6CP, CCP, IP4, IP6 = 0xC021, 0x8021, 0x8057, 0x80FD, 0x0021, 0x0057
LCP_CONFREQ = bytes.fromhex("ff03c021010100100206000000000506598 3b29e".replace(" ", ""))


def request_text(session=b"sess-1", protocol="2.0", service="KORAVEL"):
    lines = ["CONNECT localhost:0 HTTP/1.0", "X-SSLVPN-PROTOCOL: " + protocol]
    if service is not None:
        lines.append("X-SSLVPN-SERVICE: " + service)
    lines += ["Proxy-Authorization: " + session.decode(), "User-Agent: kvtest/1.0", "X-DEVICE-ID: dev-1",
              "Frame-Encode: off", "X-KR-PROTOCOL: 2.0", "X-KR-COMP: false"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def echo4(src, dst, ident, seq, payload=b"kvtest-ping"):
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0, socket.inet_aton(src),
                      socket.inet_aton(dst))
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    return hdr + icmp


def echo6(src, dst, ident, seq, payload=b"kvtest-ping6"):
    s, d = socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)
    icmp = struct.pack("!BBHHH", 128, 0, 0, ident, seq) + payload
    pseudo = s + d + struct.pack("!I3xB", len(icmp), 58)
    icmp = icmp[:2] + struct.pack("!H", checksum(pseudo + icmp)) + icmp[4:]
    return struct.pack("!IHBB", 0x60000000, len(icmp), 58, 64) + s + d + icmp


def options(data):
    out, pos = {}, 0
    while pos + 2 <= len(data) and data[pos + 1] >= 2:
        out.setdefault(data[pos], data[pos + 2:pos + data[pos + 1]])
        pos += data[pos + 1]
    return out


def cp(proto, code, ident, data):
    return struct.pack("!BBHBBH", 0xFF, 0x03, proto, code, ident, 4 + len(data)) + data


class TunnelClient:
    """The client's side of the stream, written from its fixed negotiation script."""

    def __init__(self, port, timeout=5):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.tls = unverified_context().wrap_socket(raw)
        self.buf = b""
        self.sent = []

    def close(self):
        self.tls.close()

    def send_frame(self, body):
        self.sent.append(body)
        self.tls.sendall(struct.pack("!I", len(body)) + body)

    def read_some(self, timeout):
        self.tls.settimeout(timeout)
        chunk = self.tls.recv(65536)
        if not chunk:
            raise EOFError("stream closed")
        self.buf += chunk

    def read_frame(self, timeout=5):
        while len(self.buf) < 4 or len(self.buf) < 4 + struct.unpack("!I", self.buf[:4])[0]:
            self.read_some(timeout)
        n = struct.unpack("!I", self.buf[:4])[0]
        body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        return body

    def wait_closed(self, timeout):
        """True when the appliance ends the stream within `timeout` (frames before it are skipped)."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self.read_some(max(0.05, deadline - time.monotonic()))
        except (EOFError, ConnectionError, ssl.SSLError):
            return True
        except socket.timeout:
            return False
        return False

    def negotiate(self, ipv6=True):
        self.send_frame(LCP_CONFREQ)
        acked_us = acked_app = ipcp_done = nak_seen = False
        v6_done = not ipv6
        got = {"dns": None}

        def init():
            self.send_frame(cp(IPCP, 1, 1, bytes.fromhex("03060000 0000".replace(" ", ""))))
            if ipv6:
                self.send_frame(cp(IPV6CP, 1, 1, bytes.fromhex("010a689f965943518f46")))

        while not (ipcp_done and v6_done):
            body = self.read_frame()
            proto, code, ident = struct.unpack("!H", body[2:4])[0], body[4], body[5]
            data = body[8:4 + struct.unpack("!H", body[6:8])[0]]
            if proto == LCP and code == 1 and ident == 1:
                self.send_frame(cp(LCP, 4, 1, bytes.fromhex("07020802")))
            elif proto == LCP and code == 1 and ident >= 2:
                self.send_frame(cp(LCP, 2, ident, bytes.fromhex("020600000000")))
                acked_us = True
                init() if acked_app else self.send_frame(LCP_CONFREQ)
            elif proto == LCP and code == 2:
                acked_app = True
                if acked_us:
                    init()
            elif proto == IPCP and code == 1:
                if not nak_seen:
                    self.send_frame(cp(IPCP, 4, ident, bytes.fromhex("0206002d0f01")))
                else:
                    self.send_frame(cp(IPCP, 2, ident, b"\x03\x06" + options(data)[3][:4]))
            elif proto == IPCP and code == 3:
                nak_seen = True
                got["dns"] = options(data).get(0x81)
                self.send_frame(cp(IPCP, 1, (ident + 1) & 0xFF, b"\x03\x06" + options(data)[3][:4]))
            elif proto == IPCP and code == 2:
                got["ipv4"] = socket.inet_ntoa(options(data)[3][:4])
                ipcp_done = True
            elif proto == IPV6CP and code == 1:
                self.send_frame(cp(IPV6CP, 2, ident, b"\x01\x0a" + options(data)[1][:8]))
            elif proto == IPV6CP and code == 3:
                got["ifid"] = options(data)[1][:8].hex()
                self.send_frame(cp(IPV6CP, 1, (ident + 1) & 0xFF, b"\x01\x0a" + options(data)[1][:8]))
            elif proto == IPV6CP and code == 2 and ipv6:
                v6_done = True
            elif proto == CCP:
                self.send_frame(struct.pack("!BBHBBH", 0xFF, 0x03, LCP, 8, ident, len(body) - 2) + body[2:])
        return got

    def ping(self, packet, proto, reply_type, timeout=5):
        """Sends one echo and waits for its reply; gives the reply packet."""
        self.send_frame(struct.pack("!BBH", 0xFF, 0x03, proto) + packet)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            body = self.read_frame(max(0.05, deadline - time.monotonic()))
            if struct.unpack("!H", body[2:4])[0] != proto:
                continue
            pkt = body[4:]
            icmp = pkt[20:] if proto == IP4 else pkt[40:]
            if pkt[9 if proto == IP4 else 6] in (1, 58) and icmp[0] == reply_type:
                return pkt
        raise AssertionError("no echo reply")


class Tunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance({"tunnel": {"sessionId": SESSION_B64}},
                            ["--tun", TUN, "--tunnel-ipv4", CLIENT4, "--tunnel-peer", PEER4 + "/24",
                             "--tunnel-dns", DNS4, "--tunnel-ipv6", CLIENT6, "--tunnel-peer6", PEER6 + "/64"])

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__()

    def setUp(self):
        self.configure({"sessionId": SESSION_B64})
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def configure(self, tunnel):
        status, _, body = self.app.call("POST", "/__kvtest__/tunnel", body=json.dumps(tunnel))
        self.assertEqual(status, 200, body)

    def open(self, **request):
        c = TunnelClient(self.app.port)
        self.clients.append(c)
        c.tls.sendall(request_text(**request))
        return c

    def events(self):
        return self.app.records("tunnel.jsonl")

    def wait_event(self, name, count=1, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [e for e in self.events() if e["event"] == name]
            if len(found) >= count:
                return found[count - 1]
            time.sleep(0.02)
        self.fail("no event " + name)

    def test_negotiates_and_forwards_pings_both_families(self):
        c = self.open()
        got = c.negotiate()
        self.assertEqual(got["ipv4"], CLIENT4)
        self.assertEqual(got["dns"], socket.inet_aton(DNS4))
        self.assertEqual(got["ifid"], "0000000000000010")

        reply = c.ping(echo4(CLIENT4, PEER4, 0x1234, 1), IP4, 0)
        self.assertEqual(socket.inet_ntoa(reply[12:16]), PEER4)
        self.assertEqual(struct.unpack("!HH", reply[24:28]), (0x1234, 1))
        reply6 = c.ping(echo6(CLIENT6, PEER6, 0x4321, 2), IP6, 129)
        self.assertEqual(socket.inet_ntop(socket.AF_INET6, reply6[8:24]), PEER6)

        connect = [r for r in self.app.records() if r["method"] == "CONNECT"][-1]
        self.assertEqual(connect["path"], "localhost:0")
        self.assertEqual(connect["headers"]["proxy-authorization"], "sess-1")
        self.assertEqual(connect["headers"]["x-sslvpn-service"], "KORAVEL")

        c.close()
        closed = self.wait_event("closed", count=len([e for e in self.events() if e["event"] == "accepted"]))
        self.assertEqual(closed["reason"], "client closed")
        self.assertGreaterEqual(closed["packetsToTun"], 2)
        self.assertGreaterEqual(closed["packetsFromTun"], 2)
        session = closed["session"]
        mine = [e for e in self.events() if e["session"] == session]
        self.assertIn({"event": "recv", "protocol": "LCP", "code": "confrej", "id": 1, "data": "07020802"},
                      [{k: e[k] for k in ("event", "protocol", "code", "id", "data")} for e in mine
                       if e["event"] in ("recv", "send")])
        milestones = [e["event"] for e in mine if e["event"] not in ("recv", "send")]
        for name in ("accepted", "lcpOpen", "ipcpUp", "ipv6cpUp", "closed"):
            self.assertIn(name, milestones)

    def test_ccp_offer_is_protocol_rejected(self):
        self.configure({"sendCcp": True})
        c = self.open()
        c.negotiate()
        self.assertEqual(self.wait_event("protocolRejected")["protocol"], "CCP")

    def test_refusals_answer_with_an_http_reply(self):
        cases = [
            ({"fault": "forbidden"}, {}, "fault"),
            ({"sessionId": SESSION_B64}, {"session": b"other"}, "refused"),
            ({}, {"service": None}, "refused"),
            ({}, {"protocol": "3.0"}, "refused"),
        ]
        for tunnel, request, event in cases:
            with self.subTest(tunnel=tunnel, request=request):
                self.configure(tunnel)
                before = len([e for e in self.events() if e["event"] == event])
                c = self.open(**request)
                c.read_some(5)
                self.assertTrue(c.buf.startswith(b"HTTP/1.1 403 "), c.buf)
                self.assertTrue(c.wait_closed(5))
                self.wait_event(event, count=before + 1)

    def test_silent_sends_nothing_and_keeps_the_stream(self):
        self.configure({"fault": "silent"})
        c = self.open()
        c.send_frame(LCP_CONFREQ)
        self.assertFalse(c.wait_closed(1.5))
        self.assertEqual(c.buf, b"")

    def test_close_during_negotiation_cuts_after_the_first_lcp_packet(self):
        self.configure({"fault": "closeDuringNegotiation"})
        c = self.open()
        with self.assertRaises((EOFError, ConnectionError, ssl.SSLError)):
            c.negotiate()

    def test_drop_after_applies_to_the_first_tunnels_only(self):
        self.configure({"dropAfterMs": 600, "times": 1})
        first = self.open()
        first.negotiate()
        start = time.monotonic()
        self.assertTrue(first.wait_closed(5))
        self.assertGreater(time.monotonic() - start, 0.2)
        second = self.open()
        second.negotiate()
        self.assertFalse(second.wait_closed(1.5))
        second.ping(echo4(CLIENT4, PEER4, 7, 7), IP4, 0)

    def test_newer_tunnel_and_the_drop_call_cut_the_running_one(self):
        old = self.open()
        old.negotiate()
        new = self.open()
        new.negotiate()
        self.assertTrue(old.wait_closed(5))
        new.ping(echo4(CLIENT4, PEER4, 9, 1), IP4, 0)
        status, _, body = self.app.call("POST", "/__kvtest__/tunnel-drop")
        self.assertEqual((status, json.loads(body)), (200, {"dropped": True}))
        self.assertTrue(new.wait_closed(5))

    def test_oversized_frame_ends_the_stream(self):
        c = self.open()
        c.negotiate()
        c.tls.sendall(struct.pack("!I", 70000) + b"\xff\x03\x00\x21")
        self.assertTrue(c.wait_closed(5))


class WithoutTun(unittest.TestCase):
    def test_negotiates_without_a_tun_device_and_stops_with_an_open_tunnel(self):
        app = Appliance()
        try:
            c = TunnelClient(app.port)
            c.tls.sendall(request_text())
            self.assertEqual(c.negotiate(ipv6=False)["ipv4"], "203.0.113.10")
            start = time.monotonic()
            self.assertEqual(app.stop(), 0)
            self.assertLess(time.monotonic() - start, 5)
            self.assertEqual(app.records("tunnel.jsonl")[-1]["reason"], "stopped")
            c.close()
        finally:
            app.__exit__()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if os.environ.get("KV_TUNNEL_TEST_NETNS") != "1":
        if os.geteuid() != 0:
            print("skipped: needs root for a network namespace and a TUN device")
            sys.exit(SKIP)
        env = dict(os.environ, KV_TUNNEL_TEST_NETNS="1")
        argv = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable,
                os.path.abspath(__file__), *sys.argv[1:]]
        sys.exit(subprocess.run(argv, env=env).returncode)
    appliance_test.EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
