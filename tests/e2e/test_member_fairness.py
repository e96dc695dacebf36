"""KRService end to end: what a member of "koravel" can and cannot delay of root's requests.

A member's requests that wait for a silent appliance, or whose client has gone, must not hold up
root's: a read is answered at once, root's requests go ahead of the members' queued ones, root's stop
or reset cuts the running request short, and a member's connections never take the place of root's.
What a member cuts short is its own request only, and a member cannot end root's finished login.
"""

import datetime
import ipaddress
import json
import os
import time
import unittest

from fixtures import LOGIN, TUNNEL, office, session_status
from kvsb import KRSERVICE_TEST_TRANSPORT, KVFRAME, SANITIZED, ApplianceTest, frame, requires_root

CONNECTED, CONNECTING, IDLE, LOGON_SUCCESS = 1282, 1280, 0, 511
SCRIPTS = "/__api__/v1/client/kvpostconnectionscript"
# What root's requests get while members wait.
ROOT_BOUND = 5
# Root's whole `kvcli connect` beside a member's waiting probes: about a second alone, against the
# minute that a probe of a silent port may wait.
CONNECT_BOUND = 10

# In the appliance host: a port that accepts connections and never answers; one line per accept.
SILENT = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(128)
s.settimeout(0.5)
print("listening", flush=True)
held = []
deadline = time.time() + 600
while time.time() < deadline:
    try:
        held.append(s.accept()[0])
        with open("/tmp/accepted-%s" % sys.argv[2], "a") as f:
            f.write("accepted\n")
        print("accepted", flush=True)
    except socket.timeout:
        pass
"""

# In the service host, as a member: 64 connections held open; then "evicted" once the service closed
# one of them to make room (or "none" after 20 s); held until /tmp/release appears (at most 60 s).
HOLDER = r"""
import os, select, socket, time
held = [socket.create_connection(("127.0.0.1", 51330)) for _ in range(64)]
poller = select.poll()
for s in held:
    poller.register(s, select.POLLIN)
print("evicted" if poller.poll(20000) else "none", flush=True)
deadline = time.time() + 60
while not os.path.exists("/tmp/release") and time.time() < deadline:
    time.sleep(0.05)
"""

# In the appliance host: HTTPS on ADDR:PORT that shows, on each connection, the next of the leaves in
# FOLDER (leaf-N.pem, key leaf.key), each signed by an intermediate of its own that it does not send
# and that http://ADDR/int-N.der (port 80) serves; every request is answered with an empty domain
# list. Serves for at most 300 s.
NEW_CERTIFICATES = r"""
import http.server, os, socket, ssl, sys, threading, time
addr, port, folder, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
class Issuer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            with open(os.path.join(folder, os.path.basename(self.path)), "rb") as f:
                body = f.read()
        except OSError:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
issuer = http.server.ThreadingHTTPServer((addr, 80), Issuer)
threading.Thread(target=issuer.serve_forever, daemon=True).start()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((addr, port))
s.listen(64)
s.settimeout(1)
print("listening", flush=True)
shown, deadline = 0, time.time() + 300
while time.time() < deadline:
    try:
        conn = s.accept()[0]
    except socket.timeout:
        continue
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(folder, "leaf-%d.pem" % (shown % count)), os.path.join(folder, "leaf.key"))
    shown += 1
    try:
        conn.settimeout(10)
        tls = ctx.wrap_socket(conn, server_side=True)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    b"Connection: close\r\n\r\n[]")
        tls.close()
    except (OSError, ssl.SSLError):
        conn.close()
"""


def new_certificates(folder, addr, count):
    """A root (returned as PEM) and `count` leaves for `addr`, each signed by an intermediate of its own
    that http://addr/int-N.der serves; one key for all, as only the certificates need to be new."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import AuthorityInformationAccessOID, NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)

    def cert(subject, issuer, ca, extensions=()):
        b = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
             .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=30))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        for e in extensions:
            b = b.add_extension(e, critical=False)
        return b.sign(key, hashes.SHA256())

    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "leaf.key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    root = cert("kv e2e cache root", "kv e2e cache root", True)
    for i in range(count):
        name = "kv e2e intermediate %d" % i
        with open(os.path.join(folder, "int-%d.der" % i), "wb") as f:
            f.write(cert(name, "kv e2e cache root", True).public_bytes(serialization.Encoding.DER))
        url = "http://%s/int-%d.der" % (addr, i)
        leaf = cert(addr, name, False, [
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(addr))]),
            x509.AuthorityInformationAccess([x509.AccessDescription(
                AuthorityInformationAccessOID.CA_ISSUERS, x509.UniformResourceIdentifier(url))])])
        with open(os.path.join(folder, "leaf-%d.pem" % i), "wb") as f:
            f.write(leaf.public_bytes(serialization.Encoding.PEM))
    return root.public_bytes(serialization.Encoding.PEM)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([line for line in f if line.startswith("VmRSS:")][0].split()[1])


