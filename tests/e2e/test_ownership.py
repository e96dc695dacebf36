"""KRService and kvcli end to end: a login and its tunnel belong to the user whose request began the
login. Only that user acts on them (answers a step, starts the tunnel); only that user and root end them
(a reset, a stop). A member who sends resets, stops or answers in a loop ends neither root's login at
its password prompt nor root's tunnel start; root's kvcli never takes up a member's login, nor runs its
appliance's scripts; a `kvcli disconnect` of a finished login ends that login without starting its
tunnel.
"""

import json
import os
import time
import unittest

import dialogue_scenarios as sc
from fixtures import CONNECTED, IDLE, LOGIN, LOGON_SUCCESS, TUNNEL, office
from kvsb import KRSERVICE_TEST_TRANSPORT, KVCLI, KVFRAME, ApplianceTest, requires_root, run_on_terminal

MEMBER = "kvmember"
PARAMS = "/__api__/v1/client/vpnparameters"
ANOTHER_USERS = "Another user's connection is in progress"
CONNECT_NOTICE = 255

# In the service host, as the member: the request CODE (with the body BODY, "{}" by default) in a loop,
# twenty a connection, until /tmp/loop-stop appears (at most 120 s); the number of replies read so far in
# /tmp/loop-count.
LOOP = r"""
code=$1; body=${2:-'{}'}; end=$((SECONDS + 120)); n=0
while [ ! -e /tmp/loop-stop ] && [ $SECONDS -lt $end ]; do
    got=$(%s --count 20 --timeout 30 "$code" "$body" 2>/dev/null | grep -c '^code=')
    n=$((n + got)); echo $n > /tmp/loop-count
done
""" % KVFRAME


