"""Code that root runs comes only from what root chose, end to end: the endpoint SDK that KRService
loads and the installer it starts are installed or started only by a login that root began. A member
of "koravel" logs in to an appliance of its own that offers a newer SDK (a stand-in whose constructor
writes who loaded it) and a newer or required version of the product: the SDK folder stays as root
installed it, nothing of the appliance's is loaded, and its tunnel starts with the installed version.
Root's own login to the same appliance updates and loads the SDK, and root's start runs the upgrade."""

import base64
import io
import json
import os
import tarfile
import unittest

from fixtures import CONNECTED, IDLE, LOGIN, LOGON_SUCCESS, TUNNEL, office
from kvsb import BUILD_DIR, KRSERVICE_TEST_TRANSPORT, KVCLI, KVFRAME, ApplianceTest, requires_root, run_on_terminal

MEMBER = "kvmember"
LOGON = "/__api__/v1/logon/L1"
SDK_DIR = "/etc/Veltrane/Koravel/Opswat"
SDK_LIB = SDK_DIR + "/libwaapi.so"
WAAPI = os.path.join(BUILD_DIR, "tests", "waapi", "libwaapi.so")
# The appliance's SDK: its constructor appends "uid=.. euid=.." of whoever loaded it to LOADED_BY.
WAAPI_UID = os.path.join(BUILD_DIR, "tests", "waapi", "libwaapi_uid.so")
LOADED_BY = "/tmp/waapi-loaded-by"
ARCHIVE = "/OPSWAT-Linux64.tgz"
INSTALLER = "/Koravel-amd64.tar.gz"
UPGRADE_RAN = "/tmp/upgrade-ran"


