"""Endpoint control end to end: the FILE and DIRECTORY rules of a login read the host as the login's user
could. A member of "koravel" whose appliance names a root-only file (in /root, in a 0700 folder of
root's) and a root-only folder gets the submission it gets when they are missing, while a rule on a file
of its own matches; root's login to the same appliance sees the root-only ones."""

import hashlib
import json
import os
import re

from fixtures import LOGIN, TUNNEL, office
from kvsb import KRSERVICE_TEST_TRANSPORT, KVCLI, KVFRAME, ApplianceTest, requires_root, run_on_terminal
from test_epc import LOGON, sdk_archive

MEMBER = "kvmember"
CLOSED = "/srv/kvepc"                 # root's, 0700
SECRET = CLOSED + "/key"              # root's, 0600, in the closed folder
INNER = CLOSED + "/inner"             # a folder in the closed folder
IN_ROOT = "/root/kvepc-file"          # root's, 0600, in /root (0700)
OWN = "/tmp/kvepc-own"                # the member's own, 0600
CONTENT = b"hello\n"
MD5 = hashlib.md5(CONTENT).hexdigest()


def rules():
    """One allow profile: each root-only path with its missing twin, and the member's own file."""
    empty = ",,,,,,"
    return ";".join([
        "Literal=FILE,1,%s%s" % (SECRET, empty),
        "Literal=FILE,2,%s%s" % (CLOSED + "/none", empty),
        "Literal=FILE,3,%s,=,%d,,,," % (SECRET, len(CONTENT)),
        "Literal=FILE,4,%s,=,%d,,,," % (CLOSED + "/none", len(CONTENT)),
        "Literal=FILE,5,%s,,,,,,,%s" % (SECRET, MD5),
        "Literal=FILE,6,%s,,,,,,,%s" % (CLOSED + "/none", MD5),
        "Literal=FILE,7,%s%s" % (CLOSED + "/k*", empty),
        "Literal=FILE,8,%s%s" % (CLOSED + "/n*", empty),
        "Literal=FILE,9,%s%s" % (IN_ROOT, empty),
        "Literal=FILE,10,%s%s" % ("/root/kvepc-none", empty),
        "Literal=DIRECTORY,11,%s" % INNER,
        "Literal=DIRECTORY,12,%s" % (CLOSED + "/noinner"),
        "Literal=FILE,13,%s,,,,,,,%s" % (OWN, MD5),
    ])


def scenario():
    """The password login answering "needEpc", its endpoint routes and the tunnel's."""
    login = [r for r in LOGIN if r["path"] != LOGON + "/authenticate"]
    setting = {"recurringMode": 0, "recurringPeriod": 0, "logDetailMessage": 0, "showCustomMessage": 0}
    epc = [
        {"method": "POST", "path": LOGON + "/authenticate", "reply": {"body": {"status": "needEpc"}}},
        {"method": "GET", "path": "/__api__/v1/epc/L1/setting", "reply": {"body": setting}},
        {"method": "GET", "path": "/__api__/v1/epc/L1/version", "reply": {"body": {"opswatVersion": "4.3.10"}}},
        {"method": "GET", "path": "/__api__/v1/epc/L1/profile",
         "reply": {"body": {"sslvpnnacAllow": "{A:[%s]}" % rules(), "sslvpnnacDeny": ""}}},
        {"method": "GET", "path": "/OPSWAT-Linux64.tgz", "reply": {"bodyBase64": sdk_archive("4.3.10")}},
        {"method": "POST", "path": "/__api__/v1/epc/L1", "reply": {"body": {"status": "success"}}},
    ]
    return {"routes": login + epc + TUNNEL}


def failed_ids(submission):
    """The ids of the rules that a submission lists as failed."""
    listed = submission.get("epcAllowProfiles", "")
    return sorted(int(m) for m in re.findall(r"Literal=[A-Z]+,(\d+),", listed))


@requires_root
class EndpointAccessTest(ApplianceTest):
    def as_user(self, user, argv):
        if user == "root":
            return argv
        return ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", *argv]

    def run_in(self, *argv):
        r = self.sb.run_in(self.host, list(argv))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def connect_as(self, user, trust=True):
        """`user`'s own profile "office" stored as its default, `kvcli connect` (the appliance's
        certificate trusted at its question when `trust`) and `kvcli disconnect` of `user`; the
        submission of that login."""
        profile = office(self.APPLIANCE_ADDR, default="true")
        r = self.sb.run_in(self.host, self.as_user(user, [KVFRAME, "--timeout", "60", "2",
                                                           json.dumps({"profile": profile})]), timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        before = len(self.submitted())
        status, screen = run_on_terminal(self.sb, self.host, self.as_user(user, [KVCLI, "connect"]),
                                         ([("Do you want to proceed?", "T\n")] if trust else [])
                                         + [("assword", "pw\n")], 60)
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(run_on_terminal(self.sb, self.host, self.as_user(user, [KVCLI, "disconnect"]), (), 60)[0],
                         0)
        got = self.submitted()[before:]
        self.assertEqual(len(got), 1, got)
        return got[0]

    def submitted(self):
        return [json.loads(r["body"]) for r in self.appl.requests()
                if r["method"] == "POST" and r["path"] == "/__api__/v1/epc/L1"]

    def write(self, path, owner=0, mode=0o600):
        with open(self.sb.path(self.host, path), "wb") as f:
            f.write(CONTENT)
        os.chown(self.sb.path(self.host, path), owner, owner)
        os.chmod(self.sb.path(self.host, path), mode)

    def test_a_members_rules_see_the_host_as_the_member_and_roots_as_root(self):
        member = self.make_users(members=[MEMBER])[MEMBER]
        os.makedirs(self.sb.path(self.host, INNER))
        os.chmod(self.sb.path(self.host, CLOSED), 0o700)
        os.chmod(self.sb.path(self.host, "/root"), 0o700)
        self.write(SECRET)
        self.write(IN_ROOT)
        self.write(OWN, owner=member)
        self.appl = self.appliance(scenario())
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.share_key_with_group()
        self.run_in("chmod", "0755", "/srv")

        # Root's login installs the SDK and sees what is root's; only the missing twins fail.
        roots = self.connect_as("root")
        self.assertEqual(failed_ids(roots), [2, 4, 6, 8, 10, 12], roots)
        # The member's: every root-only path fails exactly as its missing twin, its own file matches.
        members = self.connect_as(MEMBER)
        self.assertEqual(failed_ids(members), list(range(1, 13)), members)
        # With the root-only ones gone, the member's submission is the same, byte for byte.
        for path in (SECRET, IN_ROOT):
            os.unlink(self.sb.path(self.host, path))
        os.rmdir(self.sb.path(self.host, INNER))
        self.assertEqual(self.connect_as(MEMBER, trust=False), members)
        log = self.services[0].log()
        self.assertNotIn("Permission denied", log)
        self.assertNotIn("cannot be read as the login's user", log)


if __name__ == "__main__":
    import unittest
    unittest.main()