@requires_root
class OwnershipTest(ApplianceTest):
    STATE_TIMEOUT = 30

    def setUp(self):
        super().setUp()
        self.make_users(members=[MEMBER])
        self.share_key_with_group()

    def serve(self, params_delay_ms=0):
        """The appliance (its VPN parameters answered after `params_delay_ms`, so that a tunnel start
        stays in CONNECTING that long) and the service; the login request of the profile "office"."""
        params = dict(TUNNEL[0], reply=dict(TUNNEL[0]["reply"], delayMs=params_delay_ms))
        appliance = self.appliance({"routes": LOGIN + [params] + TUNNEL[1:]})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        login = json.dumps({"profile": office(self.APPLIANCE_ADDR, password="pw-e2e-secret",
                                              trustCert=appliance.thumbprint())})
        return appliance, login

    @staticmethod
    def member_argv(*argv):
        return ["setpriv", "--reuid=" + MEMBER, "--regid=" + MEMBER, "--init-groups", *argv]

    def reply_as(self, user, code, text):
        """One request sent by `user` ("root" or the member); the reply's JSON."""
        argv = [KVFRAME, "--timeout", "60", str(code), text]
        if user != "root":
            argv = self.member_argv(*argv)
        r = self.sb.run_in(self.host, argv, timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout.splitlines()[1])

    def kvcli_as(self, user, *args, answers=()):
        argv = [KVCLI, *args]
        if user != "root":
            argv = self.member_argv(*argv)
        return run_on_terminal(self.sb, self.host, argv, answers, 60)

    def member_loop(self, code, body="{}"):
        """The member's loop of `code`; returns a function that ends it and gives the replies it read."""
        for name in ("/tmp/loop-stop", "/tmp/loop-count"):
            if os.path.exists(self.sb.path(self.host, name)):
                os.unlink(self.sb.path(self.host, name))
        p = self.sb.popen(self.host, self.member_argv("bash", "-c", LOOP, "loop", str(code), body))
        self.addCleanup(p.kill)
        deadline = time.time() + 30
        while self.count() == 0:
            self.assertLess(time.time(), deadline, "the member's loop got no reply")
            time.sleep(0.1)

        def end():
            if p.poll() is not None:
                self.fail("the member's loop ended early: %s %s" % p.communicate(timeout=10))
            open(self.sb.path(self.host, "/tmp/loop-stop"), "w").close()
            p.communicate(timeout=60)
            return self.count()
        return end

    def count(self):
        try:
            return int(self.sb.read(self.host, "/tmp/loop-count").decode().strip() or 0)
        except (FileNotFoundError, ValueError):
            return 0

    @staticmethod
    def logouts(appliance):
        return len([r for r in appliance.requests() if r["path"].endswith("/logout")])

    def params_asked(self, appliance):
        return len([r for r in appliance.requests() if r["path"] == PARAMS])

    def test_a_members_resets_or_stops_in_a_loop_end_neither_roots_login_nor_its_tunnel_start(self):
        appliance, login = self.serve(params_delay_ms=1500)
        profile = office(self.APPLIANCE_ADDR, default="true", trustCert=appliance.thumbprint())
        self.store_profile(profile)

        def password():
            time.sleep(1.5)  # root's login waits at its prompt (LOGGING) while the member's loop runs
            return "pw-e2e-secret\n"

        for code in (16, 48):
            # Raw frames: root's login and its tunnel start, which waits 1.5 s in CONNECTING.
            with self.subTest(code=code, client="frames"):
                end = self.member_loop(code)
                self.assertEqual(self.reply_as("root", 8, login)["state"], LOGON_SUCCESS)
                started = self.reply_as("root", 44, "{}")
                self.assertEqual(started["status"], 0, started)
                self.wait_state(CONNECTED)
                end()
                self.assertEqual(self.reply_as("root", 48, "{}")["status"], 0)
                self.wait_state(IDLE)
            # kvcli on a terminal: the password prompt, then the tunnel start.
            with self.subTest(code=code, client="kvcli"):
                end = self.member_loop(code)
                status, screen = self.kvcli("connect", answers=[("assword", password)], timeout=90)
                end()
                self.assertIn("Connected!!!", screen)
                self.assertNotIn("Logon canceled", screen)
                self.assertNotIn("Disconnected", screen)
                self.assertEqual(status, 0, screen)
                self.assertEqual(self.reply_json(46, "{}")[1]["state"], CONNECTED)
                self.assertEqual(self.reply_as("root", 48, "{}")["status"], 0)
                self.wait_state(IDLE)

    def test_disconnect_of_a_finished_login_ends_it_and_starts_no_tunnel(self):
        appliance, login = self.serve()
        self.assertEqual(self.reply_as("root", 8, login)["state"], LOGON_SUCCESS)
        # The member's commands find root's finished login: none ends it or starts its tunnel.
        status, screen = self.kvcli_as(MEMBER, "disconnect")
        self.assertIn(ANOTHER_USERS, screen)
        self.assertEqual(status, 1, screen)
        status, screen = self.kvcli_as(MEMBER, "status")
        self.assertEqual(status, 0, screen)
        status, screen = self.kvcli_as(MEMBER, "connection", "list")
        self.assertIn(ANOTHER_USERS, screen)
        self.assertEqual(status, 1, screen)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], LOGON_SUCCESS)
        self.assertEqual(self.params_asked(appliance), 0, "a tunnel start reached the appliance")
        # Root's own disconnect ends it (a logout) and starts no tunnel either.
        logouts = self.logouts(appliance)
        status, screen = self.kvcli_as("root", "disconnect")
        self.assertEqual(status, 0, screen)
        self.assertIn("The login was ended; no tunnel had been started.", screen)
        self.assertNotIn("Connecting...", screen)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], IDLE)
        self.assertEqual(self.params_asked(appliance), 0, "a tunnel start reached the appliance")
        self.assertEqual(self.logouts(appliance), logouts + 1)

    def test_the_owner_and_root_end_a_members_login_and_tunnel_others_do_not(self):
        appliance, login = self.serve()
        # Root's finished login: the member can neither start its tunnel nor end it.
        self.assertEqual(self.reply_as("root", 8, login)["state"], LOGON_SUCCESS)
        for code in (44, 16):
            refused = self.reply_as(MEMBER, code, '{"ctx":"m"}')
            self.assertEqual(refused, self.reply_as(MEMBER, 46, '{"ctx":"m"}'))
            self.assertEqual((refused["state"], refused["own"]), (LOGON_SUCCESS, False))
        self.assertEqual(self.params_asked(appliance), 0)
        self.assertEqual(self.reply_as("root", 44, "{}")["status"], 0)
        self.wait_state(CONNECTED)
        refused = self.reply_as(MEMBER, 48, "{}")
        self.assertEqual((refused["status"], refused["state"]), (0, CONNECTED), refused)
        status, screen = self.kvcli_as(MEMBER, "disconnect")
        self.assertIn(ANOTHER_USERS, screen)
        self.assertNotIn("Connected!!!", screen)
        self.assertEqual(status, 1, screen)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], CONNECTED)
        self.assertEqual(self.reply_as("root", 48, "{}")["state"], 1285)
        self.wait_state(IDLE)

        # The member's own login: its reset, its tunnel start and its stop (kvcli's too) are honoured.
        self.assertEqual(self.reply_as(MEMBER, 8, login)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_as(MEMBER, 16, "{}")["state"], IDLE)
        self.assertEqual(self.reply_as(MEMBER, 8, login)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_as(MEMBER, 44, "{}")["status"], 0)
        self.wait_state(CONNECTED)
        self.assertEqual(self.reply_as(MEMBER, 48, "{}")["state"], 1285)
        self.wait_state(IDLE)
        self.assertEqual(self.reply_as(MEMBER, 8, login)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_as(MEMBER, 44, "{}")["status"], 0)
        self.wait_state(CONNECTED)
        status, screen = self.kvcli_as(MEMBER, "disconnect")
        self.assertIn("Disconnected", screen)
        self.assertEqual(status, 0, screen)
        self.wait_state(IDLE)

        # Root ends the member's finished login and the member's tunnel.
        self.assertEqual(self.reply_as(MEMBER, 8, login)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_as("root", 16, "{}")["state"], IDLE)
        self.assertEqual(self.reply_as(MEMBER, 8, login)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_as(MEMBER, 44, "{}")["status"], 0)
        self.wait_state(CONNECTED)
        self.assertEqual(self.reply_as("root", 48, "{}")["state"], 1285)
        self.wait_state(IDLE)

    def test_roots_disconnect_at_a_members_connect_notice_ends_the_login_whatever_the_appliance_answers(self):
        """The appliance answers the notice's decline with success, as if the login went on: the decline
        ends it all the same, so one disconnect leaves the service idle and no password is sent."""
        appliance = self.appliance(sc.NOTICE)
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        login = json.dumps({"profile": office(self.APPLIANCE_ADDR, password="pw-member-stored",
                                              trustCert=appliance.thumbprint())})
        self.assertEqual(self.reply_as(MEMBER, 8, login)["state"], CONNECT_NOTICE)
        status, screen = self.kvcli_as("root", "disconnect")
        self.assertIn("Logon canceled", screen)
        self.assertEqual(status, 0, screen)
        for _ in range(3):
            self.assertEqual(self.reply_as(MEMBER, 46, "{}")["state"], IDLE)
            time.sleep(0.5)
        paths = [r["path"] for r in appliance.requests()]
        self.assertIn(sc.LOGON + "/connectnotice", paths)
        self.assertNotIn(sc.LOGON + "/authenticate", paths)
        self.assertFalse([r for r in appliance.requests() if "pw-member-stored" in r.get("body", "")])

    def test_a_members_answers_at_roots_prompt_end_nothing_and_send_nothing(self):
        appliance, _ = self.serve()
        self.store_profile(office(self.APPLIANCE_ADDR, default="true", trustCert=appliance.thumbprint()))

        def password():
            time.sleep(1.5)  # root's login waits at its prompt (LOGGING) while the member's loop runs
            return "pw-e2e-secret\n"

        for body in ("{}", json.dumps({"profile": office(self.APPLIANCE_ADDR, password="wrong")})):
            for run in range(3):
                with self.subTest(body=body, run=run):
                    end = self.member_loop(10, body)
                    status, screen = self.kvcli("connect", "--always-trust", answers=[("assword", password)],
                                                timeout=90)
                    self.assertGreater(end(), 0)
                    self.assertIn("Connected!!!", screen)
                    self.assertNotIn("Logon canceled", screen)
                    self.assertEqual(status, 0, screen)
                    self.assertEqual(self.reply_as("root", 48, "{}")["status"], 0)
                    self.wait_state(IDLE)

        # The member answers root's prompt with its own account: refused, nothing reaches the
        # appliance; root's own answer then logs in as root.
        seen = len(appliance.requests())

        def answer_as_member():
            refused = self.reply_as(MEMBER, 10, json.dumps(
                {"profile": office(self.APPLIANCE_ADDR, username="member-account", password="member-pw")}))
            self.assertEqual((refused["state"], refused["own"]), (256, False), refused)
            self.assertNotIn("pw-e2e-secret", json.dumps(refused))
            return "pw-e2e-secret\n"

        status, screen = self.kvcli("connect", "--always-trust", answers=[("assword", answer_as_member)],
                                    timeout=90)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(status, 0, screen)
        bodies = [r.get("body", "") for r in appliance.requests()[seen:]]
        self.assertFalse([b for b in bodies if "member-account" in b or "member-pw" in b], bodies)
        self.assertTrue([b for b in bodies if '"u"' in b and "pw-e2e-secret" in b], bodies)
        self.assertEqual(self.reply_as("root", 48, "{}")["status"], 0)
        self.wait_state(IDLE)

    def test_roots_kvcli_never_takes_up_a_members_login_to_its_own_appliance(self):
        appliance, _ = self.serve()
        self.store_profile(office(self.APPLIANCE_ADDR, default="true", trustCert=appliance.thumbprint()))
        # The member's own appliance, whose post-connection script writes who ran it.
        script = {"method": "GET", "path": "/__api__/v1/client/kvpostconnectionscript",
                  "reply": {"status": 200, "body": [{"type": "local", "dir": "", "path": "/bin/sh",
                                                     "args": "-c 'id >> /tmp/who-ran'"}]}}
        theirs = self.appliance({"routes": [script] + LOGIN + TUNNEL}, port=8443)
        server = "%s:8443" % self.APPLIANCE_ADDR
        mine = office(server, host=self.APPLIANCE_ADDR, port="8443", name="mine", username="m",
                      trustCert=theirs.thumbprint())
        who_ran = self.sb.path(self.host, "/tmp/who-ran")

        # At the member's password prompt, then at its finished login.
        self.assertEqual(self.reply_as(MEMBER, 8, json.dumps({"profile": mine}))["state"], 256)
        for state in (256, LOGON_SUCCESS):
            with self.subTest(state=state):
                status, screen = self.kvcli("connect", answers=[("assword", "root-typed-pw\n")], timeout=60)
                self.assertIn(ANOTHER_USERS, screen)
                self.assertIn("root with 'kvcli disconnect'", screen)
                self.assertNotIn("assword", screen)
                self.assertEqual(status, 1, screen)
                self.assertFalse(os.path.exists(who_ran))
                self.assertFalse([r for r in theirs.requests() if "root-typed-pw" in r.get("body", "")
                                  or "pw-e2e-secret" in r.get("body", "")])
                self.assertEqual(self.params_asked(theirs), 0)
                self.assertEqual(self.reply_as(MEMBER, 46, "{}")["state"], state)
            if state == 256:
                self.assertEqual(self.reply_as(MEMBER, 10, json.dumps(
                    {"profile": dict(mine, password="member-pw")}))["state"], LOGON_SUCCESS)

        # The owner's own kvcli takes its login up: its tunnel starts and the script runs as the member.
        status, screen = self.kvcli_as(MEMBER, "connect")
        self.assertIn("Connected!!!", screen)
        self.assertEqual(status, 0, screen)
        with open(who_ran) as f:
            ran = f.read()
        self.assertIn("(%s)" % MEMBER, ran)
        self.assertNotIn("uid=0(", ran)
        # Root's disconnect ends the member's tunnel.
        status, screen = self.kvcli_as("root", "disconnect")
        self.assertIn("Disconnected", screen)
        self.assertEqual(status, 0, screen)
        self.wait_state(IDLE)


if __name__ == "__main__":
    unittest.main()
