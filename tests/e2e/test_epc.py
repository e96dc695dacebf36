"""Endpoint control end to end: a login whose appliance demands the endpoint check, with the stand-in SDK
(tests/waapi) served packed as the appliance's archive. kvcli connects to the real KRService (stand-in
transports) in a throw-away host."""

import base64
import io
import json
import os
import shutil
import stat
import tarfile
import time
import unittest

from fixtures import LOGIN, SOFTHSM, TUNNEL, make_tokens, office
from kvsb import BUILD_DIR, KRSERVICE_TEST_TRANSPORT, ApplianceTest, requires_root

WAAPI = os.path.join(BUILD_DIR, "tests", "waapi", "libwaapi.so")
LOGON = "/__api__/v1/logon/L1"
SDK_DIR = "/etc/Veltrane/Koravel/Opswat"
DOWNLOAD_DIR = "/run/koravel/epc"
NEEDED = "/tmp/epc-needed"
BLOCKED = "Blocked by the endpoint policy."


def sdk_archive(version):
    """The SDK archive as the appliance serves it: a plain tar of the library, its scenario and version."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        tar.add(WAAPI, arcname="libwaapi.so")
        for name, data in (("waapi.json", b"{}"), ("version", (version + "\n").encode())):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o644
            tar.addfile(info, io.BytesIO(data))
    return base64.b64encode(out.getvalue()).decode()


def file_rule(path):
    return "Literal=FILE,1,%s,,,,,," % path  # the path and six empty fields: existence only


def issuer_rule(common_name):
    """A CERTIFICATE rule naming the issuer CN=<common_name> as Base64 of its DER form."""
    def tlv(tag, body):
        assert len(body) < 128
        return bytes([tag, len(body)]) + body
    cn = tlv(0x30, tlv(0x06, b"\x55\x04\x03") + tlv(0x0c, common_name.encode()))
    name = tlv(0x30, tlv(0x31, cn))
    return "Literal=CERTIFICATE,7,,,%s," % base64.b64encode(name).decode()


def scenario(allow="", deny="", verdict=None, recurring=None):
    """The password login answering "needEpc", the endpoint routes and the tunnel's."""
    login = [r for r in LOGIN if r["path"] != LOGON + "/authenticate"]
    setting = {"recurringMode": 1 if recurring else 0, "recurringPeriod": 0, "logDetailMessage": 0,
               "showCustomMessage": 0}
    epc = [
        {"method": "POST", "path": LOGON + "/authenticate", "reply": {"body": {"status": "needEpc"}}},
        {"method": "GET", "path": "/__api__/v1/epc/L1/setting", "reply": {"body": setting}},
        {"method": "GET", "path": "/__api__/v1/epc/L1/version", "reply": {"body": {"opswatVersion": "4.3.10"}}},
        {"method": "GET", "path": "/__api__/v1/epc/L1/profile",
         "reply": {"body": {"sslvpnnacAllow": allow, "sslvpnnacDeny": deny}}},
        {"method": "GET", "path": "/OPSWAT-Linux64.tgz", "reply": {"bodyBase64": sdk_archive("4.3.10")}},
        {"method": "POST", "path": "/__api__/v1/epc/L1", "reply": {"body": verdict or {"status": "success"}}},
    ]
    if recurring:
        epc.append({"method": "GET", "path": "/__api__/v1/client/recurringepcprofile",
                    "reply": {"body": {"sslvpnnacAllow": recurring, "sslvpnnacDeny": ""}}})
    return {"routes": login + epc + TUNNEL}


