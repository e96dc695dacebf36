"""kvcli against an appliance without the JSON API, end to end: the logon-id page is not found, so the
service logs in through the CGI pages, whose meaning lies in reply headers. Each case of the table is a
scenario of those pages (matched on the form fields the client sends), the keys typed at kvcli's prompts
and the lines the screen must show. Then the certificate demanded during the login's handshake, and the
tunnel's relogin after a session that is gone."""

import copy
import json
import os
import unittest
from urllib.parse import parse_qsl

from fixtures import (CLOSED, CONNECTED, P12_DIR, P12_PASSWORD, RECONNECTING, SESSION, SOFTHSM, TOKENS_DIR, TUN,
                      make_p12, make_tokens, office, thumbprint)
from kvsb import KRSERVICE_QUICK_RECONNECT, KRSERVICE_TEST_TRANSPORT, ApplianceTest, requires_root
from test_dialogue import (CHANGE_QUESTION, CONNECTED_LINES, OTP_QUESTION, Dialogue, in_order)
from test_sslvpn import SslvpnHost

PW = "pw&=+\u00fc cgi"
SWAP = {"Set-Cookie": "swap=%s; path=/" % SESSION}
LOGIN = "/cgi-bin/userLogin"
LAUNCHER = ("<html><script>\nfunction krLauncherInit()\n{\n  Route = 203.0.113.0/255.255.255.0;\n"
            "  dns1 = 203.0.113.53;\n}\n</script></html>")

# What every CGI appliance answers: no JSON API, the domains on the login page, the tunnel's pages and
# the logout.
BASE = [
    {"method": "GET", "path": "/__api__/v1/config/domains", "reply": {"status": 404, "bodyText": "not found"}},
    {"method": "GET", "path": "/sslvpnLogin.html",
     "reply": {"headers": {"Content-Type": "text/html"},
               "bodyText": "<form><select name='domain'><option value=\"LocalDomain\">Local</option></select></form>"}},
    {"method": "GET", "path": "/__api__/v1/logon", "reply": {"status": 404, "bodyText": "not found"}},
    {"method": "GET", "path": "/cgi-bin/tunneltype", "reply": {"body": {"preferVPN": "SSLVPN", "allowedVPN": []}}},
    {"method": "GET", "path": "/cgi-bin/sslvpnclient",
     "reply": {"headers": {"Content-Type": "text/html"}, "bodyText": LAUNCHER}},
    {"method": "POST", "path": "/cgi-bin/userLogout", "reply": {"bodyText": "ok"}},
]


def password_form(password=PW):
    return {"login": "true", "clientSupportPDA": "true", "username": "u", "password": password,
            "domain": "LocalDomain"}


def post(path, form, headers):
    route = {"method": "POST", "path": path, "reply": {"headers": headers}}
    if form is not None:
        route["form"] = form
    return route


def tfa_form(state, **fields):
    return dict(clientSupportPDA="true", username="u", domain="LocalDomain", state=state, **fields)


def scenario(*routes):
    """The routes first, then a refusal of any other login form, then the common pages."""
    refusal = post(LOGIN, None, {"Set-Cookie": "error=1", "X-KR-message": "Wrong user name or password"})
    return {"routes": copy.deepcopy(list(routes) + [refusal] + BASE), "tunnel": {"sessionId": SESSION}}


def otp_login(message):
    return post(LOGIN, password_form(), dict(SWAP, **{"X-KR-tf": "1", "X-KR-message": message}))


OTP_ROUTES = [post("/cgi-bin/otpLogin", {"login": "true", "password": "otp-Right22"}, SWAP),
              post("/cgi-bin/otpLogin", None, {"X-KR-tfresult": "1", "X-KR-message": "Wrong code"})]


def row(name, routes, answers=(), expect=CONNECTED_LINES, absent=(), sent=()):
    """`sent`: (path, field, value) of forms the appliance must have received, in order."""
    return dict(name=name, scenario=scenario(*routes), answers=answers, expect=expect, absent=absent, sent=sent)


