"""Login in the CGI dialect, end to end: an appliance without the JSON API (its logon-id page is not
found) and KRService in two hosts, driven by signed frames."""

import json
import unittest

from kvsb import ApplianceTest, requires_root

PASSWORD = "pw&=+\u00fc e2e"

CGI_ONLY = {
    "routes": [
        {"method": "GET", "path": "/__api__/v1/config/domains", "reply": {"status": 404, "bodyText": "not found"}},
        {"method": "GET", "path": "/sslvpnLogin.html",
         "reply": {"headers": {"Content-Type": "text/html"},
                   "bodyText": "<form><select name='domain'><option value=\"LocalDomain\">Local</option></select></form>"}},
        {"method": "GET", "path": "/__api__/v1/logon", "reply": {"status": 404, "bodyText": "not found"}},
        {"method": "POST", "path": "/cgi-bin/userLogin",
         "form": {"login": "true", "clientSupportPDA": "true", "username": "u", "password": PASSWORD,
                  "domain": "LocalDomain"},
         "reply": {"headers": {"Set-Cookie": "swap=S1; path=/"}}},
        {"method": "POST", "path": "/cgi-bin/userLogin",
         "reply": {"headers": {"Set-Cookie": "error=1", "X-KR-message": "Wrong user name or password"}}},
        {"method": "POST", "path": "/cgi-bin/userLogout", "reply": {"bodyText": "ok"}},
    ]
}


@requires_root
class CgiLoginTest(ApplianceTest):
    def profile(self, **extra):
        p = {"name": "utm", "server": self.APPLIANCE_ADDR, "domain": "LocalDomain", "domainType": "local",
             "username": "u", "password": PASSWORD}
        p.update(extra)
        return json.dumps({"profile": p})

    def test_password_login(self):
        appliance = self.appliance(CGI_ONLY)
        service = self.start()
        code, done = self.reply_json(8, self.profile(trustCert=appliance.thumbprint()))
        self.assertEqual((done["status"], done["state"]), (0, 511), done)
        logins = [r for r in appliance.requests() if r["path"] == "/cgi-bin/userLogin"]
        self.assertEqual(len(logins), 1, logins)
        service.stop()
        self.assertNotIn(PASSWORD, service.log())

    def test_wrong_password_is_refused(self):
        appliance = self.appliance(CGI_ONLY)
        self.start()
        code, refused = self.reply_json(8, self.profile(password="pw", trustCert=appliance.thumbprint()))
        self.assertEqual(refused["state"], 1281, refused)


if __name__ == "__main__":
    unittest.main()