@requires_root
class MemberFairnessTest(ApplianceTest):
    SILENT_PORT = 4443

    def setUp(self):
        super().setUp()
        self.make_users(members=["kvmember"])
        # As installed, the frame key is readable by root and the group.
        self.share_key_with_group()

    def silent(self, port):
        """A silent port of the appliance host; its process, whose stdout says "accepted" per connection."""
        p = self.sb.popen(self.appl_host, ["python3", "-c", SILENT, self.APPLIANCE_ADDR, str(port)])
        self.addCleanup(p.kill)
        self.assertEqual(p.stdout.readline().strip(), "listening", p.stderr.read() if p.poll() else "")
        return p

    def as_member(self, *argv):
        p = self.sb.popen(self.host, ["setpriv", "--reuid=kvmember", "--regid=kvmember", "--init-groups", *argv])
        self.addCleanup(p.kill)
        return p

    def member_requests(self, count, code, text, silent):
        """`count` member connections, each with one request; returns once the first waits for the
        silent port and the others have had time to queue behind it."""
        for _ in range(count):
            self.as_member(KVFRAME, "--timeout", "600", str(code), text)
        self.assertEqual(silent.stdout.readline().strip(), "accepted")
        time.sleep(2)

    def login(self, server, **extra):
        p = office(server, password="pw-e2e-secret")
        p.update(extra)
        return json.dumps({"profile": p})

    def assert_root_answered(self, tunnel_up=False):
        """Root's GetSettingRequest, ResetStateRequest and `kvcli disconnect`, each within the bound."""
        for code, what in ((60, "GetSettingRequest"), (16, "ResetStateRequest")):
            started = time.time()
            r = frame(self.sb, self.host, code, '{"ctx":"root"}', "--timeout", str(ROOT_BOUND), timeout=30)
            self.assertEqual(r.returncode, 0, "%s not answered within %d s (%.1f s): %s\n%s" % (
                what, ROOT_BOUND, time.time() - started, r.stderr, self.services[-1].log()[-4000:]))
            self.assertIn('"ctx":"root"', r.stdout)
        started = time.time()
        status, screen = self.kvcli("disconnect", timeout=30)
        took = time.time() - started
        self.assertEqual(status, 0, screen)
        self.assertIn("Disconnecting..." if tunnel_up else "No active connection exists.", screen)
        self.assertLess(took, ROOT_BOUND, screen)

    def test_members_logins_to_a_silent_appliance_do_not_hold_root(self):
        silent = self.silent(443)
        self.start()
        self.member_requests(4, 8, self.login(self.APPLIANCE_ADDR), silent)
        self.assert_root_answered()

    def test_requests_of_a_member_who_has_gone_are_not_run(self):
        silent = self.silent(443)
        self.start()
        # Three logins on one connection, which the member closes at once.
        member = self.as_member(KVFRAME, "--no-read", "--count", "3", "8", self.login(self.APPLIANCE_ADDR))
        member.communicate(timeout=30)
        self.assertEqual(member.returncode, 0)
        time.sleep(2)
        # A request that changes something, which waits for any running one: none runs for the member.
        started = time.time()
        r = frame(self.sb, self.host, 2, json.dumps({"profile": office(self.APPLIANCE_ADDR)}),
                  "--timeout", str(ROOT_BOUND), timeout=30)
        self.assertEqual(r.returncode, 0, "AddProfileRequest not answered within %d s (%.1f s): %s" % (
            ROOT_BOUND, time.time() - started, r.stderr))
        self.assertIn('"status":0', r.stdout)
        self.assert_root_answered()
        # The two logins behind the first never ran: no further connection reached the appliance.
        time.sleep(2)
        try:
            accepted = self.sb.read(self.appl_host, "/tmp/accepted-443").decode().count("accepted")
        except FileNotFoundError:
            accepted = 0
        self.assertLessEqual(accepted, 1)

    def test_root_disconnects_while_members_probes_wait_for_a_silent_port(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL})
        silent = self.silent(self.SILENT_PORT)
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.assertEqual(self.reply_json(8, self.login(self.APPLIANCE_ADDR, trustCert=appliance.thumbprint()))[1]
                         ["state"], LOGON_SUCCESS)
        self.reply_json(44, "{}")
        self.wait_state(CONNECTED)
        probe = json.dumps({"profile": {"server": "%s:%d" % (self.APPLIANCE_ADDR, self.SILENT_PORT)}})
        self.member_requests(4, 0, probe, silent)
        self.assert_root_answered(tunnel_up=True)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], IDLE)

    def test_roots_connect_and_session_query_beside_a_members_probes_of_a_silent_port(self):
        # A probe holds nothing of root's login: its every step, and the session query once connected,
        # are answered as they are alone while the member's probes (one at a time) wait for the port.
        self.appliance({"routes": LOGIN + TUNNEL + [session_status("online")]})
        silent = self.silent(self.SILENT_PORT)
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))
        probe = json.dumps({"profile": {"server": "%s:%d" % (self.APPLIANCE_ADDR, self.SILENT_PORT)}})
        self.member_requests(3, 0, probe, silent)
        started = time.time()
        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"),
                                                        ("assword", "pw-e2e-secret\n")], timeout=40)
        took = time.time() - started
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertLess(took, CONNECT_BOUND, screen)
        self.wait_state(CONNECTED)
        started = time.time()
        r = frame(self.sb, self.host, 40, '{"ctx":"root"}', "--timeout", str(ROOT_BOUND), timeout=30)
        self.assertEqual(r.returncode, 0, "the session query was not answered within %d s (%.1f s): %s" % (
            ROOT_BOUND, time.time() - started, r.stderr))
        self.assertEqual(json.loads(r.stdout.splitlines()[1])["status"], 0, r.stdout)
        # The member's probes are still waiting for the port: they were beside root's login all along.
        self.assertEqual(self.sb.read(self.appl_host, "/tmp/accepted-%d" % self.SILENT_PORT).decode().count(
            "accepted"), 1)
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], 1285)

    def test_a_members_probes_of_new_certificates_leave_the_cache_within_its_bounds(self):
        # 300 probes, each of a server that shows a certificate never seen before, whose chain
        # verifies through an intermediate fetched for it: the cache keeps the member's share alone, in
        # memory and in files, and the service's memory stays where it was after the first probes.
        # (The cache's bounds themselves are request_test's; 300 probes grew the cache by 300 files.)
        count = 300
        root = new_certificates(self.sb.path(self.appl_host, "/tmp/newcerts"), self.APPLIANCE_ADDR, count)
        with open(self.sb.path(self.host, "/etc/ssl/certs/ca-certificates.crt"), "ab") as f:
            f.write(root)
        server = self.sb.popen(self.appl_host, ["python3", "-c", NEW_CERTIFICATES, self.APPLIANCE_ADDR,
                                                str(self.SILENT_PORT), "/tmp/newcerts", str(count)])
        self.addCleanup(server.kill)
        self.assertEqual(server.stdout.readline().strip(), "listening")
        service = self.start()
        pid = service.pid()
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        cache = env.get(b"XDG_CACHE_HOME", env.get(b"HOME", b"/root") + b"/.cache").decode()
        folder = self.sb.path(self.host, cache + "/Koravel/intermediate_certs")
        probe = json.dumps({"profile": {"server": "%s:%d" % (self.APPLIANCE_ADDR, self.SILENT_PORT)}})

        def probes(n):
            p = self.as_member(KVFRAME, "--timeout", "30", "--count", str(n), "0", probe)
            out, err = p.communicate(timeout=240)
            self.assertEqual(p.returncode, 0, err)
            replies = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
            self.assertEqual(len(replies), n)
            self.assertEqual(replies[-1]["status"], 0, replies[-1])  # the chain verified

        probes(50)
        before = rss_kib(pid)
        probes(count - 50)
        grown = rss_kib(pid) - before
        files = [n for n in os.listdir(folder) if n.endswith(".der")]
        self.assertLessEqual(len(files), 32, "the member's share of the cache")
        self.assertGreater(len(files), 0, "nothing verified was kept")
        # Under ASan the freed blocks wait in its quarantine (up to 256 MiB) before their memory is used
        # again, so the service grows with what the probes allocate and free.
        self.assertLess(grown, (96 if SANITIZED else 16) * 1024,
                        "KRService grew %d KiB over %d probes" % (grown, count - 50))

    def reply_as(self, user, code, text):
        """One request sent by `user` ("root" or the member); the reply's JSON."""
        argv = [KVFRAME, str(code), text]
        if user != "root":
            argv = ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", *argv]
        r = self.sb.run_in(self.host, argv)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout.splitlines()[1])

    def test_a_finished_login_is_reset_only_by_root_or_the_user_who_logged_in(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        login = self.login(self.APPLIANCE_ADDR, trustCert=appliance.thumbprint())
        # who logs in, who sends the reset, whether the reset logs that login out
        for owner, resetter, resets in (("root", "kvmember", False), ("kvmember", "kvmember", True),
                                        ("kvmember", "root", True)):
            with self.subTest(owner=owner, resetter=resetter):
                self.assertEqual(self.reply_as(owner, 8, login)["state"], LOGON_SUCCESS)
                logouts = len([r for r in appliance.requests() if r["path"].endswith("/logout")])
                reset = self.reply_as(resetter, 16, '{"ctx":"r"}')
                after = [r for r in appliance.requests() if r["path"].endswith("/logout")]
                if resets:
                    self.assertEqual((reset["status"], reset["state"]), (0, IDLE), reset)
                    self.assertEqual(len(after), logouts + 1)
                    continue
                # Refused as the state table refuses it: the reply of the resetter's own state query,
                # and the login stays for its owner's tunnel start.
                query = self.reply_as(resetter, 46, '{"ctx":"r"}')
                self.assertIs(query["own"], False)
                self.assertEqual(reset, query)
                self.assertEqual(query["state"], LOGON_SUCCESS)
                self.assertEqual(len(after), logouts)
                self.assertEqual(self.reply_as(owner, 44, "{}")["status"], 0)
                self.wait_state(CONNECTED)
                self.assertEqual(self.reply_as(owner, 48, "{}")["status"], 0)
                self.wait_state(IDLE)

    def test_a_members_hung_up_probe_cuts_none_of_the_tunnels_downloads(self):
        # While the tunnel's post-connection download takes its time, a member's probe to a silent port
        # is cut short by the member hanging up. That cut ends the probe alone: the download finishes.
        tunnel = [r for r in TUNNEL if r["path"] != SCRIPTS] + [
            {"method": "GET", "path": SCRIPTS, "reply": {"status": 200, "body": [{"type": "remote", "scripts": "s1.sh"}]}},
            {"path": SCRIPTS + "/file", "reply": {"status": 200, "bodyText": "#!/bin/sh\n", "delayMs": 4000}}]
        appliance = self.appliance({"routes": LOGIN + tunnel})
        silent = self.silent(self.SILENT_PORT)
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.assertEqual(self.reply_json(8, self.login(self.APPLIANCE_ADDR, trustCert=appliance.thumbprint()))[1]
                         ["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["state"], CONNECTING)
        deadline = time.time() + 15
        while not [r for r in appliance.requests() if r["path"] == SCRIPTS + "/file"]:
            self.assertLess(time.time(), deadline, "the download never reached the appliance")
            time.sleep(0.05)
        probe = json.dumps({"profile": {"server": "%s:%d" % (self.APPLIANCE_ADDR, self.SILENT_PORT)}})
        member = self.as_member(KVFRAME, "--timeout", "1", "0", probe)
        self.assertEqual(silent.stdout.readline().strip(), "accepted")
        member.communicate(timeout=30)
        self.assertNotEqual(member.returncode, 0, "the probe was answered before the member hung up")
        connected = self.wait_state(CONNECTED)
        scripts = connected["content"]["postScriptOption"]["scripts"]
        self.assertEqual(len(scripts), 1, connected)
        self.assertTrue(scripts[0].endswith("/s1.sh"), scripts)
        log = self.services[-1].log()
        self.assertNotIn("Failed to download post script file", log)
        self.assertIn("The client's leaving cuts the running login step or probe short", log)
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], 1285)

    def test_members_connections_never_close_roots_waiting_at_its_password_prompt(self):
        self.appliance({"routes": LOGIN + TUNNEL})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))
        holder = []

        def flood_then_password():
            # While root's kvcli waits at its prompt, a member fills every slot and more.
            p = self.as_member("python3", "-c", HOLDER)
            holder.append(p.stdout.readline().strip())
            return "pw-e2e-secret\n"

        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"),
                                                        ("assword", flood_then_password)], timeout=90)
        open(self.sb.path(self.host, "/tmp/release"), "w").close()
        self.assertEqual(holder, ["evicted"], "the member's own connection makes room")
        self.assertNotIn("EOF", screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(status, 0, screen)


if __name__ == "__main__":
    unittest.main()
