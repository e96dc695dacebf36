"""The login dialogue of kvcli end to end: kvcli on a pseudo-terminal, the real KRService (with stand-in
transports, so that CONNECTED needs no network) and the test appliance, each in its test host. Each case
is an appliance scenario, the keys typed at the prompts and the lines the screen must show."""

import base64
import hashlib
import json
import os
import signal
import threading
import time
import unittest

import dialogue_scenarios as sc
from kvsb import (KRSERVICE_TEST_TRANSPORT, KVCLI, Appliance, Sandbox, Service, frame, install_locales,
                  requires_root, run_on_terminal)

SERVICE_ADDR = "198.51.100.1"
APPLIANCE_ADDR = "198.51.100.2"
IDLE, CONNECT_NOTICE, LOGON_SUCCESS, CONNECTING, CONNECTED = 0, 255, 511, 1280, 1282
TRUST_PROMPT = "Do you want to proceed? (T:Trust, V:View Certificate, Q:Quit)"

# A shell line that prints the signals its shell has blocked and ignored, less the C library's two
# internal ones (32, 33), which it keeps ignored in a child that it starts while it handles them.
SIGNALS = ("set -- $(awk '/^Sig(Blk|Ign)/ {print $2}' /proc/$$/status); "
           "echo \"blocked $((0x$1)) ignored $((0x$2 & ~0x180000000))\"")

# Stand-ins for the browsers, first on kvcli's search path: each records the arguments it was given.
BROWSERS = {"xdg-open": "/tmp/opened", "firefox": "/tmp/opened-firefox"}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def in_order(test, screen, lines):
    at = 0
    for line in lines:
        found = screen.find(line, at)
        test.assertNotEqual(found, -1, "missing (in this order): %r\n--- screen ---\n%s" % (line, screen))
        at = found + len(line)


class Dialogue(unittest.TestCase):
    """One sandbox for the class: a service host running KRService and an appliance host."""

    @classmethod
    def setUpClass(cls):
        cls.sb = Sandbox()
        cls.addClassCleanup(cls.sb.close)
        cls.host = cls.sb.host("svc")
        install_locales(cls.sb, cls.host)
        cls.appl_host = cls.sb.host("appl")
        cls.sb.link(cls.host, "eth0", SERVICE_ADDR + "/24", cls.appl_host, "eth0", APPLIANCE_ADDR + "/24")
        cls.appliance = Appliance(cls.sb, cls.appl_host, APPLIANCE_ADDR, {"routes": []})
        cls.addClassCleanup(cls.appliance.stop)
        cls.start_service()
        bin_dir = cls.sb.path(cls.host, "/tmp/bin")
        os.makedirs(bin_dir, exist_ok=True)
        for name, record in BROWSERS.items():
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s\n" % record)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        cls.env = dict(os.environ, PATH="/tmp/bin:" + os.environ.get("PATH", "/usr/bin:/bin"))
        cls.serial = 0

    service_env = None

    @classmethod
    def start_service(cls):
        cls.service = Service(cls.sb, cls.host, env=cls.service_env, binary=KRSERVICE_TEST_TRANSPORT)
        cls.addClassCleanup(cls.service.kill)
        cls.service.wait_ready()

    # The service through the frame tool.
    def call(self, code, body):
        r = frame(self.sb, self.host, code, body if isinstance(body, str) else json.dumps(body))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout.splitlines()[1])

    def state(self):
        return self.call(46, {})["state"]

    def settle(self):
        """Back to IDLE: a tunnel is stopped, a pending login cancelled."""
        deadline = time.time() + 20
        while time.time() < deadline:
            s = self.state()
            if s == IDLE:
                return
            if s == LOGON_SUCCESS:
                self.call(44, {})
            elif s == CONNECT_NOTICE:
                self.call(12, {"action": "decline"})
            else:
                self.call(48 if s >= CONNECTING else 16, {})
            time.sleep(0.2)
        self.fail("the service does not come back to IDLE (state %d)" % s)

    def load(self, scenario):
        """Starts the appliance's scenario over; returns the number of requests recorded before it."""
        self.assertEqual(self.appliance.control("scenario", scenario), {})
        return len(self.appliance.requests())

    def rotate_certificate(self):
        """A certificate the service has never trusted, so that the trust dialogue runs."""
        self.assertIn("thumbprint", self.appliance.control("rotate-cert"))

    def add_profile(self, **members):
        """A new stored profile, the default one, with a name of its own."""
        type(self).serial += 1
        profile = {"name": "office%d" % self.serial, "server": APPLIANCE_ADDR, "default": "true", **members}
        self.assertEqual(self.call(2, {"profile": profile})["status"], 0)
        return profile["name"]

    def stored(self, name):
        return [p for p in self.call(0, {})["content"]["profiles"] if p["name"] == name][0]

    def kvcli(self, *args, answers=(), timeout=40):
        return run_on_terminal(self.sb, self.host, [KVCLI, *args], answers, timeout, env=self.env)

    def file(self, path, wait=0):
        deadline = time.time() + wait
        while True:
            try:
                return self.sb.read(self.host, path).decode()
            except FileNotFoundError:
                if time.time() >= deadline:
                    return ""
                time.sleep(0.1)

    def remove(self, *paths):
        for p in paths:
            try:
                os.unlink(self.sb.path(self.host, p))
            except FileNotFoundError:
                pass

    def write_scripts(self, scripts):
        """Writes each (name, body) as an executable shell script /tmp/NAME in the host."""
        for name, text in scripts:
            path = self.sb.path(self.host, "/tmp/" + name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + text)
            os.chmod(path, 0o755)

