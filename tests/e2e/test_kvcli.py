"""kvcli on a terminal against the real KRService (with stand-in transports) and the test appliance."""

import copy
import json
import os
import stat
import subprocess
import time
import unittest

from fixtures import (CLOSED, CONNECTED, IDLE, LOGIN, RECONNECTING, SESSION, SESSION_LOGIN, TUN, TUNNEL, office,
                      session_status)
from kvsb import (KRSERVICE_QUICK_RECONNECT, KRSERVICE_TEST_TRANSPORT, KVCLI, KVFRAME, ApplianceTest, SandboxTest,
                  requires_root, run_on_terminal)
from dialogue_scenarios import CHANGE_PASSWORD, authenticate, login
from test_sslvpn import SslvpnHost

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

    def test_the_empty_name_is_refused_in_the_services_language(self):
        self.start(env={"LANG": "ja_JP.UTF-8"})
        with open(self.sb.path(self.host, "/usr/local/koravel/locales/ja.yaml"), encoding="utf-8") as f:
            line = next(l for l in f if l.startswith("profileNameEmpty:"))
        refusal = line.split(":", 1)[1].strip().strip('"')
        self.assertNotEqual(refusal, "The connection name is empty.")
        # Refused before the appliance is asked: nothing listens there.
        self.assertEqual(self.kvcli("connection", "add", "", "-s", self.APPLIANCE_ADDR),
                         (1, "Error: %s\n" % refusal))
        self.assertEqual(self.reply_json(0, "{}")[1]["content"]["profiles"], [])

    def test_only_root_and_members_of_koravel_may_use_it(self):
        for cmd in (["groupadd", "-f", "koravel"], ["useradd", "-M", "-G", "koravel", "kvmember"],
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

    def test_a_quick_connect_that_does_not_connect_leaves_the_profiles_as_they_were(self):
        # The appliance asks for a new password after the first one; its certificate is not trusted yet.
        self.appliance(CHANGE_PASSWORD)
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        # The default is not the first profile, so a default that merely falls to the first one shows.
        self.store_profile(office(self.APPLIANCE_ADDR, name="first"))
        self.store_profile(office(self.APPLIANCE_ADDR))
        profiles = lambda: self.reply_json(0, "{}")[1]["content"]["profiles"]
        before = profiles()
        self.assertEqual([p["name"] for p in before if p["default"] == "true"], ["office"])
        trust = "Do you want to proceed? (T:Trust"
        cases = [("Q at the trust prompt", [(trust, "Q\n")], 1),
                 ("Ctrl-C at the trust prompt", [(trust, "\x03")], 130),
                 ("Ctrl-C at the password prompt", [(trust, "T\n"), ("Change now?", "Y\n"), ("Old Password: ", "\x03")],
                  130)]
        for name, answers, code in cases:
            with self.subTest(name):
                status, screen = self.kvcli(self.APPLIANCE_ADDR, "-u", "u", "-p", "pw", "-d", "LocalDomain",
                                            answers=answers, timeout=60)
                self.assertEqual(status, code, screen)
                self.assertIn(answers[-1][0], screen)
                self.wait_state(IDLE, timeout=5)
                self.assertEqual(profiles(), before, screen)

    def test_end_of_input_in_a_quick_connect_resets_the_login_and_leaves_no_profile(self):
        self.appliance(CHANGE_PASSWORD)
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))
        before = self.reply_json(0, "{}")[1]["content"]["profiles"]
        # No input, no login: the login is reset as Ctrl-C resets it.
        status, screen = self.kvcli(self.APPLIANCE_ADDR, "-u", "u", "-p", "pw", "-d", "LocalDomain",
                                    answers=[("Do you want to proceed? (T:Trust", "T\n"), ("Change now?", "Y\n"),
                                             ("Old Password: ", "\x04")], timeout=60)
        self.assertEqual(status, 1, screen)
        self.assertTrue(screen.endswith("Old Password: \nError: EOF\nLogon canceled\n"), screen)
        self.wait_state(IDLE, timeout=5)
        self.assertEqual(self.reply_json(0, "{}")[1]["content"]["profiles"], before)

    def test_a_quick_connect_through_a_password_change_logs_in_again(self):
        # The password change ends with the login started again: the quick connect's temporary profile
        # stays for it (as a stored profile would), and goes when the connection ends.
        self.appliance(CHANGE_PASSWORD)
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        change = "Change now? (Y:Yes, N: No)"
        status, screen = self.kvcli(
            self.APPLIANCE_ADDR, "-u", "u", "-p", "old-Secret2", "-d", "LocalDomain", "--always-trust",
            answers=[(change, "y\n"), ("Old Password: ", "old-Secret2\n"), ("New Password: ", "new-Secret3\n"),
                     ("Confirm New Password: ", "new-Secret3\n"),
                     # The appliance refuses the first new password.
                     (change, "y\n"), ("Old Password: ", "old-Secret2\n"), ("New Password: ", "new-Secret5\n"),
                     ("Confirm New Password: ", "new-Secret5\n"),
                     ("Input password of u@LocalDomain: ", "new-Secret5\n")], timeout=60)
        self.assertEqual(status, 0, screen)
        self.assertNotIn("Password updated! Please login again to continue.", screen)
        self.assertIn("Input password of u@LocalDomain: \nAuthentication succeeded!", screen)
        self.assertIn("Connected!!!", screen)
        temporary = lambda: [p["name"] for p in self.reply_json(0, "{}")[1]["content"]["profiles"]
                             if p["name"].startswith("VeltraneTemp_")]
        self.assertEqual(len(temporary()), 1)
        self.assertEqual(self.kvcli("disconnect")[0], 0)
        self.wait_state(IDLE, timeout=10)
        self.assertEqual(temporary(), [])

    def add_users(self, *commands):
        for cmd in commands:
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)

    def as_user(self, user, *argv):
        return ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", *argv]

    def test_ctrl_c_while_authenticating_ends_the_login_on_a_second_connection(self):
        # The appliance takes its time over the password, so that Ctrl-C comes while the command waits
        # for the login's reply on kvcli's connection.
        routes = copy.deepcopy(LOGIN)
        for route in routes:
            if route["path"].endswith("/authenticate"):
                route["reply"]["delayMs"] = 700
        appliance = self.appliance({"routes": routes + TUNNEL})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        # A member's reset waits for the login that runs (root's may cut it short), so the login does
        # succeed meanwhile and must be logged out.
        self.add_users(["groupadd", "-f", "koravel"], ["useradd", "-M", "-G", "koravel", "kvmember"])
        # The member's own profile: a user connects with the profiles it stored.
        r = self.sb.run_in(self.host, self.as_user("kvmember", KVFRAME, "2", json.dumps(
            {"profile": office(self.APPLIANCE_ADDR, default="true")})))
        self.assertEqual((r.returncode, r.stdout.splitlines()[:1]), (0, ["code=3"]), r.stdout + r.stderr)
        sent = {}

        def interrupt_while_authenticating():
            deadline = time.time() + 30
            while not [r for r in appliance.requests() if r["path"].endswith("/authenticate")]:
                self.assertLess(time.time(), deadline, "the password never reached the appliance")
                time.sleep(0.02)
            sent["at"] = time.time()
            return "\x03"

        status, screen = run_on_terminal(
            self.sb, self.host, self.as_user("kvmember", KVCLI, "connect", "-p", "pw", "--always-trust"),
            answers=[("Authenticating...", interrupt_while_authenticating)], timeout=60)
        took = time.time() - sent["at"]
        self.assertEqual(status, 130, screen)
        self.assertIn("\nGot kill signal.\n", screen)
        self.assertLess(took, 5, screen)
        self.wait_state(IDLE, timeout=5)
        paths = [r["path"] for r in appliance.requests()]
        last_auth = max(i for i, p in enumerate(paths) if p.endswith("/authenticate"))
        self.assertTrue([p for p in paths[last_auth:] if p.endswith("/logout")], paths)
        self.assertNotIn("/__api__/v1/client/vpnparameters", paths)

    def test_ctrl_c_after_connecting_leaves_the_tunnel_start_running(self):
        # The appliance takes its time over the VPN parameters, so that kvcli, interrupted, has ended
        # (at most 1.5 s after Ctrl-C) and closed its connection while the tunnel start waits for them.
        routes = copy.deepcopy(TUNNEL)
        for route in routes:
            if route["path"] == "/__api__/v1/client/vpnparameters":
                route["reply"]["delayMs"] = 4000
        appliance = self.appliance({"routes": LOGIN + routes})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))

        def interrupt_while_fetching():
            deadline = time.time() + 30
            while not [r for r in appliance.requests() if r["path"] == "/__api__/v1/client/vpnparameters"]:
                self.assertLess(time.time(), deadline, "the start never asked for the VPN parameters")
                time.sleep(0.02)
            return "\x03"

        status, screen = self.kvcli("connect", "-p", "pw", "--always-trust",
                                    answers=[("Connecting...", interrupt_while_fetching)], timeout=40)
        self.assertEqual(status, 130, screen)
        self.assertIn("\nGot kill signal.\n", screen)
        self.assertNotIn("Logon canceled", screen)
        self.wait_state(CONNECTED)
        paths = [r["path"] for r in appliance.requests()]
        self.assertNotIn("/__api__/v1/logon/logout", paths)
        self.assertNotIn("context canceled", self.services[-1].log())
        status, screen = self.kvcli("disconnect")
        self.assertEqual(status, 0, screen)
        self.assertIn("Disconnecting...", screen)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], IDLE)

    def test_log_export_by_root_never_writes_through_a_users_links(self):
        self.start()
        self.add_users(["useradd", "-m", "kvuser"])
        victim = self.sb.path(self.host, "/etc/kv-victim")
        with open(victim, "w") as f:
            f.write("root's own\n")
        # The user's export folder holds links to the victim under the archive's names of the next two
        # minutes; the user's snapshot folder holds links under the snapshot files' names.
        plant = ("set -e; mkdir -p /tmp/drop ~/.Veltrane/Koravel/log; now=$(date +%s); "
                 "for i in $(seq -2 120); do "
                 "ln -s /etc/kv-victim /tmp/drop/KoravelLog-$(date -d @$((now + i)) +%Y-%m-%dT%H-%M-%S).tar.gz; done; "
                 "for f in ip-address.txt ip.txt ip-route.txt os.txt; do ln -s /etc/kv-victim ~/.Veltrane/Koravel/log/$f; done")
        self.add_users(self.as_user("kvuser", "env", "HOME=/home/kvuser", "sh", "-c", plant))

        # Root with the user's HOME, as "su -m" leaves it: the archive's name is taken, which is an error.
        r = self.sb.run_in(self.host, [KVCLI, "log", "export", "-p", "/tmp/drop"], input="",
                           env=dict(os.environ, HOME="/home/kvuser"), timeout=120)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"^Failed to export logs: .*KoravelLog-.*: File exists\n$")
        with open(victim) as f:
            self.assertEqual(f.read(), "root's own\n")
        drop = self.sb.path(self.host, "/tmp/drop")
        self.assertEqual([n for n in os.listdir(drop) if not os.path.islink(os.path.join(drop, n))], [])
        # The snapshot files took the links' places.
        for name in ("ip-address.txt", "ip.txt", "ip-route.txt", "os.txt"):
            self.assertTrue(stat.S_ISREG(os.lstat(self.sb.path(self.host, "/home/kvuser/.Veltrane/Koravel/log/"
                                                                 + name)).st_mode), name)

        # Without the snapshot folder, it is made for its owner alone; the archive is for root alone.
        os.makedirs(self.sb.path(self.host, "/tmp/newhome"))
        r = self.sb.run_in(self.host, [KVCLI, "log", "export", "-p", "/tmp/out"], input="",
                           env=dict(os.environ, HOME="/tmp/newhome"), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Log files save to '/tmp/out/' directory.", r.stdout)
        made = os.lstat(self.sb.path(self.host, "/tmp/newhome/.Veltrane/Koravel/log"))
        self.assertEqual((stat.S_ISDIR(made.st_mode), stat.S_IMODE(made.st_mode)), (True, 0o700))
        out = self.sb.path(self.host, "/tmp/out")
        archives = os.listdir(out)
        self.assertEqual(len(archives), 1, archives)
        archive = os.lstat(os.path.join(out, archives[0]))
        self.assertTrue(stat.S_ISREG(archive.st_mode))
        self.assertEqual((stat.S_IMODE(archive.st_mode), archive.st_uid), (0o600, 0))
        listing = subprocess.run(["tar", "tzf", os.path.join(out, archives[0])], capture_output=True, text=True,
                                 check=True).stdout.split()
        for name in ("./krservice.log", "./ip-address.txt", "./ip-route.txt", "./os.txt"):
            self.assertIn(name, listing)

        # An export folder that is not a folder.
        with open(self.sb.path(self.host, "/tmp/plain"), "w") as f:
            f.write("x")
        os.mkfifo(self.sb.path(self.host, "/tmp/fifo"))
        for path in ("/tmp/plain", "/tmp/fifo"):
            r = self.sb.run_in(self.host, [KVCLI, "log", "export", "-p", path], input="", timeout=60)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertTrue(r.stdout.startswith("Failed to export logs: "), r.stdout)
        with open(self.sb.path(self.host, "/tmp/plain")) as f:
            self.assertEqual(f.read(), "x")


@requires_root
class KvcliOutsideTextTest(ApplianceTest):
    """What the appliance names and says reaches the terminal as text, never as a control sequence; and
    its certificate reaches the trust question whatever its dump's size."""

    TRUST = "Do you want to proceed? (T:Trust, V:View Certificate, Q:Quit)"

    def certificate(self, subject):
        """A self-signed certificate with `subject`, in the appliance's host: its --cert and --key."""
        r = self.sb.run_in(self.appl_host, ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "/tmp/appl.key",
                                            "-out", "/tmp/appl.crt", "-days", "2", "-subj", subject], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return ("--cert", "/tmp/appl.crt", "--key", "/tmp/appl.key")

    def test_names_and_messages_are_shown_escaped(self):
        refusal = {"status": "failure", "messageToken": "RVG_AUTHENTICATION_ERROR",
                   "defaultMessage": "Denied\x1b[2A\x1b[2K\rConnected!!!\x1b]0;pwned\x07"}
        self.appliance(login("refuse", authenticate(refusal)),
                       *self.certificate("/CN=evil.example.com\x1b[2K\r" + self.APPLIANCE_ADDR))
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))
        status, screen = self.kvcli("connect", "-p", "pw", answers=[(self.TRUST, "T\n")], timeout=60)
        self.assertEqual(status, 1, screen)
        self.assertIn("Certificate Issue To: evil.example.com\\x1b[2K\\r%s\n" % self.APPLIANCE_ADDR, screen)
        self.assertIn("Error: Denied\\x1b[2A\\x1b[2K\\rConnected!!!\\x1b]0;pwned\\x07\n", screen)
        self.assertIn("Logon canceled\n", screen)
        self.assertNotIn("\x1b", screen)
        # The terminal's own line ends aside, no carriage return reaches it.
        self.assertNotIn("\r", screen)

    def test_a_certificate_with_a_long_dump_still_brings_the_trust_question(self):
        # A subject of 300 units: 39 KB of certificate (52 KB of PEM), whose description with its dump
        # would take about 100 KB, more than a frame carries.
        subject = "/CN=" + self.APPLIANCE_ADDR + "".join(
            "/OU=unit %03d of a very large organisation with long names" % i for i in range(300))
        appliance = self.appliance({"routes": LOGIN + TUNNEL}, *self.certificate(subject))
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))
        status, screen = self.kvcli("connect", "-p", "pw", answers=[(self.TRUST, "T\n")], timeout=60)
        self.assertEqual(status, 0, screen)
        for line in ("Certificate Issue To: %s\n" % self.APPLIANCE_ADDR, self.TRUST, "Authentication succeeded!",
                     "Connected!!!"):
            self.assertIn(line, screen)
        self.assertNotIn("Unhandled status", screen)
        auths = [r for r in appliance.requests() if r["path"] == "/__api__/v1/logon/L1/authenticate"]
        self.assertEqual(len(auths), 1)
        self.assertEqual(self.kvcli("disconnect")[0], 0)


@requires_root
class KvcliReconnectingTest(SslvpnHost, ApplianceTest):
    """A tunnel whose appliance has gone: the service keeps trying to restore it."""

    def test_connect_and_disconnect_while_the_tunnel_is_restored(self):
        appl = self.appliance({"routes": [session_status(CLOSED)] + SESSION_LOGIN + TUNNEL,
                               "tunnel": {"sessionId": SESSION}}, *TUN)
        self.start(binary=KRSERVICE_QUICK_RECONNECT)
        before = self.host_snapshot()
        self.assertEqual(self.login(appl)["state"], 511)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        self.assertEqual(appl.control("tunnel-drop", {}), {"dropped": True})
        self.wait_state(RECONNECTING, timeout=10)

        self.assertEqual(self.kvcli("connect"),
                         (1, "A connection is being restored. Run 'kvcli disconnect' to end it.\n"))
        self.assertEqual(self.kvcli("disconnect"), (0, "Disconnecting...\nDisconnected\n"))
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], IDLE)
        # The stop waits for the reconnect's own take-down of the device: IDLE comes with the host back.
        self.assertEqual(self.host_snapshot(), before)


if __name__ == "__main__":
    unittest.main()