def sdk_archive(lib, version):
    """The SDK archive as the appliance serves it: a plain tar of `lib`, its scenario and version."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        tar.add(lib, arcname="libwaapi.so")
        for name, data in (("waapi.json", b"{}"), ("version", (version + "\n").encode())):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o644
            tar.addfile(info, io.BytesIO(data))
    return base64.b64encode(out.getvalue()).decode()


def epc_routes():
    """The password login answering "needEpc", with empty lists and the SDK 4.3.10 on offer."""
    login = [r for r in LOGIN if r["path"] != LOGON + "/authenticate"]
    setting = {"recurringMode": 0, "recurringPeriod": 0, "logDetailMessage": 0, "showCustomMessage": 0}
    return login + [
        {"method": "POST", "path": LOGON + "/authenticate", "reply": {"body": {"status": "needEpc"}}},
        {"method": "GET", "path": "/__api__/v1/epc/L1/setting", "reply": {"body": setting}},
        {"method": "GET", "path": "/__api__/v1/epc/L1/version", "reply": {"body": {"opswatVersion": "4.3.10"}}},
        {"method": "GET", "path": "/__api__/v1/epc/L1/profile",
         "reply": {"body": {"sslvpnnacAllow": "", "sslvpnnacDeny": ""}}},
        {"method": "GET", "path": ARCHIVE, "reply": {"bodyBase64": sdk_archive(WAAPI_UID, "4.3.10")}},
        {"method": "POST", "path": "/__api__/v1/epc/L1", "reply": {"body": {"status": "success"}}},
    ] + TUNNEL


def kv_version(min_good, offered):
    return {"method": "GET", "path": "/__api__/v1/client/kvversion",
            "reply": {"status": 200, "body": {"linuxMinGoodVer": min_good, "linuxVer": offered}}}


@requires_root
class RootCodeTest(ApplianceTest):
    STATE_TIMEOUT = 30

    def setUp(self):
        super().setUp()
        self.make_users(members=[MEMBER])
        self.share_key_with_group()

    @staticmethod
    def as_user(user, argv):
        if user == "root":
            return argv
        return ["setpriv", "--reuid=" + MEMBER, "--regid=" + MEMBER, "--init-groups", *argv]

    def reply_as(self, user, code, body):
        """One request sent by `user` ("root" or the member); the reply's JSON."""
        r = self.sb.run_in(self.host, self.as_user(user, [KVFRAME, "--timeout", "60", str(code), json.dumps(body)]),
                           timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout.splitlines()[1])

    def connect_as(self, user, trust):
        """`user`'s kvcli connect with its default profile (its login and the endpoint check it asks);
        the appliance's certificate is trusted when asked about (`trust`: the user's first login)."""
        answers = [("Do you want to proceed?", "T\n")] if trust else []
        return run_on_terminal(self.sb, self.host, self.as_user(user, [KVCLI, "connect"]),
                               answers + [("assword", "pw\n")], 60)

    def serve(self, routes):
        """The appliance and the service; each user's own profile of it, stored by that user."""
        appliance = self.appliance({"routes": routes})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.profile = office(self.APPLIANCE_ADDR, default="true", trustCert=appliance.thumbprint())
        for user in ("root", MEMBER):
            self.assertEqual(self.reply_as(user, 2, {"profile": self.profile})["status"], 0)
        return appliance

    def login(self, user):
        return self.reply_as(user, 8, {"profile": dict(self.profile, password="pw")})

    def end(self):
        """Root's disconnect ends whoever's login or tunnel; the service is idle again."""
        run_on_terminal(self.sb, self.host, [KVCLI, "disconnect"], (), 60)
        self.wait_state(IDLE)

    def asked(self, appliance, path):
        return sum(r["path"] == path for r in appliance.requests())

    def sdk_folder(self):
        """The SDK folder: each name with its type, mode, owner and bytes (less the stand-in's record
        of its calls, which the installed SDK writes when it is loaded)."""
        top = self.sb.path(self.host, SDK_DIR)
        found = {}
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, top)
                if rel == "waapi-calls.jsonl":
                    continue
                st = os.lstat(path)
                data = None
                if name in files and not os.path.islink(path):
                    with open(path, "rb") as f:
                        data = f.read()
                found[rel] = (st.st_mode, st.st_uid, st.st_gid, data)
        return found

    def loaded_by(self):
        try:
            return self.sb.read(self.host, LOADED_BY).decode()
        except FileNotFoundError:
            return ""

    def test_only_roots_login_installs_updates_and_loads_the_appliances_sdk(self):
        appliance = self.serve(epc_routes())

        # No SDK installed: the member's login fails its check, naming what is missing, and makes nothing.
        status, screen = self.connect_as(MEMBER, trust=True)
        self.assertEqual(status, 1, screen)
        self.assertIn("the endpoint SDK %s is not installed" % SDK_LIB, self.services[0].log())
        self.assertFalse(os.path.exists(self.sb.path(self.host, SDK_DIR)))
        self.assertEqual(self.asked(appliance, ARCHIVE), 0)
        self.assertEqual(self.loaded_by(), "")
        self.end()

        # Root's SDK 4.3.9: the member's check runs with it, and the folder stays byte for byte.
        top = self.sb.path(self.host, SDK_DIR)
        os.makedirs(top, mode=0o755)
        with open(WAAPI, "rb") as src, open(os.path.join(top, "libwaapi.so"), "wb") as dst:
            dst.write(src.read())
        for name, data in (("waapi.json", "{}"), ("version", "4.3.9\n")):
            with open(os.path.join(top, name), "w") as f:
                f.write(data)
        before = self.sdk_folder()
        status, screen = self.connect_as(MEMBER, trust=False)
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(self.sdk_folder(), before)
        self.assertEqual(self.asked(appliance, ARCHIVE), 0)
        self.assertEqual(self.loaded_by(), "")
        self.assertTrue(os.path.exists(os.path.join(top, "waapi-calls.jsonl")), "the installed SDK was not used")
        self.assertIn("the login is not root's", self.services[0].log())
        self.end()

        # Root's own login to the same appliance updates the SDK and loads the new one, as root.
        status, screen = self.connect_as("root", trust=True)
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(self.asked(appliance, ARCHIVE), 1)
        self.assertEqual(self.sb.read(self.host, SDK_DIR + "/version"), b"4.3.10\n")
        with open(WAAPI_UID, "rb") as f:
            self.assertEqual(self.sb.read(self.host, SDK_LIB), f.read())
        self.assertEqual(self.loaded_by(), "uid=0 euid=0\n")
        self.end()

    def test_only_roots_start_runs_the_upgrade(self):
        # Installed from the archive; the installed upgrade script records who ran it.
        product = self.sb.path(self.host, "/usr/local/koravel")
        os.makedirs(product, exist_ok=True)
        open(os.path.join(product, "Zorviker"), "w").close()
        with open(os.path.join(product, "kvupgrade.sh"), "w") as f:
            f.write("#!/bin/sh\nid -u > %s.part && mv %s.part %s\n" % (UPGRADE_RAN, UPGRADE_RAN, UPGRADE_RAN))
        os.chmod(os.path.join(product, "kvupgrade.sh"), 0o755)
        installer = {"method": "GET", "path": INSTALLER,
                     "reply": {"status": 200, "bodyBase64": "H4sIAAAAAAAAAwMAAAAAAAAAAAA="}}
        newer = kv_version("0x00000000", "0x7F000000")
        required = kv_version("0x7F000000", "0x7F000000")
        appliance = self.serve(LOGIN + [newer, installer] + TUNNEL)

        # The member's start, with a newer version offered and then a required one: the installed
        # version connects, nothing is downloaded or run, and the log says why.
        for offer in (newer, required):
            with self.subTest(offer=offer["reply"]["body"]):
                appliance.control("scenario", {"routes": LOGIN + [offer, installer] + TUNNEL})
                self.assertEqual(self.login(MEMBER)["state"], LOGON_SUCCESS)
                reply = self.reply_as(MEMBER, 44, {})
                self.assertEqual(reply["status"], 0, reply)
                self.assertNotIn("zorvik", reply.get("content", {}))
                self.wait_state(CONNECTED)
                self.assertEqual(self.asked(appliance, INSTALLER), 0)
                self.assertFalse(os.path.exists(self.sb.path(self.host, UPGRADE_RAN)))
                self.assertIn("Upgrade check is skipped: the login is not root's", self.services[0].log())
                self.end()

        # Root's start with the newer version offered hands over to the upgrade, as before.
        appliance.control("scenario", {"routes": LOGIN + [newer, installer] + TUNNEL})
        self.assertEqual(self.login("root")["state"], LOGON_SUCCESS)
        reply = self.reply_as("root", 44, {})
        self.assertEqual((reply["status"], reply.get("content")), (0, {"zorvik": True}), reply)
        self.assertEqual(self.asked(appliance, INSTALLER), 1)
        for _ in range(100):
            if os.path.exists(self.sb.path(self.host, UPGRADE_RAN)):
                break
            self.sb.run_in(self.host, ["sleep", "0.1"])
        self.assertEqual(self.sb.read(self.host, UPGRADE_RAN), b"0\n")
        # The start waits in CONNECTING for the script; a reset ends it.
        self.reply_as("root", 16, {})
        self.wait_state(IDLE)


if __name__ == "__main__":
    unittest.main()
