"""Appliance scenarios for the login dialogue of kvcli: the login routes of the service's own login
tests, with the routes that the client's extra requests need (one-time-password methods, the connect
notice) and the tunnel's routes for the stand-in transports."""

import copy

from fixtures import TUNNEL, routes

LOGON = "/__api__/v1/logon/L1"


def login(name, *first, extra=(), tunnel=True):
    """The routes of login/testdata/<name>.json. Routes in `first` come before them and so answer in
    place of a route of the same method and path; `extra` ones come after; the tunnel's last."""
    merged = list(first) + routes("login/testdata/%s.json" % name) + list(extra)
    if tunnel:
        merged += TUNNEL
    return {"routes": copy.deepcopy(merged)}


def methods(app=0, backupcode=0, email=0, sms=0):
    """The one-time-password methods that the appliance offers."""
    return {"method": "GET", "path": "/__api__/v1/otp/L1/methods",
            "reply": {"body": {"app": app, "backupcode": backupcode, "email": email, "sms": sms}}}


def authenticate(*bodies):
    return {"method": "POST", "path": LOGON + "/authenticate", "replies": [{"body": b} for b in bodies]}


DOMAINS = [{"domainName": "LocalDomain", "domainType": "local"},
           {"domainName": "Partners", "domainType": "radius"},
           {"domainName": "SSO", "domainType": "saml"}]

PASSWORD = login("password")
# Three domains to choose from.
SEVERAL_DOMAINS = login("password", {"method": "GET", "path": "/__api__/v1/config/domains",
                                     "reply": {"body": DOMAINS}})
# A code by e-mail, the only method: the first code is refused, the second taken.
OTP = login("otp", methods(email=1))
# A code by e-mail, or by SMS after a change of method.
OTP_SMS = login("otp_sms")
# An authenticator app to bind first; the login's success carries the backup code.
TOTP = login("totp", methods(app=1))
# A new RSA PIN, then a challenge.
RSA = login("rsa")
# A Duo page; the first status poll is still pending.
DUO = login("duo")
# A SAML login in the browser; two polls before the success.
SAML = login("saml")
# Device registration: accept, then the device check.
PDA = login("pda")
# A connect notice, carried by the logon id's reply, to accept before the password.
NOTICE_TEXT = "Title: House rules\nContent: Be nice to the network\nThanks"
NOTICE = login("password",
               {"method": "GET", "path": "/__api__/v1/logon",
                "reply": {"headers": {"Set-Cookie": "swap=abc; Path=/"},
                          "body": {"logonId": "L1", "connectNotice": NOTICE_TEXT, "noticePolicy": "alwaysShow"}}},
               extra=[{"method": "POST", "path": LOGON + "/connectnotice", "reply": {"body": {"status": "success"}}}])
# The same notice from an appliance that ends the login when the notice is declined.
NOTICE_DECLINED = login("password",
                        NOTICE["routes"][0],
                        {"method": "POST", "path": LOGON + "/connectnotice",
                         "reply": {"body": {"status": "failure", "message": "Connect notice declined"}}})
# A password that must be changed first; the first new password is refused, the second taken, and
# the login started again succeeds.
CHANGE_PASSWORD = login("change_password", authenticate({"status": "needPasswordChange"}, {"status": "success"}))
# The appliance refuses the login.
REFUSE = login("refuse")


def with_scripts(scenario, *paths):
    """The scenario with the appliance's post-connection scripts: local programs with no arguments."""
    s = copy.deepcopy(scenario)
    s["routes"].insert(0, {"method": "GET", "path": "/__api__/v1/client/kvpostconnectionscript",
                           "reply": {"body": [{"type": "local", "dir": "", "path": p, "args": ""} for p in paths]}})
    return s
