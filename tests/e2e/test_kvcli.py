"""kvcli on a terminal against the real KRService (with stand-in transports) and the test appliance."""

import os
import unittest

from fixtures import LOGIN, TUNNEL, office
from kvsb import KRSERVICE_TEST_TRANSPORT, KVCLI, ApplianceTest, SandboxTest, requires_root

KEY_FILE = "/etc/Veltrane/Koravel/Config/ipc.key"


@requires_root
class KvcliWithoutServiceTest(SandboxTest):
    def test_no_service(self):
        status, screen = self.kvcli("status")
        self.assertEqual(status, 1)
        self.assertIn("connect to kv service failed", screen)


@requires_root
class KvcliTest(ApplianceTest):
    def test_banner_help_about_and_status_when_idle(self):
        self.start()
        status, screen = self.kvcli("--help")
        self.assertEqual(status, 0)
        self.assertIn("kvcli [server[:port]] [flags]", screen)
        status, screen = self.kvcli("about")
        self.assertEqual(status, 0)
        self.assertIn("Veltrane Koravel linux CLI Tool Version: 1.0.0(1)", screen)
        self.assertEqual(self.kvcli("status"), (0, "Koravel is disconnected.\n"))
        status, screen = self.kvcli("status", "extra", "words")
        self.assertEqual(status, 1)

    def test_only_root_and_members_of_koravel_may_use_it(self):
        for cmd in (["groupadd", "koravel"], ["useradd", "-M", "-G", "koravel", "kvmember"],
                    ["useradd", "-M", "kvother"]):
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)
        # The frame key as installed: readable by root and the group only.
        key = self.sb.path(self.host, KEY_FILE)
        os.makedirs(os.path.dirname(key), exist_ok=True)
        with open(key, "w") as f:
            f.write("Kv0123456789abcdefghijklmnopqrst")
        r = self.sb.run_in(self.host, ["sh", "-c", "chgrp koravel %s && chmod 0640 %s" % (KEY_FILE, KEY_FILE)])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.start()

        def as_user(name):
            r = self.sb.run_in(self.host, ["setpriv", "--reuid=" + name, "--regid=" + name, "--init-groups",
                                           KVCLI, "status"], input="")
            return r.returncode, r.stdout

        self.assertEqual(as_user("kvmember"), (0, "Koravel is disconnected.\n"))
        self.assertEqual(as_user("kvother"),
                         (1, 'Error: only root and members of the group "koravel" may use kvcli (%s cannot be '
                             'read: Permission denied)\n' % KEY_FILE))

    def test_quick_connect_trusts_the_certificate_then_status_and_disconnect(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        status, screen = self.kvcli(self.APPLIANCE_ADDR, "-u", "u", "-p", "pw-cli-secret", "-d", "LocalDomain",
                                    answers=[("Do you want to proceed?", "T\n")], timeout=60)
        self.assertEqual(status, 0, screen)
        for line in ("Authenticating...", "Authentication succeeded!", "Connecting...", "Connected!!!"):
            self.assertIn(line, screen)
        # The quick connection's temporary profile, with the appliance's trust sent by the client.
        auths = [r for r in appliance.requests() if r["path"] == "/__api__/v1/logon/L1/authenticate"]
        self.assertEqual(len(auths), 1)

        status, screen = self.kvcli("status")
        self.assertEqual(status, 0)
        self.assertIn("Koravel has been connected.", screen)
        self.assertIn(self.APPLIANCE_ADDR, screen)

        status, screen = self.kvcli("disconnect")
        self.assertEqual(status, 0, screen)
        self.assertIn("Disconnecting...", screen)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        profiles = self.reply_json(0, "{}")[1]["content"]["profiles"]
        self.assertFalse([p for p in profiles if p["name"].startswith("VeltraneTemp_")],
                         "the temporary profile is deleted on DISCONNECTED")

    def test_ctrl_c_during_the_password_prompt_resets_the_login(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL})
        self.start()
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))
        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"), ("assword", "\x03")],
                                    timeout=40)
        self.assertIn("Got kill signal.", screen)
        self.assertEqual(status, 130, screen)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)


if __name__ == "__main__":
    unittest.main()
