"""kvcli cert add|list|del against the real KRService, with PKCS#12 files made by openssl inside the host
and a SoftHSM2 token at the smart-card module's path."""

import json
import os
import stat
import threading
import unittest

from fixtures import (LOGIN, MODULE_PATH, P12_DIR, P12_PASSWORD as PASSWORD, SESSION, SOFTHSM, TOKENS_DIR, TUN, TUNNEL,
                      make_p12, make_tokens, office, session_login, thumbprint)
from kvsb import KRSERVICE_TEST_TRANSPORT, ApplianceTest, SandboxTest, frame, requires_root

STORE = "/etc/Veltrane/Koravel/certs/clientCerts"


def list_side_by_side(test, clients=2, each=20, until=None):
    """`clients` connections asking for the certificate list `each` times at once (or, with `until`, each
    until that event is set); the number of certificates of every reply, None for a failed one."""
    counts = []

    def client():
        for _ in range(each if until is None else 10**6):
            if until is not None and until.is_set():
                return
            r = frame(test.sb, test.host, 18, "{}", timeout=30)
            first, _, rest = r.stdout.partition("\n")
            try:
                body = json.loads(rest)
                counts.append(len(body["content"]["certificates"]) if first == "code=19" and body["status"] == 0
                              else None)
            except ValueError:
                counts.append(None)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    return threads, counts


@requires_root
class CertCommandsTest(SandboxTest):
    def make_p12(self):
        make_p12(self, self.host)

    def test_add_list_del(self):
        self.make_p12()
        self.start()
        status, screen = self.kvcli("cert", "add", "/tmp/p12/rsa-client.p12",
                                    answers=[("Input the certficate password: ", PASSWORD + "\n")])
        self.assertEqual(status, 0)
        self.assertEqual(screen, "Input the certficate password: \nAppend a new certificate\n")
        status, screen = self.kvcli("cert", "install", "/tmp/p12/ec-plain.p12", "-p", PASSWORD)
        self.assertEqual((status, screen), (0, "Append a new certificate\n"))

        mode = os.stat(self.sb.path(self.host, STORE)).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.sb.path(self.host, os.path.dirname(STORE))).st_mode), 0o700)

        status, screen = self.kvcli("cert", "list")
        self.assertEqual(status, 0)
        rows = [line for line in screen.splitlines() if line.startswith("|")]
        self.assertEqual(len(rows), 3, screen)
        self.assertRegex(rows[1], r"^\| 1 +\| rsa-client +\| Test Root CA +\| \d\d/\d\d/\d{4} +\|$")
        self.assertRegex(rows[2], r"^\| 2 +\| ec-plain +\| Test Root CA +\| \d\d/\d\d/\d{4} +\|$")
        self.assertIn("Total 2 certificates", screen)

        # A file larger than a request of the local protocol can carry is refused before it is sent,
        # with its size and the limit; one at the limit goes to the service, which reads it.
        for name, size in (("edge.p12", 48128), ("big.p12", 48129)):
            with open(self.sb.path(self.host, "/tmp/p12/" + name), "wb") as f:
                f.write(b"\x30" * size)
        status, screen = self.kvcli("cert", "add", "/tmp/p12/edge.p12", "-p", PASSWORD)
        self.assertEqual(status, 1, screen)
        self.assertTrue(screen.startswith("Error: "), screen)
        self.assertNotIn("payload", screen)
        self.assertNotIn("too large", screen)

        # Every failure ends with status 1.
        for args, expected in [
            (["cert", "add", "/tmp/p12/big.p12", "-p", PASSWORD],
             (1, "Error: the certificate file is too large for the local protocol: 48129 bytes, at most 48128\n")),
            (["cert", "add", "/tmp/p12/rsa-client.p12", "-p", PASSWORD],
             (1, "Error: Failed to add certificate, the certificate 'rsa-client' has been installed already.\n")),
            (["cert", "add", "/tmp/p12/expired.p12", "-p", PASSWORD], (1, "Error: Certificate has expired.\n")),
            (["cert", "add", "/tmp/p12/server-only.p12", "-p", PASSWORD],
             (1, "Error: Cannot import a server certificate.\n")),
            (["cert", "add", "/tmp/p12/rsa-client.p12", "-p", "wrong"],
             (1, "Error: Incorrect certificate password.\n")),
            (["cert", "add", "/tmp/p12/missing.p12"], (1, "Cert file '/tmp/p12/missing.p12' not exists")),
            (["cert", "del", "abc"], (1, "Certificate id must be a number!!!\n")),
            (["cert", "del", "4294967296"], (1, "Certificate id must be a number!!!\n")),
            (["cert", "del", "0"], (1, "The specified certificate that id = 0 is not found\n")),
            (["cert", "del", "1"], (0, "Remove certificate that CN = rsa-client success\n")),
            (["cert", "remove", "1"], (0, "Remove certificate that CN = ec-plain success\n")),
        ]:
            with self.subTest(args=args):
                self.assertEqual(self.kvcli(*args), expected)

        status, screen = self.kvcli("cert", "list")
        self.assertEqual(status, 0)
        self.assertEqual(len([line for line in screen.splitlines() if line.startswith("|")]), 1, screen)
        self.assertIn("Total 0 certificates", screen)
        self.assertEqual(self.sb.read(self.host, STORE), b"[]\n")

        log = self.services[0].log()
        self.assertIn("Add certificate successfully.", log)
        self.assertNotIn(PASSWORD, log)

    def test_two_clients_listing_at_once_share_the_card_module(self):
        # The smart-card module is one for the process: listings side by side never finalise it under each
        # other. OpenSC's module as installed (no reader: no card certificates), then a SoftHSM2 token.
        modules = []
        if os.path.exists(MODULE_PATH):
            modules.append(("opensc", None, 0))
        if os.path.exists(SOFTHSM):
            modules.append(("softhsm", lambda: make_tokens(self, self.host), 21))
        if not modules:
            self.skipTest("no PKCS#11 module is installed")
        for name, prepare, certificates in modules:
            with self.subTest(module=name):
                service = self.start(env=prepare() if prepare else None)
                threads, counts = list_side_by_side(self)
                for t in threads:
                    t.join()
                self.assertEqual(counts, [certificates] * 40)
                self.assertIsNone(service.proc.poll(), "KRService ended")
                self.assertEqual(self.reply_json(46, "{}")[1]["status"], 0)
                self.assertEqual(service.stop()[:2], (0, "Daemon was killed\n"))

    @unittest.skipUnless(os.path.exists(SOFTHSM), "softhsm2 is not installed")
    def test_list_shows_the_card_certificates_after_the_stored_ones(self):
        self.make_p12()
        self.start(env=make_tokens(self, self.host))
        self.assertEqual(self.kvcli("cert", "add", "/tmp/p12/rsa-client.p12", "-p", PASSWORD),
                         (0, "Append a new certificate\n"))
        status, screen = self.kvcli("cert", "list")
        self.assertEqual(status, 0)
        rows = [line for line in screen.splitlines() if line.startswith("|")][1:]
        # The stored one first, then 20 of the 25 objects of one card and the one of the other.
        self.assertEqual(len(rows), 22, screen)
        self.assertRegex(rows[0], r"^\| 1 +\| rsa-client ")
        self.assertEqual(sum("card-user" in row for row in rows), 1)
        self.assertEqual(sum("many-" in row for row in rows), 20)
        self.assertIn("Total 22 certificates", screen)
        # A card's certificate is not in the store: deleting it fails and leaves the store as it was.
        card_id = next(i + 1 for i, row in enumerate(rows) if "card-user" in row)
        before = self.sb.read(self.host, STORE)
        self.assertEqual(self.kvcli("cert", "del", str(card_id)),
                         (1, "Remove certificate that CN = card-user failed\n"))
        self.assertEqual(self.sb.read(self.host, STORE), before)