CASES = [
    row("password only", [post(LOGIN, password_form(), SWAP)], expect=("Authenticating...",) + CONNECTED_LINES,
        absent=(PW,), sent=[(LOGIN, "password", PW)]),
    row("wrong password", [post(LOGIN, password_form("other"), SWAP)],
        expect=("Error: Wrong user name or password", "Logon canceled"), absent=("Connecting...",)),
    row("e-mail one-time password wrong then right", [otp_login("Enter the code sent by e-mail")] + OTP_ROUTES,
        answers=[(OTP_QUESTION, "i\n"), ("Input the passcode: ", "otp-Wrong11\n"),
                 (OTP_QUESTION, "i\n"), ("Input the passcode: ", "otp-Right22\n")],
        expect=("Enter the code sent by e-mail", OTP_QUESTION, "Wrong code", OTP_QUESTION) + CONNECTED_LINES,
        sent=[("/cgi-bin/otpLogin", "password", "otp-Wrong11"), ("/cgi-bin/otpLogin", "password", "otp-Right22")]),
    row("authenticator app code", [otp_login("Enter the code of your App")] + OTP_ROUTES,
        answers=[(OTP_QUESTION, "i\n"), ("Input the passcode: ", "otp-Right22\n")],
        expect=("Enter the code of your App", OTP_QUESTION) + CONNECTED_LINES,
        sent=[("/cgi-bin/otpLogin", "password", "otp-Right22")]),
    row("RSA new PIN then the next code",
        [post(LOGIN, password_form(), {"X-KR-tf": "2", "X-KR-message": "Enter a new PIN", "X-KR-Rsastate": "RS1"}),
         post(LOGIN, tfa_form("RSANEWPIN", reply="pin-New33", rereply="pin-New33", pstate="RS1"),
              {"X-KR-tf": "4", "X-KR-message": "Enter the next code", "X-KR-Rsastate": "RS2"}),
         post(LOGIN, tfa_form("RSANEWPIN", nextcode="pin-Next44", pstate="RS2"), SWAP)],
        answers=[("New PIN: ", "pin-New33\n"), ("Confirm New PIN: ", "pin-New33\n"),
                 ("Please input PIN: ", "pin-Next44\n")],
        expect=("Enter a new PIN", "Enter the next code", "Please input PIN: ") + CONNECTED_LINES,
        absent=("pin-New33", "pin-Next44"),
        sent=[(LOGIN, "reply", "pin-New33"), (LOGIN, "nextcode", "pin-Next44")]),
    row("RSA system PIN",
        [post(LOGIN, password_form(), {"X-KR-tf": "3", "X-KR-message": "Enter the system PIN", "X-KR-Rsastate": "SP1"}),
         post(LOGIN, tfa_form("RSANEWPIN", sysreply="pin-Sys66", pstate="SP1"), SWAP)],
        answers=[("Enter the system PIN", "pin-Sys66\n")], absent=("pin-Sys66",),
        sent=[(LOGIN, "sysreply", "pin-Sys66")]),
    row("RADIUS challenge",
        [post(LOGIN, password_form(), {"X-KR-tf": "5", "X-KR-message": "Answer the challenge", "X-KR-Rsastate": "C1"}),
         post(LOGIN, tfa_form("RADIUSCHALLENGE", radiusReply="chal-55", pstate="C1"), SWAP)],
        answers=[("Please input PIN: ", "chal-55\n")],
        expect=("Answer the challenge", "Please input PIN: ") + CONNECTED_LINES, absent=("chal-55",),
        sent=[(LOGIN, "radiusReply", "chal-55")]),
    row("expired password changed at the prompt",
        [post(LOGIN, password_form(), dict(SWAP, **{"X-KR-pwdexpdays": "-1", "X-KR-maychangepwd": "1"})),
         post(LOGIN, password_form("new&Secret5"), SWAP),
         post("/cgi-bin/loginChangePass", {"fromQDV": "1", "oldPass": PW, "newPass1": "new&Secret5",
                                           "newPass2": "new&Secret5", "domain": "LocalDomain", "username": "u"},
              {"X-PWD-change": "0"}),
         post("/cgi-bin/loginChangePass", None, {"X-PWD-change": "1"})],
        answers=[(CHANGE_QUESTION, "y\n"), ("Old Password: ", PW + "\n"), ("New Password: ", "new&Secret5\n"),
                 ("Confirm New Password: ", "new&Secret5\n"), ("Input password of u@LocalDomain: ", "new&Secret5\n")],
        expect=(CHANGE_QUESTION, "Input password of u@LocalDomain: ") + CONNECTED_LINES, absent=("new&Secret5",),
        sent=[(LOGIN, "password", PW), ("/cgi-bin/loginChangePass", "newPass1", "new&Secret5"),
              (LOGIN, "password", "new&Secret5")]),
]