def row(name, scenario, answers=(), expect=(), absent=(), args=("--always-trust",), profile=None, check=None,
        setting=None):
    return dict(name=name, scenario=scenario, answers=answers, expect=expect, absent=absent, args=args,
                profile={"domain": "LocalDomain", "username": "u"} if profile is None else profile,
                check=check, setting=setting)


def sent(path, *texts):
    """A check: the appliance saw requests to `path`, one per text, whose bodies hold the texts in order."""
    def check(test, screen, requests):
        bodies = [r["body"] for r in requests if r["path"] == path]
        test.assertEqual(len(bodies), len(texts), bodies)
        for body, text in zip(bodies, texts):
            test.assertIn(text, body)
    return check


def all_of(*checks):
    def check(test, screen, requests):
        for c in checks:
            c(test, screen, requests)
    return check


def opened(record, address):
    def check(test, screen, requests):
        test.assertEqual(test.file(record, wait=5), address + "\n")
    return check


def nothing_opened(test, screen, requests):
    for record in BROWSERS.values():
        test.assertEqual(test.file(record), "")


def qr_printed(test, screen, requests):
    """Between the heading and the binding's lines: a square of half blocks, with its quiet zone."""
    block = screen.split("------ App Bind Information -----\n", 1)[1].split("Algorithm  :", 1)[0]
    lines = block.splitlines()
    test.assertGreaterEqual(len(lines), 15, block)
    test.assertEqual({len(l) for l in lines}, {len(lines[0])}, block)
    test.assertLessEqual(set("".join(lines)), set(" \u2580\u2584\u2588"), block)
    test.assertIn("\u2588", block)
    test.assertEqual(lines[0].strip(), "", "the quiet zone")
    test.assertEqual(len(lines), (len(lines[0]) + 1) // 2, "two module rows to a line")


def notice_remembered(test, screen, requests):
    test.assertEqual(test.stored(test.profile_name)["connectNoticeMD5"],
                     hashlib.md5(sc.NOTICE_TEXT.encode()).hexdigest())
    test.assertIn(sc.LOGON + "/connectnotice", [r["path"] for r in requests])


CONNECTED_LINES = ("Authentication succeeded!", "Connecting...", "Koravel has been connected.",
                   "Server          : " + APPLIANCE_ADDR, "Connected!!!")
OTP_QUESTION = "Do you want to proceed? (I:Input Passcode, Q:Quit)"
CHOICE_QUESTION = "Do you want to proceed? (C:Change Method, I:Input Passcode, Q:Quit)"
SMS_MENU = "\nSelect OTP Method ([A]App  [S]Short Message  [Q]Quit): "
BIND_QUESTION = "Do you want to proceed? (I:Input Passcode, R:Refresh QR code, Q:Quit)"
NOTICE_QUESTION = "Do you want to proceed?  (A:Accept, D:Decline)"
CHANGE_QUESTION = "You must change your password before logging in. Change now? (Y:Yes, N: No)"

LOGINS = [
    row("password from the flag", sc.PASSWORD, args=("-p", "pw-Flag1", "--always-trust"),
        expect=("Authenticating...",) + CONNECTED_LINES, absent=("Input password", "(T:Trust"),
        check=sent(sc.LOGON + "/authenticate", "pw-Flag1")),
    row("password asked without echo", sc.PASSWORD,
        answers=[("Input password of u@LocalDomain: ", "pw-Typed2\n")],
        expect=("Authenticating...", "Input password of u@LocalDomain: ") + CONNECTED_LINES, absent=("pw-Typed2",),
        check=sent(sc.LOGON + "/authenticate", "pw-Typed2")),
    row("domain chosen from the table", sc.SEVERAL_DOMAINS, profile={"username": "u"},
        answers=[("Please select a domain(id) to login: ", "two\n"),
                 ("Please select a domain(id) to login: ", "4\n"),
                 ("Please select a domain(id) to login: ", "2\n"),
                 ("Input password of u@Partners: ", "pw-Radius3\n")],
        expect=("| INDEX | NAME        | TYPE   |", "| 1     | LocalDomain | local  |",
                "| 2     | Partners    | radius |", "| 3     | SSO         | saml   |",
                "Invalid input: two, the domain id must be a number.") + CONNECTED_LINES,
        absent=("Invalid input: 4", "pw-Radius3"),
        check=sent(sc.LOGON + "/authenticate", "Partners")),
    row("one-time password refused then taken", sc.OTP, args=("-p", "pw", "--always-trust"),
        answers=[(OTP_QUESTION, "c\n"), (OTP_QUESTION, "i\n"), ("Input the passcode: ", "otp-Wrong11\n"),
                 (OTP_QUESTION, "I\n"), ("Input the passcode: ", "otp-Right22\n")],
        expect=("Enter the code", OTP_QUESTION, "Wrong code", OTP_QUESTION) + CONNECTED_LINES,
        check=sent("/__api__/v1/otp/L1", "otp-Wrong11", "otp-Right22")),
    row("one-time password method changed to SMS", sc.OTP_SMS, args=("-p", "pw", "--always-trust"),
        answers=[(CHOICE_QUESTION, "c\n"), (SMS_MENU, "e\n"), (SMS_MENU, "s\n"),
                 (CHOICE_QUESTION, "i\n"), ("Input the passcode: ", "otp-Right22\n")],
        expect=("Enter the code", CHOICE_QUESTION, SMS_MENU, SMS_MENU, "Code sent", CHOICE_QUESTION)
        + CONNECTED_LINES,
        absent=("[E]Email",),
        check=all_of(sent("/__api__/v1/otp/L1/method", "sms"), sent("/__api__/v1/otp/L1", "otp-Right22"))),
    row("authenticator app bound with a QR code and a backup code", sc.TOTP, args=("-p", "pw", "--always-trust"),
        answers=[(BIND_QUESTION, "r\n"), (BIND_QUESTION, "i\n"), ("Input the passcode: ", "otp-Right22\n")],
        expect=("------ App Bind Information -----", "Algorithm  : SHA1", "Period     : 30", "Key        : KEYSECRETX",
                "---------------------------------", BIND_QUESTION, "------ App Bind Information -----",
                "Key        : KEYSECRETX", "Authentication succeeded!", "Your emergency scratch code is 'SCRATCH-5555'",
                "Connecting...", "Connected!!!"),
        absent=("Issuer",),
        check=all_of(qr_printed, sent("/__api__/v1/totp/L1/bind", "", ""),
                     sent("/__api__/v1/otp/L1", "otp-Right22"))),
    row("RSA new PIN and challenge read without echo", sc.RSA, args=("-p", "pw", "--always-trust"),
        answers=[("New PIN: ", "pin-New33\n"), ("Confirm New PIN: ", "pin-Other9\n"),
                 ("New PIN is different with confirm PIN.", ""),
                 ("New PIN: ", "pin-New33\n"), ("Confirm New PIN: ", "pin-New33\n"),
                 ("Please input PIN: ", "pin-Next44\n")],
        expect=("Enter a new PIN", "New PIN is different with confirm PIN.", "Answer the challenge",
                "Please input PIN: ") + CONNECTED_LINES,
        absent=("pin-New33", "pin-Other9", "pin-Next44"),
        check=sent(sc.LOGON + "/tfa", "pin-New33", "pin-Next44")),
    row("Duo approved while polling", sc.DUO, args=("-p", "pw", "--always-trust"), expect=CONNECTED_LINES,
        check=all_of(sent(sc.LOGON + "/status", "", ""),
                     lambda t, s, r: t.assertRegex(t.file("/tmp/opened", wait=5),
                                                   r"^https://%s/__api__/v1/logon/L1/duoveltrane\?serverreply=\S+\n$"
                                                   % APPLIANCE_ADDR))),
    row("SAML in the default browser", sc.SAML, profile={"domain": "SSO"}, expect=CONNECTED_LINES,
        absent=("Input password", "Input Username"), check=opened("/tmp/opened", "https://idp/sso")),
    row("SAML in the browser of the settings", sc.SAML, profile={"domain": "SSO"}, setting="firefox",
        expect=CONNECTED_LINES, check=opened("/tmp/opened-firefox", "--new-window https://idp/sso")),
    row("a SAML address that is not a web address is not opened",
        sc.login("saml", sc.authenticate({"status": "needSAML", "location": b64("file:///etc/passwd")})),
        profile={"domain": "SSO"}, expect=("Error: unable to open default system browser", "Logon canceled"),
        absent=("Connected",), check=nothing_opened),
    row("nor in the browser of the settings",
        sc.login("saml", sc.authenticate({"status": "needSAML", "location": b64("javascript:alert(1)")})),
        profile={"domain": "SSO"}, setting="firefox",
        expect=("Error: unable to open browser 'Firefox'", "Logon canceled"), absent=("Connected",),
        check=nothing_opened),
    row("device registration accepted", sc.PDA, args=("-p", "pw", "--always-trust"),
        answers=[(NOTICE_QUESTION, "x\n"), (NOTICE_QUESTION, "a\n")],
        expect=("Register this device?", NOTICE_QUESTION, NOTICE_QUESTION) + CONNECTED_LINES,
        absent=("Invalid input",),
        check=all_of(sent("/__api__/v1/device/L1/confirm", "accept"), sent("/__api__/v1/device/L1", ""))),
    row("connect notice accepted and remembered", sc.NOTICE, args=("-p", "pw", "--always-trust"),
        answers=[(NOTICE_QUESTION, "maybe\n"), ("Invalid input: 'maybe'", "A\n")],
        expect=("House rules\nBe nice to the network\nThanks\n", NOTICE_QUESTION) + CONNECTED_LINES,
        absent=("Connect Notice: ",), check=notice_remembered),
    row("password change, then the login again", sc.CHANGE_PASSWORD, args=("-p", "old-Secret2", "--always-trust"),
        answers=[(CHANGE_QUESTION, "maybe\n"), (CHANGE_QUESTION, "y\n"),
                 ("Old Password: ", "old-Secret2\n"), ("New Password: ", "new-Secret3\n"),
                 ("Confirm New Password: ", "new-Secret4\n"),
                 (CHANGE_QUESTION, "y\n"), ("Old Password: ", "old-Secret2\n"),
                 ("New Password: ", "new-Secret3\n"), ("Confirm New Password: ", "new-Secret3\n"),
                 # The appliance refuses the first new password.
                 (CHANGE_QUESTION, "Y\n"), ("Old Password: ", "old-Secret2\n"),
                 ("New Password: ", "new-Secret5\n"), ("Confirm New Password: ", "new-Secret5\n"),
                 ("Input password of u@LocalDomain: ", "new-Secret5\n")],
        expect=("New password is different with confirm password.", "Same password",
                "Input password of u@LocalDomain: ") + CONNECTED_LINES,
        absent=("old-Secret2", "new-Secret3", "new-Secret4", "new-Secret5"),
        check=all_of(sent("/__api__/v1/password", "new-Secret3", "new-Secret5"),
                     sent(sc.LOGON + "/authenticate", "old-Secret2", "new-Secret5"))),
    row("appliance refusal", sc.login("refuse", sc.authenticate(
        {"status": "failure", "messageToken": "RVG_AUTHENTICATION_ERROR", "defaultMessage": "Denied {0} from {1}",
         "messageValues": "u,the lab"})), args=("-p", "pw", "--always-trust"),
        expect=("Authenticating...", "Error: Denied u from the lab\n", "Logon canceled\n"),
        absent=("Connecting...", "Unhandled")),
    row("appliance refusal asking for a remediation", sc.login("refuse", sc.authenticate(
        {"status": "failure", "messageToken": "RVG_AUTHENTICATION_ERROR_GEO_BOT_REMEDIATION_REQUIRED",
         "defaultMessage": "Denied {0}", "messageValues": "u"})), args=("-p", "pw", "--always-trust"),
        expect=("Denied u Please contact administrator. View log for more information.\n", "Logon canceled\n"),
        absent=("Connecting...", "Error")),
]


@requires_root
class LoginDialogueTest(Dialogue):
    def test_logins(self):
        for case in LOGINS:
            with self.subTest(case["name"]):
                self.run_case(case)

    def run_case(self, case):
        self.settle()
        self.remove(*BROWSERS.values())
        if case["setting"]:
            self.assertEqual(self.call(62, {"useBrowser": case["setting"]})["status"], 0)
            self.addCleanup(self.call, 62, {"useBrowser": "default"})
        before = self.load(case["scenario"])
        self.profile_name = self.add_profile(**case["profile"])
        status, screen = self.kvcli("connect", *case["args"], answers=case["answers"])
        try:
            # Only a connected tunnel is a success; a refused or cancelled login ends with status 1.
            self.assertEqual(status, 0 if "Connected!!!" in case["expect"] else 1, screen)
            in_order(self, screen, case["expect"])
            for text in case["absent"]:
                self.assertNotIn(text, screen)
            if case["check"]:
                case["check"](self, screen, self.appliance.requests()[before:])
        finally:
            if case["setting"]:
                self.call(62, {"useBrowser": "default"})
            self.settle()

    def test_prompts_end_at_end_of_input(self):
        # No input, no login: the login is cancelled as Ctrl-C cancels it, and nothing is sent in place of
        # the answer that was not given.
        for name, scenario, profile, args, answers in (
                ("password", sc.PASSWORD, {"domain": "LocalDomain", "username": "u"}, (),
                 [("Input password of u@LocalDomain: ", "\x04")]),
                ("domain", sc.SEVERAL_DOMAINS, {"username": "u"}, ("-p", "pw"),
                 [("Please select a domain(id) to login: ", "\x04")]),
                ("one-time password question", sc.OTP, {"domain": "LocalDomain", "username": "u"}, ("-p", "pw"),
                 [(OTP_QUESTION, "\x04")]),
                ("passcode", sc.OTP, {"domain": "LocalDomain", "username": "u"}, ("-p", "pw"),
                 [(OTP_QUESTION, "i\n"), ("Input the passcode: ", "\x04")]),
                ("RSA new PIN", sc.RSA, {"domain": "LocalDomain", "username": "u"}, ("-p", "pw"),
                 [("New PIN: ", "\x04")]),
                ("connect notice", sc.NOTICE_DECLINED, {"domain": "LocalDomain", "username": "u"}, ("-p", "pw"),
                 [(NOTICE_QUESTION, "\x04")])):
            with self.subTest(name):
                self.settle()
                before = self.load(scenario)
                self.add_profile(**profile)
                status, screen = self.kvcli("connect", *args, "--always-trust", answers=answers, timeout=20)
                self.assertEqual(status, 1, screen)
                self.assertTrue(screen.endswith("Error: EOF\nLogon canceled\n"), screen)
                self.assertEqual(self.state(), IDLE)
                requests = self.appliance.requests()[before:]
                self.assertNotIn("/__api__/v1/otp/L1", [r["path"] for r in requests])
                if name == "password":
                    self.assertNotIn(sc.LOGON + "/authenticate", [r["path"] for r in requests])

    def test_connect_from_an_empty_input_sends_no_password(self):
        # A connect from cron or a service unit, with nothing on its standard input.
        self.settle()
        before = self.load(sc.PASSWORD)
        name = self.add_profile(domain="LocalDomain", username="u")
        r = self.sb.run_in(self.host, ["sh", "-c", "exec %s connect %s </dev/null" % (KVCLI, name)], env=self.env,
                           timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "Authenticating...\nInput password of u@LocalDomain: \nError: EOF\nLogon canceled\n")
        self.assertNotIn(sc.LOGON + "/authenticate", [x["path"] for x in self.appliance.requests()[before:]])
        self.assertEqual(self.state(), IDLE)

    def test_ctrl_c_at_prompts(self):
        for name, scenario, prompt, expect, state in (
                ("one-time password question", sc.OTP, OTP_QUESTION, ("Logon canceled\n",), IDLE),
                ("RSA new PIN", sc.RSA, "New PIN: ", ("Logon canceled\n",), IDLE),
                # The service does not reset a login that waits for the notice's answer: it is declined.
                ("connect notice", sc.NOTICE_DECLINED, NOTICE_QUESTION, ("Logon canceled\n",), IDLE)):
            with self.subTest(name):
                self.settle()
                self.load(scenario)
                self.add_profile(domain="LocalDomain", username="u")
                status, screen = self.kvcli("connect", "-p", "pw", "--always-trust", answers=[(prompt, "\x03")],
                                            timeout=20)
                self.assertEqual(status, 130, screen)
                in_order(self, screen, (prompt, "\nGot kill signal.\n") + expect)
                self.assertNotIn(prompt, screen.split("Got kill signal.")[1])
                self.assertEqual(self.state(), state)

    def test_disconnect_with_saml_logout(self):
        self.settle()
        self.remove(*BROWSERS.values())
        self.load(sc.login("password", {"method": "POST", "path": "/__api__/v1/logon/logout",
                                        "reply": {"body": {"status": "needSendSLO",
                                                           "location": b64("https://idp/slo")}}}))
        name = self.add_profile(domain="LocalDomain", username="u")
        profile = {"name": name, "server": APPLIANCE_ADDR, "domain": "LocalDomain", "username": "u", "password": "pw",
                   "trustCert": self.appliance.thumbprint()}
        self.assertEqual(self.call(8, {"profile": profile})["state"], LOGON_SUCCESS)
        self.call(44, {})
        deadline = time.time() + 10
        while self.state() != CONNECTED and time.time() < deadline:
            time.sleep(0.05)
        status, screen = self.kvcli("disconnect")
        self.assertEqual(status, 0, screen)
        self.assertEqual(screen, "Disconnecting...\nDisconnected\n")
        self.assertEqual(self.file("/tmp/opened", wait=5), "https://idp/slo\n")
        self.assertEqual(self.state(), IDLE)

    def test_connect_notice_taken_up_without_a_profile(self):
        self.settle()
        before = self.load(sc.NOTICE)
        name = self.add_profile(domain="LocalDomain", username="u")
        profile = {"name": name, "server": APPLIANCE_ADDR, "domain": "LocalDomain", "username": "u", "password": "pw",
                   "trustCert": self.appliance.thumbprint()}
        self.assertEqual(self.call(8, {"profile": profile})["state"], CONNECT_NOTICE)
        # Another run takes the notice up from the service's state: it knows no profile to keep the
        # notice's digest in, and sends the answer alone, so the login goes on.
        status, screen = self.kvcli("connect", answers=[(NOTICE_QUESTION, "a\n")])
        self.assertEqual(status, 0, screen)
        in_order(self, screen, ("House rules\nBe nice to the network\n", NOTICE_QUESTION, "Connected!!!"))
        self.assertNotIn("Error: ", screen)
        self.assertNotIn("Authenticating...", screen)
        self.assertIn(sc.LOGON + "/connectnotice", [r["path"] for r in self.appliance.requests()[before:]])
        self.assertNotIn("connectNoticeMD5", self.stored(name))
        self.settle()

    def test_interrupt_while_the_service_is_stopped(self):
        self.settle()
        self.load(sc.PASSWORD)
        self.add_profile(domain="LocalDomain", username="u")
        pid = self.service.pid()
        stopped = {}

        def stop_service_and_interrupt():
            os.kill(pid, signal.SIGSTOP)
            stopped["at"] = time.time()
            return "\x03"

        try:
            status, screen = self.kvcli("connect", "--always-trust",
                                        answers=[("Input password of u@LocalDomain: ", stop_service_and_interrupt)],
                                        timeout=20)
            took = time.time() - stopped["at"]
        finally:
            # nsenter, the service's parent, stops itself when its child stops: both go on.
            os.kill(self.service.proc.pid, signal.SIGCONT)
            os.kill(pid, signal.SIGCONT)
        # The run ends although the service never answers the interrupt's requests.
        self.assertEqual(status, 130, screen)
        self.assertIn("\nGot kill signal.\n", screen)
        self.assertLess(took, 4, screen)
        self.settle()

    def test_runs_without_a_terminal(self):
        self.settle()
        self.load(sc.PASSWORD)
        self.add_profile(domain="LocalDomain", username="u")
        # A secret asked on a pipe reads one line.
        r = self.sb.run_in(self.host, [KVCLI, "connect", "--always-trust"], input="pw-Piped7\n", env=self.env,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("Failed to set terminal", r.stdout)
        in_order(self, r.stdout, ("Authenticating...", "Input password of u@LocalDomain: ") + CONNECTED_LINES)
        self.assertNotIn("pw-Piped7", r.stdout)
        self.assertIn("pw-Piped7", json.dumps([x for x in self.appliance.requests()
                                                if x["path"] == sc.LOGON + "/authenticate"][-1]))
        self.settle()

    def test_scripts_that_leave_background_jobs(self):
        # kvcli waits for each script, not for a background job that it leaves behind holding its
        # output; each script starts with no signal blocked or ignored.
        self.settle()
        self.remove("/tmp/post-late", "/tmp/post-signals")
        self.write_scripts((("post-bg.sh", "(sleep 20; echo late > /tmp/post-late) &\n"
                                           + SIGNALS + " > /tmp/post-signals\n"),
                            ("post-bg-fail.sh", "sleep 20 &\necho 'no luck' >&2\nexit 2\n")))
        self.load(sc.with_scripts(sc.PASSWORD, "/tmp/post-bg.sh", "/tmp/post-bg-fail.sh"))
        self.add_profile(domain="LocalDomain", username="u")
        status, screen = self.kvcli("connect", "-p", "pw", "--always-trust")
        self.assertEqual(status, 0, screen)
        in_order(self, screen, ("Executing post-connection scripts...",
                                "[Error] Failed to execute script [/tmp/post-bg-fail.sh ]: no luck\n",
                                "Execution of post-connection scripts is done.\n", "Connected!!!"))
        self.assertEqual(self.file("/tmp/post-late"), "", "kvcli waited for the background job")
        self.assertEqual(self.file("/tmp/post-signals"), "blocked 0 ignored 0\n")
        self.settle()

    def test_script_error_output_reaches_the_terminal_escaped(self):
        # What a failing script writes is shown escaped, its line breaks kept: it cannot clear the
        # screen, set the terminal's title or move back over a line.
        self.settle()
        self.write_scripts((("post-esc.sh", "printf '\\033[2J\\033]0;pwned\\007Connected!!!\\n"
                                            "\\033[1Anext\\rline\\n' >&2\nexit 1\n"),))
        self.load(sc.with_scripts(sc.PASSWORD, "/tmp/post-esc.sh"))
        self.add_profile(domain="LocalDomain", username="u")
        status, screen = self.kvcli("connect", "-p", "pw", "--always-trust")
        self.assertEqual(status, 0, screen)
        in_order(self, screen, ("Executing post-connection scripts...",
                                "[Error] Failed to execute script [/tmp/post-esc.sh ]: "
                                "\\x1b[2J\\x1b]0;pwned\\x07Connected!!!\n\\x1b[1Anext\\rline\n"
                                "Execution of post-connection scripts is done.\n", "Connected!!!"))
        for raw in ("\x1b", "\x07"):
            self.assertNotIn(raw, screen)
        self.settle()

    def test_another_client_resets_the_login_at_a_prompt(self):
        self.settle()
        self.load(sc.PASSWORD)
        self.add_profile(domain="LocalDomain", username="u")

        def reset_then_answer():
            self.assertEqual(self.call(16, {})["state"], IDLE)
            return "pw\n"

        status, screen = self.kvcli("connect", "--always-trust",
                                    answers=[("Input password of u@LocalDomain: ", reset_then_answer)], timeout=20)
        self.assertEqual(status, 1, screen)
        self.assertTrue(screen.endswith("Input password of u@LocalDomain: \nLogon canceled\n"), screen)
        self.settle()

    def test_disconnect_ends_the_own_login_at_a_prompt(self):
        # The login's own user runs `kvcli disconnect` while its `kvcli connect` waits at a prompt, on a
        # terminal and without one: the login ends at once and nothing is asked.
        for name, scenario, args, prompt in (
                ("password", sc.PASSWORD, (), "Input password of u@LocalDomain: "),
                ("connect notice", sc.NOTICE, ("-p", "pw"), NOTICE_QUESTION),
                ("one-time password question", sc.OTP, ("-p", "pw"), OTP_QUESTION)):
            for terminal in (True, False):
                with self.subTest(name, terminal=terminal):
                    self.settle()
                    self.load(scenario)
                    self.add_profile(domain="LocalDomain", username="u")
                    ended = []

                    def disconnect():
                        if terminal:
                            ended.append(self.kvcli("disconnect", timeout=15))
                        else:
                            r = self.sb.run_in(self.host, ["sh", "-c", "exec %s disconnect </dev/null" % KVCLI],
                                               env=self.env, timeout=15)
                            ended.append((r.returncode, r.stdout))
                        ended.append(self.state())
                        return "\x03"

                    self.kvcli("connect", *args, "--always-trust", answers=[(prompt, disconnect)], timeout=30)
                    self.assertEqual(ended, [(0, "Disconnecting...\nLogon canceled\n"), IDLE])

    def test_zz_service_gone_during_a_prompt(self):
        # Last in the class: the service is started again afterwards.
        self.settle()
        self.load(sc.PASSWORD)
        self.add_profile(domain="LocalDomain", username="u")

        def kill_service():
            self.service.kill()
            return "pw\n"

        try:
            status, screen = self.kvcli("connect", "--always-trust",
                                        answers=[("Input password of u@LocalDomain: ", kill_service)], timeout=20)
        finally:
            if self.service.proc.poll() is not None:
                type(self).start_service()
        self.assertEqual(status, 1, "a printed error, not a signal:\n" + screen)
        self.assertRegex(screen, r"Input password of u@LocalDomain: \nError: \S.*\n$")


@requires_root
class ConnectingTest(Dialogue):
    """Transports that take three seconds to connect. The service answers one request at a time, so a slow
    appliance reply would hold the state queries back with it: the window is the transport's."""

    service_env = {"KV_TEST_TRANSPORT_DELAY_MS": "3000"}

    def connect_until_connecting(self):
        """Starts `kvcli connect` in a thread and waits (15 s at most) until the service is CONNECTING;
        the thread's (status, screen) lands in result["run"] once it is joined."""
        result = {}
        connect = threading.Thread(target=lambda: result.update(run=self.kvcli("connect", "-p", "pw", "--always-trust")))
        connect.start()
        deadline = time.time() + 15
        while self.state() != CONNECTING and time.time() < deadline:
            time.sleep(0.05)
        return connect, result

    def test_connecting_connected_scripts_once_and_disconnect(self):
        self.settle()
        self.remove("/tmp/post-ran")
        self.write_scripts((("post-ok.sh", "echo ran >> /tmp/post-ran\n"),
                            ("post-fail.sh", "echo 'no luck' >&2\nexit 3\n")))
        self.load(sc.with_scripts(sc.PASSWORD, "/tmp/post-ok.sh", "/tmp/post-fail.sh"))
        self.add_profile(domain="LocalDomain", username="u")

        # The stand-in transport takes its time to connect: status meanwhile.
        connect, result = self.connect_until_connecting()
        self.assertEqual(self.kvcli("status"), (0, "StateConnecting\n"))
        connect.join()
        status, screen = result["run"]
        self.assertEqual(status, 0, screen)
        in_order(self, screen, ("Authenticating...",) + CONNECTED_LINES[:2] + (
            "Executing post-connection scripts...", "[Error] Failed to execute script [/tmp/post-fail.sh ]: no luck\n",
            "Execution of post-connection scripts is done.\n", "Koravel has been connected.", "Connected!!!"))
        self.assertEqual(self.file("/tmp/post-ran"), "ran\n")

        status, screen = self.kvcli("status")
        self.assertEqual(status, 0)
        in_order(self, screen, ("Koravel has been connected.\n\n", "Server          : " + APPLIANCE_ADDR + "\n",
                                "Protocol        : ", "IPv4 Address    : 203.0.113.10\n",
                                "DNS             : ", "Sent            : ", "Connected       : "))
        self.assertNotIn("Connected!!!", screen)
        status, screen = self.kvcli("status", "--format")
        self.assertEqual(status, 0)
        self.assertTrue(screen.startswith('{\n\t"server": "%s",\n\t"proto": ' % APPLIANCE_ADDR), screen)
        connection = json.loads(screen)
        self.assertEqual((connection["server"], connection["ipv4"]), (APPLIANCE_ADDR, "203.0.113.10"))

        # The scripts ran once: a later dialogue in CONNECTED only reports the connection.
        status, screen = self.kvcli("connect")
        self.assertEqual(status, 0, screen)
        in_order(self, screen, ("Koravel has been connected.", "Connected!!!"))
        self.assertNotIn("Executing", screen)
        self.assertEqual(self.file("/tmp/post-ran"), "ran\n")

        status, screen = self.kvcli("disconnect")
        self.assertEqual(status, 0, screen)
        in_order(self, screen, ("Disconnecting...\n", "Disconnected\n"))
        self.assertEqual(self.state(), IDLE)
        self.assertEqual(self.kvcli("disconnect"), (0, "No active connection exists.\n"))
        self.assertEqual(self.kvcli("status"), (0, "Koravel is disconnected.\n"))

    def test_another_client_stops_the_tunnel_while_connecting(self):
        self.settle()
        self.load(sc.PASSWORD)
        self.add_profile(domain="LocalDomain", username="u")
        connect, result = self.connect_until_connecting()
        # The other client follows its stop down to IDLE, as its own dialogue does.
        self.call(48, {})
        self.assertEqual(self.state(), IDLE)
        connect.join()
        status, screen = result["run"]
        self.assertEqual(status, 1, screen)
        self.assertTrue(screen.endswith("Connecting...\nDisconnected\n"), screen)
        self.assertNotIn("Connected!!!", screen)


@requires_root
class TrustDialogueTest(Dialogue):
    """A service that has never trusted the appliance's certificate: the trust question."""

    def test_trust_question(self):
        for name, answers, expect, absent in (
                ("quit", [(TRUST_PROMPT, "q\n")], ("Logon canceled\n",), ("Connected",)),
                ("end of input", [(TRUST_PROMPT, "\x04")], ("Error: EOF\n",), ("Connected", "Logon canceled")),
                ("always trust", None, CONNECTED_LINES, ("Server certificate issue", TRUST_PROMPT)),
                ("view, then trust", [(TRUST_PROMPT, "v\n"), ("SHA1:   ", ""), (TRUST_PROMPT, "maybe\n"),
                                      (TRUST_PROMPT, "T\n")],
                 ("Certificate:\n    Data:\n", "Subject: CN=" + APPLIANCE_ADDR, "Public Key Algorithm: ECDSA",
                  "SHA256: ", "SHA1:   ", TRUST_PROMPT, TRUST_PROMPT) + CONNECTED_LINES, ()),
        ):
            with self.subTest(name):
                self.settle()
                self.load(sc.PASSWORD)
                self.add_profile(domain="LocalDomain", username="u")
                if answers is None:
                    # Trusted without a question; the next case meets a new certificate.
                    status, screen = self.kvcli("connect", "-p", "pw", "--always-trust")
                    self.assertEqual(status, 0, screen)
                    in_order(self, screen, ("Authenticating...\n",) + expect)
                    for text in absent:
                        self.assertNotIn(text, screen)
                    self.settle()
                    self.rotate_certificate()
                    continue
                status, screen = self.kvcli("connect", "-p", "pw", answers=answers)
                self.assertEqual(status, 0 if "Connected!!!" in expect else 1, screen)
                in_order(self, screen, ("Authenticating...\n",
                                        "Server certificate issue: the certificate is self signed and the same "
                                        "certificate cannot be found in the list of trusted certificates\n",
                                        "Certificate Issue To: " + APPLIANCE_ADDR + "\n",
                                        "Certificate Issue By: " + APPLIANCE_ADDR + "\n", "Certificate valid from ",
                                        TRUST_PROMPT) + expect)
                for text in absent:
                    self.assertNotIn(text, screen)
        self.settle()


if __name__ == "__main__":
    unittest.main()