CERT_LOGIN = [r for r in LOGIN if r["path"] != "/__api__/v1/logon/L1/authenticate"] + [
    {"method": "POST", "path": "/__api__/v1/logon/L1/authenticate",
     "reply": {"status": 200, "body": {"status": "needCertificate", "location": "/__api__/v1/logon/L1/cert"}}},
    {"method": "POST", "path": "/__api__/v1/logon/L1/cert", "reply": {"status": 200, "body": {"status": "success"}}},
]
TUNNEL_LOGIN = session_login(CERT_LOGIN)


@requires_root
class CertificateLoginTest(ApplianceTest):
    def test_connect_with_the_stored_certificate(self):
        appliance = self.appliance({"requireClientCert": True, "routes": TUNNEL_LOGIN + TUNNEL,
                                    "tunnel": {"sessionId": SESSION}}, *TUN)
        make_p12(self, self.host)
        client = thumbprint(self.sb, self.host, P12_DIR + "/rsa-client.crt")
        self.start()
        self.assertEqual(self.kvcli("cert", "add", "/tmp/p12/rsa-client.p12", "-p", PASSWORD),
                         (0, "Append a new certificate\n"))
        self.store_profile(office(self.APPLIANCE_ADDR, default="true", clientCert=client))
        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"), ("assword", "pw\n")],
                                    timeout=60)
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        presented = {r["path"]: r["clientCert"] for r in appliance.requests()}
        self.assertIsNone(presented["/__api__/v1/logon/L1/authenticate"])
        self.assertEqual(presented["/__api__/v1/logon/L1/cert"]["thumbprint"], client)
        # The tunnel of that login carries traffic.
        ping = self.sb.run_in(self.host, ["ping", "-c", "3", "-W", "2", "203.0.113.1"], timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertEqual(self.kvcli("disconnect")[0], 0)

    def store_two_and_name_authority(self, authority):
        """Stores rsa-client and ec-plain (both issued by "Test Root CA") and starts the appliance asking for a
        client certificate from `authority`: "root" names that CA, "other" names a CA that issued neither."""
        make_p12(self, self.host)
        if authority == "root":
            with open(self.sb.path(self.appl_host, "/tmp/client-ca.crt"), "wb") as f:
                f.write(self.sb.read(self.host, "/tmp/p12/ca.crt"))
        else:
            r = self.sb.run_in(self.appl_host, ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                "/tmp/other-ca.key", "-out", "/tmp/client-ca.crt", "-subj",
                                                "/CN=Other CA", "-days", "2"], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
        appliance = self.appliance({"requireClientCert": True, "routes": CERT_LOGIN + TUNNEL},
                                   "--client-ca", "/tmp/client-ca.crt")
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        for name in ("rsa-client", "ec-plain"):
            self.assertEqual(self.kvcli("cert", "add", "/tmp/p12/%s.p12" % name, "-p", PASSWORD),
                             (0, "Append a new certificate\n"))
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))
        return appliance

    def test_connect_lists_the_certificates_of_the_named_authority_and_uses_the_one_picked(self):
        appliance = self.store_two_and_name_authority("root")
        client = thumbprint(self.sb, self.host, P12_DIR + "/ec-plain.crt")
        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"), ("assword", "pw\n"),
                                                        ("Please select a client cert id (-1 to quit): ", "2\n")],
                                    timeout=60)
        self.assertEqual(status, 0, screen)
        self.assertRegex(screen, r"\| 1 +\| rsa-client +\| Test Root CA +\|")
        self.assertRegex(screen, r"\| 2 +\| ec-plain +\| Test Root CA +\|")
        self.assertIn("Total 2 certificates", screen)
        self.assertIn("Connected!!!", screen)
        logins = [r["clientCert"] for r in appliance.requests() if r["path"] == "/__api__/v1/logon/L1/cert"]
        # Learning the authorities presents nothing; the login presents the one picked.
        self.assertEqual([c["thumbprint"] for c in logins if c is not None], [client], logins)
        self.assertEqual(self.kvcli("disconnect")[0], 0)

    def test_connect_without_a_certificate_of_the_named_authority_stops(self):
        appliance = self.store_two_and_name_authority("other")
        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"), ("assword", "pw\n")],
                                    timeout=60)
        self.assertEqual(status, 1, screen)
        self.assertIn("No available client certificate.", screen)
        self.assertNotIn("Connected!!!", screen)
        self.assertNotIn("Please select a client cert id", screen)
        logins = [r["clientCert"] for r in appliance.requests() if r["path"] == "/__api__/v1/logon/L1/cert"]
        self.assertTrue(all(c is None for c in logins), logins)

    @unittest.skipUnless(os.path.exists(SOFTHSM), "softhsm2 is not installed")
    def test_connect_with_a_card_asks_the_pin_again_after_a_wrong_one(self):
        pin = "card-pin-7315"
        appliance = self.appliance({"requireClientCert": True, "routes": CERT_LOGIN + TUNNEL})
        env = make_tokens(self, self.host, pin)
        client = thumbprint(self.sb, self.host, TOKENS_DIR + "/pair.crt")
        self.start(env=env, binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, name="card", default="true", clientCert=client))
        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"), ("assword", "pw\n"),
                                                        ("Your smart card PIN: ", "wrong-pin\n"),
                                                        ("Your smart card PIN: ", pin + "\n")], timeout=90)
        self.assertEqual(status, 0, screen)
        self.assertIn("Please enter your smart card authentication PIN.", screen)
        self.assertIn("The PIN is incorrect, please try again.", screen)
        self.assertEqual(screen.count("Your smart card PIN: "), 2, screen)
        self.assertIn("Connected!!!", screen)
        self.assertNotIn(pin, screen, "the PIN is typed without echo")
        presented = [r for r in appliance.requests() if r["path"] == "/__api__/v1/logon/L1/cert"]
        self.assertEqual(presented[-1]["clientCert"]["thumbprint"], client)
        self.assertNotIn(pin, self.services[0].log())
        self.assertEqual(self.kvcli("disconnect")[0], 0)

    @unittest.skipUnless(os.path.exists(SOFTHSM), "softhsm2 is not installed")
    def test_a_card_login_beside_listings(self):
        # A client lists the certificates over and over while the login opens the card and signs with it.
        pin = "card-pin-7315"
        self.appliance({"requireClientCert": True, "routes": CERT_LOGIN + TUNNEL})
        env = make_tokens(self, self.host, pin)
        client = thumbprint(self.sb, self.host, TOKENS_DIR + "/pair.crt")
        service = self.start(env=env, binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, name="card", default="true", clientCert=client))
        done = threading.Event()
        threads, counts = list_side_by_side(self, clients=1, until=done)
        try:
            status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"), ("assword", "pw\n"),
                                                            ("Your smart card PIN: ", pin + "\n")], timeout=90)
        finally:
            done.set()
            for t in threads:
                t.join()
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertTrue(counts)
        self.assertEqual(counts, [21] * len(counts))
        self.assertIsNone(service.proc.poll(), "KRService ended")
        self.assertEqual(self.kvcli("disconnect")[0], 0)


if __name__ == "__main__":
    unittest.main()