def form_of(record):
    return dict(parse_qsl(record["body"], keep_blank_values=True))


@requires_root
class CgiDialogueTest(Dialogue):
    def test_logins(self):
        for case in CASES:
            with self.subTest(case["name"]):
                self.run_case(case)

    def run_case(self, case):
        self.settle()
        before = self.load(case["scenario"])
        self.add_profile(domain="LocalDomain", username="u")
        status, screen = self.kvcli("connect", "-p", PW, "--always-trust", answers=case["answers"], timeout=60)
        try:
            connected = "Connected!!!" in case["expect"]
            self.assertEqual(status, 0 if connected else 1, screen + self.service.log()[-4000:])
            in_order(self, screen, case["expect"])
            for text in case["absent"]:
                self.assertNotIn(text, screen)
            requests = self.appliance.requests()[before:]
            got = [(r["path"], k, v) for r in requests if r["method"] == "POST" and r["path"] != "/cgi-bin/userLogout"
                   for k, v in form_of(r).items() if (r["path"], k, v) in case["sent"]]
            self.assertEqual(got, list(case["sent"]))
            if connected:
                status, screen = self.kvcli("disconnect")
                self.assertEqual((status, screen), (0, "Disconnecting...\nDisconnected\n"))
                logouts = [r for r in self.appliance.requests()[before:] if r["path"] == "/cgi-bin/userLogout"]
                self.assertEqual([(r["method"], r["cookies"].get("swap")) for r in logouts], [("POST", SESSION)])
        finally:
            self.settle()
        self.assertNotIn(PW, self.service.log())


