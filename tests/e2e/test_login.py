"""Login over the JSON API, end to end: KRService and the test appliance in two hosts, driven by signed frames."""

import json
import os
import threading
import time
import unittest

from kvsb import SOURCE_DIR, ApplianceTest, frame, requires_root

SCENARIOS = os.path.join(SOURCE_DIR, "service", "app", "login", "testdata")


def scenario(name):
    with open(os.path.join(SCENARIOS, name)) as f:
        return json.load(f)


@requires_root
class LoginTest(ApplianceTest):
    def profile(self, **extra):
        p = {"name": "office", "server": self.APPLIANCE_ADDR, "domain": "LocalDomain", "domainType": "local",
             "username": "u", "password": "pw-e2e-secret"}
        p.update(extra)
        return json.dumps({"profile": p})

    def test_untrusted_certificate_then_logon_success(self):
        appliance = self.appliance(scenario("password.json"))
        service = self.start()
        code, first = self.reply_json(8, self.profile())
        self.assertEqual((code, first["status"], first["state"]), (9, 786, 0), first)
        self.assertEqual(first["content"]["thumbprint"], appliance.thumbprint())

        code, done = self.reply_json(8, self.profile(trustCert=appliance.thumbprint()))
        self.assertEqual((done["status"], done["state"]), (0, 511), done)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 511)
        paths = [r["path"] for r in appliance.requests()]
        self.assertIn("/__api__/v1/logon/L1/authenticate", paths)

        service.stop()
        self.assertNotIn("pw-e2e-secret", service.log())

    def test_totp_binding_then_passcode(self):
        appliance = self.appliance(scenario("totp.json"))
        self.start()
        trusted = self.profile(trustCert=appliance.thumbprint())
        self.assertEqual(self.reply_json(8, trusted)[1]["state"], 266)
        code, bind = self.reply_json(24, "{}")
        self.assertEqual((code, bind["status"]), (25, 0), bind)
        self.assertEqual(bind["bindinfo"]["key"], "KEYSECRETX")
        code, done = self.reply_json(30, json.dumps({"password": "123456"}))
        self.assertEqual(done["state"], 511, done)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 511)

    def test_request_naming_a_member_twice_is_refused(self):
        appliance = self.appliance(scenario("password.json"))
        self.start()
        code, done = self.reply_json(8, self.profile(trustCert=appliance.thumbprint()))
        self.assertEqual(done["state"], 511, done)
        before = len(appliance.requests())
        # The dispatcher stamps the first "tag"; a reader of the last would run the reset step (16).
        for twice in ('{"tag":0,"tag":16}', '{"a":{"b":1,"b":2}}'):
            code, refused = self.reply_json(40, twice)
            self.assertEqual((code, refused["status"]), (41, 1), refused)
            self.assertEqual(refused["content"]["defaultMessage"], "Invalid json data.")
        self.assertEqual(len(appliance.requests()), before)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 511)

    def test_refused_login_is_reported_once(self):
        appliance = self.appliance(scenario("refuse.json"))
        self.start()
        code, refused = self.reply_json(8, self.profile(trustCert=appliance.thumbprint()))
        self.assertEqual(refused["state"], 1281, refused)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)


    def test_state_query_and_reset_while_the_appliance_never_answers(self):
        stalled = scenario("password.json")
        for route in stalled["routes"]:
            if route["path"].endswith("/authenticate"):
                route["reply"] = {"fault": "stall"}
        appliance = self.appliance(stalled)
        self.start()
        trusted = appliance.thumbprint()
        asked = self.reply_json(8, self.profile(password="", trustCert=trusted))[1]
        self.assertEqual(asked["state"], 256, asked)

        done = {}
        auth = threading.Thread(target=lambda: done.update(
            r=frame(self.sb, self.host, 10, self.profile(trustCert=trusted), timeout=60)))
        auth.start()
        self.addCleanup(auth.join)
        for _ in range(400):
            if any(r["path"].endswith("/authenticate") for r in appliance.requests()):
                break
            time.sleep(0.05)
        else:
            self.fail("the authentication never reached the appliance")

        # The query does not wait for the authentication, which the appliance holds.
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 256)
        self.assertTrue(auth.is_alive())
        # The reset ends the wait for the appliance instead of queueing behind it.
        self.reply_json(16, "{}")
        auth.join(timeout=60)
        self.assertFalse(auth.is_alive())
        self.assertEqual(done["r"].returncode, 0, done["r"].stderr)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)

if __name__ == "__main__":
    unittest.main()
