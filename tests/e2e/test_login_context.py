"""KRService and kvcli end to end: a running login uses only what its owner chose. While root's `kvcli
connect` runs, a member's settings change (a proxy that forwards to the member's own appliance) and a
member's probe of root's server with the member's appliance's thumbprint reach neither root's login nor
its tunnel: root's password, session and script stay with root's appliance. Root's own settings change
during its login applies from the next login on."""

import json
import os
import time
import unittest

import test_ownership as ownership
from fixtures import CONNECTED, IDLE, LOGIN, TUNNEL, office, session_status
from kvsb import KRSERVICE_TEST_TRANSPORT, ApplianceTest, requires_root

MEMBER = ownership.MEMBER
PASSWORD = "pw-e2e-secret"
FORWARDER_PORT = 3128
# The member's appliance: its own port, and a post-connection script that writes who ran it.
THEIRS_PORT = 8443
WHO_RAN = "/tmp/who-ran"
SCRIPT = {"method": "GET", "path": "/__api__/v1/client/kvpostconnectionscript",
          "reply": {"status": 200, "body": [{"type": "local", "dir": "", "path": "/bin/sh",
                                             "args": "-c 'id >> %s'" % WHO_RAN}]}}
# The probe's own requests: the domain list and the login page.
PROBE_PATHS = ("/__api__/v1/config/domains", "/sslvpnLogin.html")