@requires_root
class CgiCertificateTest(ApplianceTest):
    KVCLI_TIMEOUT = 60

    def test_certificate_demanded_during_the_login_leads_to_the_choice(self):
        make_p12(self, self.host)
        with open(self.sb.path(self.appl_host, "/tmp/client-ca.crt"), "wb") as f:
            f.write(self.sb.read(self.host, P12_DIR + "/ca.crt"))
        demand = {"method": "POST", "path": LOGIN, "requireClientCert": True, "reply": {"headers": SWAP}}
        appliance = self.appliance({"routes": [demand] + BASE}, "--client-ca", "/tmp/client-ca.crt")
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        for name in ("rsa-client", "ec-plain"):
            self.assertEqual(self.kvcli("cert", "add", "/tmp/p12/%s.p12" % name, "-p", P12_PASSWORD),
                             (0, "Append a new certificate\n"))
        client = thumbprint(self.sb, self.host, P12_DIR + "/ec-plain.crt")
        self.store_profile(office(self.APPLIANCE_ADDR, name="utm", default="true"))
        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"), ("assword", PW + "\n"),
                                                        ("Please select a client cert id (-1 to quit): ", "2\n")])
        self.assertEqual(status, 0, screen + self.services[0].log()[-4000:])
        self.assertRegex(screen, r"\| 1 +\| rsa-client +\| Test Root CA +\|")
        self.assertRegex(screen, r"\| 2 +\| ec-plain +\| Test Root CA +\|")
        self.assertIn("Connected!!!", screen)
        logins = [r for r in appliance.requests() if r["path"] == LOGIN]
        # The password login refused the demand, learning the authorities presented nothing, and the
        # certificate login presented the one picked, with the login record as JSON.
        self.assertEqual([r["clientCert"]["thumbprint"] for r in logins if r["clientCert"]], [client])
        last = logins[-1]
        self.assertEqual(json.loads(last["body"]), {"userName": "u", "password": PW, "domainName": "LocalDomain",
                                                    "clientSupportPDA": "true"})
        self.assertEqual(self.kvcli("disconnect")[0], 0)

    @unittest.skipUnless(os.path.exists(SOFTHSM), "softhsm2 is not installed")
    def test_card_certificate_asks_the_pin_again_after_a_wrong_one(self):
        pin = "card-pin-7315"
        demand = {"method": "POST", "path": LOGIN, "requireClientCert": True, "reply": {"headers": SWAP}}
        appliance = self.appliance({"routes": [demand] + BASE})
        env = make_tokens(self, self.host, pin)
        client = thumbprint(self.sb, self.host, TOKENS_DIR + "/pair.crt")
        self.start(env=env, binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, name="card", default="true", clientCert=client))
        status, screen = self.kvcli("connect", answers=[("Do you want to proceed?", "T\n"), ("assword", PW + "\n"),
                                                        ("Your smart card PIN: ", "wrong-pin\n"),
                                                        ("Your smart card PIN: ", pin + "\n")], timeout=90)
        self.assertEqual(status, 0, screen + self.services[0].log()[-4000:])
        self.assertIn("The PIN is incorrect, please try again.", screen)
        self.assertIn("Connected!!!", screen)
        presented = [r["clientCert"] for r in appliance.requests() if r["path"] == LOGIN]
        self.assertIsNone(presented[0], "the password login refuses the demand")
        self.assertEqual(presented[-1]["thumbprint"], client)
        self.assertNotIn(pin, self.services[0].log())
        self.assertEqual(self.kvcli("disconnect")[0], 0)


@requires_root
class CgiReloginTest(SslvpnHost, ApplianceTest):
    STATE_TIMEOUT = 40

    def test_a_session_that_is_gone_logs_in_again_through_the_cgi_pages(self):
        status = {"method": "GET", "path": "/cgi-bin/sessionStatus", "query": "forReconnect=1",
                  "replies": [CLOSED, CLOSED, CLOSED, CLOSED, {"body": {"status": "notfound"}},
                              {"body": {"status": "active"}}]}
        appl = self.appliance(scenario(status, post(LOGIN, password_form(), SWAP)), *TUN)
        self.service = self.start(binary=KRSERVICE_QUICK_RECONNECT)
        self.assertEqual(self.login(appl, name="utm", password=PW)["state"], 511)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        self.assert_ping()
        logins = len([r for r in appl.requests() if r["path"] == LOGIN])
        self.assertEqual(appl.control("tunnel-drop", {}), {"dropped": True})
        self.wait_state(RECONNECTING, timeout=10)
        self.wait_state(CONNECTED)
        self.assert_ping()
        again = [r for r in appl.requests() if r["path"] == LOGIN][logins:]
        self.assertEqual([form_of(r)["password"] for r in again], [PW], "one new login by the form")
        self.assertFalse([r for r in appl.requests() if r["path"].startswith("/__api__/v1/logon/")])
        self.assertIn("Relogin successfully, try to reconnect tunnel", self.service.log())
        self.assertEqual(len([r for r in appl.requests() if r["method"] == "CONNECT"]), 2)
        self.reply_json(48, "{}")


if __name__ == "__main__":
    unittest.main()
