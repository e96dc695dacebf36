"""KRService and kvcli end to end: a stored profile or client certificate is its maker's, the settings
are root's. A member of "koravel" lists, changes and logs in with its own entries only: its requests on
root's profiles and certificates change nothing and show nothing of them, its login never presents root's
certificate, and it reads the settings without the proxy password and changes none of them. Each user's
own entries work as before; root lists every user's entries, each of another user with its "owner".
"""

import base64
import json
import unittest

from fixtures import P12_DIR, P12_PASSWORD as PASSWORD, TUNNEL, make_p12, office, thumbprint
from kvsb import KRSERVICE_TEST_TRANSPORT, KVCLI, KVFRAME, ApplianceTest, requires_root, run_on_terminal
from test_cert import CERT_LOGIN

SETTINGS = "/etc/Veltrane/Koravel/Config/setting.json"
PROFILES = "/etc/Veltrane/Koravel/Config/profile.json"
CERTS = "/etc/Veltrane/Koravel/certs/clientCerts"
MEMBER = "kvmember"
ROOT_ONLY = "Only root may change the settings."
# The member's own server: an address nothing answers at.
MEMBERS_SERVER = "198.51.100.7"


@requires_root
class EntryOwnersTest(ApplianceTest):
    def setUp(self):
        super().setUp()
        self.member_uid = self.make_users(members=[MEMBER])[MEMBER]

    def start_service(self, **kwargs):
        service = self.start(**kwargs)
        self.share_key_with_group()
        return service

    @staticmethod
    def as_user(user, argv):
        if user == "root":
            return argv
        return ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", *argv]

    def send(self, user, code, body):
        """One request of `user`; the reply's JSON (its code checked)."""
        text = body if isinstance(body, str) else json.dumps(body)
        r = self.sb.run_in(self.host, self.as_user(user, [KVFRAME, "--timeout", "60", str(code), text]), timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        first, _, rest = r.stdout.partition("\n")
        self.assertEqual(first, "code=%d" % (code + 1), r.stdout)
        return json.loads(rest)

    def kvcli_as(self, user, *args, answers=()):
        return run_on_terminal(self.sb, self.host, self.as_user(user, [KVCLI, *args]), answers, 60)

    def import_request(self, name):
        with open(self.sb.path(self.host, "%s/%s.p12" % (P12_DIR, name)), "rb") as f:
            return {"certFile": base64.b64encode(f.read()).decode(), "certPass": PASSWORD, "certSize": 1}

    def test_a_members_profile_requests_reach_only_its_own_profiles(self):
        self.start_service()
        self.store_profile(office(self.APPLIANCE_ADDR, default="true", username="root-user"))
        roots = self.send("root", 0, "{}")["content"]["profiles"]
        self.assertEqual(len(roots), 1)
        before = self.sb.read(self.host, PROFILES)

        # The member's requests on root's profile (id 1): each refused, root's profile and file unchanged.
        steer = {"id": "1", "name": "office", "server": MEMBERS_SERVER + ":8443", "trustCert": "ab" * 32,
                 "username": "member-user", "default": "true"}
        for code, profile in ((6, steer), (64, {"id": "1"}), (4, {"id": "1"})):
            with self.subTest(code=code):
                reply = self.send(MEMBER, code, {"profile": profile})
                self.assertNotEqual(reply["status"], 0, reply)
                self.assertEqual(self.send("root", 0, "{}")["content"]["profiles"], roots)
                self.assertEqual(self.sb.read(self.host, PROFILES), before)
        # The member lists none of root's.
        self.assertEqual(self.send(MEMBER, 0, "{}")["content"]["profiles"], [])

        # The member's own profile, under the name root uses too: its own default, which it edits,
        # selects and lists; root lists it with its owner, and root's default stays root's.
        added = self.send(MEMBER, 2, {"profile": {"name": "office", "server": MEMBERS_SERVER}})
        self.assertEqual(added["status"], 0, added)
        mine = added["content"]["id"]
        self.assertEqual(self.send(MEMBER, 6, {"profile": {"id": mine, "name": "office", "server": MEMBERS_SERVER,
                                                           "username": "member-user", "default": "true"}})["status"], 0)
        self.assertEqual(self.send(MEMBER, 64, {"profile": {"id": mine}})["status"], 0)
        listed = self.send(MEMBER, 0, "{}")["content"]["profiles"]
        self.assertEqual([(p["id"], p["server"], p["username"], p["default"]) for p in listed],
                         [(mine, MEMBERS_SERVER, "member-user", "true")])
        self.assertNotIn("owner", listed[0])
        listed = self.send("root", 0, "{}")["content"]["profiles"]
        self.assertEqual(listed[0], roots[0])
        self.assertEqual((listed[1]["id"], listed[1]["owner"]), (mine, self.member_uid))

        # kvcli shows each user its own connections only.
        for user, shown, hidden in (("root", self.APPLIANCE_ADDR, MEMBERS_SERVER),
                                    (MEMBER, MEMBERS_SERVER, self.APPLIANCE_ADDR)):
            with self.subTest(user=user):
                status, screen = self.kvcli_as(user, "connection", "detail", "office")
                self.assertEqual(status, 0, screen)
                self.assertIn(shown, screen)
                self.assertNotIn(hidden, screen)

        # The member deletes its own; root's is as it was.
        self.assertEqual(self.send(MEMBER, 4, {"profile": {"id": mine}})["status"], 0)
        self.assertEqual(self.send("root", 0, "{}")["content"]["profiles"], roots)

    def test_a_members_certificate_requests_reach_only_its_own_certificates(self):
        make_p12(self, self.host)
        self.start_service()
        self.assertEqual(self.kvcli_as("root", "cert", "add", P12_DIR + "/rsa-client.p12", "-p", PASSWORD),
                         (0, "Append a new certificate\n"))
        roots = self.send("root", 18, "{}")["content"]["certificates"]
        self.assertEqual([c["subject"] for c in roots], ["rsa-client"])
        before = self.sb.read(self.host, CERTS)

        # The member lists none of root's certificates and deletes none.
        self.assertEqual(self.send(MEMBER, 18, "{}")["content"]["certificates"], [])
        self.assertEqual(self.send(MEMBER, 22, {"id": 1})["status"], 1)
        self.assertEqual(self.sb.read(self.host, CERTS), before)

        # Its own imports, root's certificate (its subject name) among them, are its own entries.
        for name in ("rsa-client", "ec-plain"):
            self.assertEqual(self.send(MEMBER, 20, self.import_request(name))["status"], 0)
        mine = self.send(MEMBER, 18, "{}")["content"]["certificates"]
        self.assertEqual([(c["id"], c["subject"]) for c in mine], [(1, "rsa-client"), (2, "ec-plain")])
        listed = self.send("root", 18, "{}")["content"]["certificates"]
        self.assertEqual(listed[0], roots[0])
        self.assertEqual([c.get("owner") for c in listed], [None, self.member_uid, self.member_uid])
        # kvcli lists each user's own.
        for user, total in (("root", 1), (MEMBER, 2)):
            status, screen = self.kvcli_as(user, "cert", "list")
            self.assertEqual(status, 0, screen)
            self.assertIn("Total %d certificates" % total, screen)

        # The member deletes its copy of root's certificate: root's stays, root's list as before.
        self.assertEqual(self.send(MEMBER, 22, {"id": 1})["status"], 0)
        self.assertEqual([c["subject"] for c in self.send(MEMBER, 18, "{}")["content"]["certificates"]], ["ec-plain"])
        self.assertEqual(self.send("root", 18, "{}")["content"]["certificates"][0], roots[0])

    def test_a_request_acts_only_on_the_entry_its_caller_listed(self):
        make_p12(self, self.host)
        self.start_service()
        thumb = {name: thumbprint(self.sb, self.host, "%s/%s.crt" % (P12_DIR, name))
                 for name in ("rsa-client", "ec-plain", "ed-client")}
        listed = lambda: [(c["subject"], c.get("owner")) for c in self.send("root", 18, "{}")["content"]["certificates"]]
        # Root's rsa-client and ed-client, the member's ec-plain and its own rsa-client: root's ids 1 to 4.
        self.assertEqual(self.kvcli_as("root", "cert", "add", P12_DIR + "/rsa-client.p12", "-p", PASSWORD)[0], 0)
        for name in ("ec-plain", "rsa-client"):
            self.assertEqual(self.send(MEMBER, 20, self.import_request(name))["status"], 0)
        self.assertEqual(self.kvcli_as("root", "cert", "add", P12_DIR + "/ed-client.p12", "-p", PASSWORD)[0], 0)
        uid = self.member_uid
        self.assertEqual(listed(), [("rsa-client", None), ("ec-plain", uid), ("rsa-client", uid), ("ed-client", None)])

        # Root read id 3 (the member's rsa-client); the member deletes its ec-plain, so root's id 3 is now
        # root's ed-client. Root's delete as kvcli sends it removes the member's rsa-client all the same.
        roots_delete = {"id": 3, "thumbprint": thumb["rsa-client"], "owner": uid}
        self.assertEqual(self.send(MEMBER, 22, {"id": 1})["status"], 0)
        self.assertEqual(self.send("root", 22, roots_delete), {"status": 0, "content": None})
        self.assertEqual(listed(), [("rsa-client", None), ("ed-client", None)])
        # Gone: the same request is refused and changes nothing.
        before = self.sb.read(self.host, CERTS)
        self.assertEqual(self.send("root", 22, roots_delete)["status"], 1)
        self.assertEqual(self.sb.read(self.host, CERTS), before)

        # kvcli: root lists every user's with their owner and deletes the member's by naming it; the
        # message names the certificate removed. The usual delete of root's own works as before.
        self.assertEqual(self.send(MEMBER, 20, self.import_request("ec-plain"))["status"], 0)
        status, screen = self.kvcli_as("root", "cert", "list", "--all")
        self.assertEqual(status, 0, screen)
        self.assertIn("%s (%d)" % (MEMBER, uid), screen)
        self.assertIn("Total 3 certificates", screen)
        self.assertEqual(self.kvcli_as("root", "cert", "del", "3")[0], 1)  # not root's own
        self.assertEqual(self.kvcli_as("root", "cert", "del", "3", "--owner", MEMBER),
                         (0, "Remove certificate that CN = ec-plain of %s (%d) success\n" % (MEMBER, uid)))
        self.assertEqual(self.kvcli_as("root", "cert", "del", "2"), (0, "Remove certificate that CN = ed-client success\n"))
        self.assertEqual(listed(), [("rsa-client", None)])

        # Profiles: root read the member's "m1"; the member deletes it and adds another "m1", which never
        # gets the old id: root's delete of what it read is refused and the member's new profile stays.
        for user, name in (("root", "office"), (MEMBER, "m1"), (MEMBER, "m2")):
            self.assertEqual(self.send(user, 2, {"profile": {"name": name, "server": MEMBERS_SERVER}})["status"], 0)
        old = [p["id"] for p in self.send("root", 0, "{}")["content"]["profiles"] if p["name"] == "m1"][0]
        self.assertEqual(self.send(MEMBER, 4, {"profile": {"id": old}})["status"], 0)
        new = self.send(MEMBER, 2, {"profile": {"name": "m1", "server": MEMBERS_SERVER}})["content"]["id"]
        self.assertNotEqual(new, old)
        self.assertEqual(self.send("root", 4, {"profile": {"id": old}})["status"], 552)
        self.assertEqual(self.send(MEMBER, 6, {"profile": {"id": old, "username": "x"}})["status"], 554)
        self.assertEqual([p["id"] for p in self.send(MEMBER, 0, "{}")["content"]["profiles"]][-1], new)
        # kvcli: root's list of every user's, root's delete of the member's by name and owner, the usual one.
        status, screen = self.kvcli_as("root", "connection", "list", "--all")
        self.assertEqual(status, 0, screen)
        self.assertIn("%s (%d)" % (MEMBER, uid), screen)
        self.assertEqual(self.kvcli_as("root", "connection", "del", "m1", "--owner", str(uid)),
                         (0, "Connection m1 of %s (%d) is deleted.\n" % (MEMBER, uid)))
        self.assertEqual([p["name"] for p in self.send(MEMBER, 0, "{}")["content"]["profiles"]], ["m2"])
        self.assertEqual(self.kvcli_as("root", "connection", "del", "office"), (0, "Connection office is deleted.\n"))
        self.assertEqual([p["name"] for p in self.send("root", 0, "{}")["content"]["profiles"]], ["m2"])

    def serve_roots_certificate(self):
        """The appliance asking for a certificate issued by the authority of root's, the service, and root's
        certificate imported by root; the appliance and the certificate's thumbprint."""
        make_p12(self, self.host)
        with open(self.sb.path(self.appl_host, "/tmp/client-ca.crt"), "wb") as f:
            f.write(self.sb.read(self.host, P12_DIR + "/ca.crt"))
        appliance = self.appliance({"requireClientCert": True, "routes": CERT_LOGIN + TUNNEL},
                                   "--client-ca", "/tmp/client-ca.crt")
        self.start_service(binary=KRSERVICE_TEST_TRANSPORT)
        self.assertEqual(self.kvcli_as("root", "cert", "add", P12_DIR + "/rsa-client.p12", "-p", PASSWORD),
                         (0, "Append a new certificate\n"))
        return appliance, thumbprint(self.sb, self.host, P12_DIR + "/rsa-client.crt")

    @staticmethod
    def presented(appliance):
        return [r["clientCert"]["thumbprint"] for r in appliance.requests() if r["clientCert"]]

    def connect_as(self, user, profile):
        """`profile` stored as `user`'s default, and `kvcli connect` of `user`: (exit status, screen)."""
        added = self.send(user, 2, {"profile": profile})
        self.assertEqual(added["status"], 0, added)
        return self.kvcli_as(user, "connect", answers=[("Do you want to proceed?", "T\n"), ("assword", "pw\n")])

    def test_a_members_login_naming_roots_certificate_does_not_present_it(self):
        appliance, roots = self.serve_roots_certificate()
        status, screen = self.connect_as(MEMBER, office(self.APPLIANCE_ADDR, default="true", clientCert=roots))
        self.assertEqual(status, 1, screen)
        self.assertNotIn("Connected!!!", screen)
        self.assertEqual(self.presented(appliance), [])

    def test_a_members_certificate_question_lists_none_of_roots(self):
        appliance, roots = self.serve_roots_certificate()
        status, screen = self.connect_as(MEMBER, office(self.APPLIANCE_ADDR, default="true"))
        self.assertEqual(status, 1, screen)
        self.assertIn("No available client certificate.", screen)
        self.assertNotIn("rsa-client", screen)
        self.assertEqual(self.presented(appliance), [])

    def test_roots_login_with_its_certificate_works_as_before(self):
        appliance, roots = self.serve_roots_certificate()
        status, screen = self.connect_as("root", office(self.APPLIANCE_ADDR, default="true", clientCert=roots))
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(set(self.presented(appliance)), {roots})
        self.assertEqual(self.kvcli_as("root", "disconnect")[0], 0)

    def test_a_members_settings_requests_change_nothing_and_show_no_secret(self):
        self.start_service()
        proxy = {"enabled": False, "server": "192.0.2.5", "port": "3128", "username": "proxy-user",
                 "password": "proxy-pw-secret", "bypass": ""}
        self.assertEqual(self.send("root", 62, {"proxy": proxy, "mtu": 1400})["status"], 0)
        whole = self.send("root", 60, {"setting": ""})
        named = self.send("root", 60, {"setting": "proxy"})
        self.assertEqual(named["content"]["config"]["proxy"]["password"], "proxy-pw-secret")
        stored = whole["content"]["config"]["proxy"]["password"]  # the encrypted text
        before = self.sb.read(self.host, SETTINGS)

        for names in ("", "proxy", "proxy,mtu,debugOn"):
            with self.subTest(read=names):
                reply = self.send(MEMBER, 60, {"setting": names})
                self.assertEqual(reply["status"], 0, reply)
                text = json.dumps(reply)
                self.assertNotIn("proxy-pw-secret", text)
                self.assertNotIn(stored, text)
                self.assertEqual(reply["content"]["config"]["proxy"]["server"], "192.0.2.5")
        for update in ({"proxy": dict(proxy, enabled=True, server=MEMBERS_SERVER, password="member-pw")},
                       {"debugOn": True}, {"mtu": 1280}, {"forceTls12Only": True}, {"disableZorvik": True},
                       {"useBrowser": "member-browser"}):
            with self.subTest(update=update):
                reply = self.send(MEMBER, 62, update)
                self.assertEqual(reply, {"status": 1, "content": {"defaultMessage": ROOT_ONLY}})
        self.assertEqual(self.sb.read(self.host, SETTINGS), before)
        self.assertEqual(self.send("root", 60, {"setting": ""}), whole)
        self.assertEqual(self.send("root", 60, {"setting": "proxy"}), named)

        # kvcli prints the service's refusal and fails.
        for args in (("log", "debug", "on"), ("proxy", "disable")):
            with self.subTest(kvcli=args):
                status, screen = self.kvcli_as(MEMBER, *args)
                self.assertEqual(status, 1, screen)
                self.assertIn(ROOT_ONLY, screen)
        self.assertEqual(self.sb.read(self.host, SETTINGS), before)
        # Root's own change works as before.
        self.assertEqual(self.kvcli_as("root", "log", "debug", "on"), (0, "Debug log is enabled successfully.\n"))


if __name__ == "__main__":
    unittest.main()