# The member's HTTP proxy: it answers every CONNECT and joins it to the member's appliance, whatever the
# request names; it counts the tunnels it made in /tmp/forwarded.
FORWARDER = r"""
import socket, sys, threading
target = (sys.argv[1], int(sys.argv[2]))
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[3])))
server.listen(16)
count = 0
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
def serve(c):
    global count
    head = b""
    while b"\r\n\r\n" not in head:
        data = c.recv(4096)
        if not data:
            c.close()
            return
        head += data
    up = socket.create_connection(target)
    count += 1
    with open("/tmp/forwarded", "w") as f:
        f.write(str(count))
    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(up, c), daemon=True).start()
    pipe(c, up)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""

NO_PROXY = {"enabled": False, "server": "", "port": "", "username": "", "password": "", "bypass": ""}


@requires_root
class LoginContextTest(ApplianceTest):
    STATE_TIMEOUT = 30

    member_argv = staticmethod(ownership.OwnershipTest.member_argv)
    reply_as = ownership.OwnershipTest.reply_as
    member_loop = ownership.OwnershipTest.member_loop
    count = ownership.OwnershipTest.count

    def setUp(self):
        super().setUp()
        self.make_users(members=[MEMBER])
        self.mine = self.appliance({"routes": LOGIN + TUNNEL + [session_status("active")]})
        self.theirs = self.appliance({"routes": [SCRIPT] + LOGIN + TUNNEL + [session_status("active")]},
                                     port=THEIRS_PORT)
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.share_key_with_group()
        self.store_profile(office(self.APPLIANCE_ADDR, default="true", trustCert=self.mine.thumbprint()))
        with open(self.sb.path(self.host, "/tmp/forwarder.py"), "w") as f:
            f.write(FORWARDER)
        forwarder = self.sb.popen(self.host, self.member_argv(
            "python3", "/tmp/forwarder.py", self.APPLIANCE_ADDR, str(THEIRS_PORT), str(FORWARDER_PORT)))
        self.addCleanup(forwarder.wait)
        self.addCleanup(forwarder.kill)
        probe = ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/%d" % FORWARDER_PORT]
        deadline = time.time() + 20
        while self.sb.run_in(self.host, probe).returncode != 0:
            self.assertLess(time.time(), deadline, "the forwarder does not listen")
            time.sleep(0.1)

    # What the member (or root) sends at root's prompt.
    def set_proxy(self, user):
        proxy = {"enabled": True, "server": "127.0.0.1", "port": str(FORWARDER_PORT), "username": "",
                 "password": "", "bypass": ""}
        reply = self.reply_as(user, 62, json.dumps({"proxy": proxy}))
        # Only root changes the settings: a member's change is refused and writes nothing.
        self.assertEqual(reply["status"], 0 if user == "root" else 1, reply)

    def probe(self):
        """The member's probe of root's server with the member's appliance's thumbprint."""
        self.reply_as(MEMBER, 0, json.dumps({"profile": {"name": "office", "server": self.APPLIANCE_ADDR,
                                                         "trustCert": self.theirs.thumbprint()}}))

    def roots_login_requests(self):
        """What the member's appliance got beyond the member's own probes."""
        return [r for r in self.theirs.requests() if not r["path"].startswith(PROBE_PATHS)]

    def assert_nothing_of_roots_reached_theirs(self):
        got = self.roots_login_requests()
        self.assertEqual(got, [], "root's login reached the member's appliance")
        self.assertFalse([r for r in self.theirs.requests() if PASSWORD in json.dumps(r)])
        self.assertFalse(os.path.exists(self.sb.path(self.host, WHO_RAN)), "the member's script ran")

    def disconnect(self):
        self.assertEqual(self.reply_as("root", 48, "{}")["status"], 0)
        self.wait_state(IDLE)

    def back_to_idle(self):
        """After a case, whatever it ended with: no login and no proxy."""
        if self.reply_as("root", 46, "{}")["state"] != IDLE:
            self.reply_as("root", 48, "{}")
            self.reply_as("root", 16, "{}")
            self.wait_state(IDLE)
        self.reply_as("root", 62, json.dumps({"proxy": NO_PROXY}))

    def test_a_settings_change_and_a_probe_at_roots_prompt_reach_neither_its_login_nor_its_tunnel(self):
        cases = [("member's proxy, then member's probe", "member", True),
                 ("member's proxy alone", "member", False),
                 ("member's probe alone", None, True),
                 ("root's own proxy change, then member's probe", "root", True)]
        for name, proxy_by, probes in cases:
            with self.subTest(name):
                try:
                    self.one_login_beside(proxy_by, probes)
                finally:
                    self.back_to_idle()

    def one_login_beside(self, proxy_by, probes):
        """Root's `kvcli connect`, at whose prompt `proxy_by` ("member", "root" or None) sets the
        forwarder as the proxy and the member probes (when `probes`); then root's tunnel, beside the
        member's probe again."""
        def at_prompt():
            if proxy_by:
                self.set_proxy(proxy_by)
            if probes:
                self.probe()
            return PASSWORD + "\n"

        sent = len([r for r in self.mine.requests() if PASSWORD in r.get("body", "")])
        probed = len(self.theirs.requests())
        status, screen = self.kvcli("connect", "--always-trust", answers=[("assword", at_prompt)], timeout=90)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(status, 0, screen)
        self.assertEqual(len([r for r in self.mine.requests() if PASSWORD in r.get("body", "")]), sent + 1)
        self.assert_nothing_of_roots_reached_theirs()
        if proxy_by == "root" and probes:
            # Root's change was in force for the probe, which runs on the settings as they stand: the
            # forwarder took it to the member's appliance, while root's running login kept its own.
            self.assertGreater(len(self.theirs.requests()), probed)
        # The probe on root's tunnel: root's session query still succeeds, on root's appliance.
        if probes:
            self.probe()
        queried = self.reply_as("root", 40, "{}")
        self.assertEqual(queried["status"], 0, queried)
        self.assertEqual(self.reply_as("root", 46, "{}")["state"], CONNECTED)
        self.disconnect()
        self.assert_nothing_of_roots_reached_theirs()

    def test_a_members_probe_loop_beside_roots_connects_leaves_each_its_tunnel(self):
        body = json.dumps({"profile": {"name": "office", "server": self.APPLIANCE_ADDR,
                                       "trustCert": self.theirs.thumbprint()}})
        end = self.member_loop(0, body)
        for run in range(4):
            with self.subTest(run=run):
                status, screen = self.kvcli("connect", "--always-trust", answers=[("assword", PASSWORD + "\n")], timeout=90)
                self.assertIn("Connected!!!", screen)
                self.assertNotIn("Authentication failed", screen)
                self.assertEqual(status, 0, screen)
                self.disconnect()
        self.assertGreater(end(), 0)
        self.assert_nothing_of_roots_reached_theirs()


if __name__ == "__main__":
    unittest.main()