@requires_root
class EndpointControlTest(ApplianceTest):
    KVCLI_TIMEOUT = 60

    def connect(self, trust=True):
        """kvcli connect; the appliance's certificate is asked about until it is trusted."""
        answers = [("Do you want to proceed?", "T\n")] if trust else []
        return self.kvcli("connect", answers=answers + [("assword", "pw\n")])

    def prepare(self, scen):
        appliance = self.appliance(scen)
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))
        return appliance

    def submitted(self, appliance):
        return [json.loads(r["body"]) for r in appliance.requests()
                if r["method"] == "POST" and r["path"] == "/__api__/v1/epc/L1"]

    def downloads(self, appliance):
        return sum(r["path"] == "/OPSWAT-Linux64.tgz" for r in appliance.requests())

    def test_passing_host_connects_and_the_sdk_is_downloaded_once(self):
        with open(self.sb.path(self.host, NEEDED), "w") as f:
            f.write("x")
        # Another user's folder at the download folder's old place in /tmp changes nothing.
        planted = self.sb.path(self.host, "/tmp/Koravel")
        os.makedirs(planted)
        os.chown(planted, 65534, 65534)
        appliance = self.prepare(scenario(allow="{A:[%s;Literal=DIRECTORY,2,/etc]}" % file_rule(NEEDED)))
        status, screen = self.connect()
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(self.submitted(appliance), [{"epcStatus": "pass"}])
        # Unpacked into the SDK folder, the archive removed from a folder of root's own.
        self.assertTrue(os.path.exists(self.sb.path(self.host, SDK_DIR + "/libwaapi.so")))
        self.assertEqual(self.sb.read(self.host, SDK_DIR + "/version"), b"4.3.10\n")
        self.assertEqual(os.listdir(self.sb.path(self.host, DOWNLOAD_DIR)), [])
        st = os.lstat(self.sb.path(self.host, DOWNLOAD_DIR))
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))
        self.assertEqual(os.listdir(planted), [])
        self.assertTrue(os.path.exists(self.sb.path(self.host, "/var/log/Veltrane/Koravel/opswat.log")))
        self.assertEqual(self.downloads(appliance), 1)
        self.assertEqual(self.kvcli("disconnect")[0], 0)
        # The next login finds the same version installed: no second download.
        status, screen = self.connect(trust=False)
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(self.downloads(appliance), 1)
        self.assertEqual(len(self.submitted(appliance)), 2)
        self.assertEqual(self.kvcli("disconnect")[0], 0)

    def test_deny_rule_matching_a_running_process_refuses_the_login(self):
        shutil.copy("/bin/sleep", self.sb.path(self.host, "/tmp/kvepcdeny"))
        blocker = self.sb.popen(self.host, ["/tmp/kvepcdeny", "600"])
        self.addCleanup(blocker.wait)
        self.addCleanup(blocker.kill)
        verdict = {"status": "failure", "messageToken": "RVG_AUTHENTICATION_ERROR_EPC_BLOCK",
                   "defaultMessage": BLOCKED}
        appliance = self.prepare(scenario(deny="{D:[Literal=PROCESS,5,KVEPCDENY]}", verdict=verdict))
        status, screen = self.connect()
        self.assertEqual(status, 1, screen)
        self.assertNotIn("Connected!!!", screen)
        self.assertIn(BLOCKED, screen)
        self.assertEqual(self.submitted(appliance),
                         [{"epcStatus": "failed", "epcDenyProfiles": "{D:[Literal=PROCESS,5,KVEPCDENY]}"}])

    @unittest.skipUnless(os.path.exists(SOFTHSM), "softhsm2 is not installed")
    def test_certificate_rule_finds_the_issuer_of_a_card_certificate(self):
        env = make_tokens(self, self.host)
        appliance = self.appliance(scenario(allow="{C:[%s]}" % issuer_rule("card-user"),
                                            deny="{N:[%s]}" % issuer_rule("nobody")))
        self.start(env=env, binary=KRSERVICE_TEST_TRANSPORT)
        self.store_profile(office(self.APPLIANCE_ADDR, default="true"))
        status, screen = self.connect()
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(self.submitted(appliance), [{"epcStatus": "pass"}])

    def test_recurring_check_ends_the_tunnel_when_a_rule_breaks(self):
        with open(self.sb.path(self.host, NEEDED), "w") as f:
            f.write("x")
        appliance = self.prepare(scenario(allow="{A:[%s]}" % file_rule(NEEDED),
                                          recurring="{R:[%s]}" % file_rule(NEEDED)))
        status, screen = self.connect()
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        status, screen = self.kvcli("status")
        self.assertIn("Koravel has been connected.", screen)
        os.remove(self.sb.path(self.host, NEEDED))
        # The setting's period 0 is taken as one minute: the first repeated check comes a minute after
        # the connection, and it is the one that ends it.
        deadline = time.time() + 150
        while time.time() < deadline:
            status, screen = self.kvcli("status", timeout=20)
            if "Koravel has been connected." not in screen:
                break
            time.sleep(0.5)
        self.assertNotIn("Koravel has been connected.", screen)
        self.assertEqual(sum(r["path"] == "/__api__/v1/client/recurringepcprofile" for r in appliance.requests()), 1)
        self.assertIn("EPC check failed, vpn should be disconnected...", self.services[0].log())
        # The recurring path never asks for the SDK version again.
        self.assertEqual(sum(r["path"] == "/__api__/v1/epc/L1/version" for r in appliance.requests()), 1)


if __name__ == "__main__":
    unittest.main()
