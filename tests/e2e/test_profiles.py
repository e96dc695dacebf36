"""Connection profiles and the server probe, end to end: KRService and the test appliance in two hosts."""

import json
import subprocess
import unittest

from kvsb import ApplianceTest, requires_root

PROFILE_FILE = "/etc/Veltrane/Koravel/Config/profile.json"

DOMAINS = {"routes": [{"method": "GET", "path": "/__api__/v1/config/domains",
                       "reply": {"status": 200, "body": [
                           {"domainId": "7", "domainType": "ldap", "domainName": "Corp", "portalName": "staff"},
                           {"domainType": "local", "domainName": "LocalDomain"}]}}]}


@requires_root
class ProfileProbeTest(ApplianceTest):
    def test_add_list_and_probe_with_certificate_trust(self):
        appliance = self.appliance(DOMAINS)
        self.start()
        server = self.APPLIANCE_ADDR
        code, added = self.reply_json(2, json.dumps({"profile": {"name": "office", "server": server,
                                                                 "username": "ann", "password": "pw-secret"}}))
        self.assertEqual((code, added["status"]), (3, 0), added)
        code, listed = self.reply_json(0, "{}")
        self.assertEqual([p["name"] for p in listed["content"]["profiles"]], ["office"])

        # An untrusted certificate: 786 with its description.
        code, probe = self.reply_json(0, json.dumps({"profile": {"name": "office", "server": server}}))
        self.assertEqual((code, probe["status"]), (1, 786), probe)
        leaf = self.sb.path(self.appl_host, appliance.STATE + "/leaf.pem")
        fingerprint = subprocess.run(["openssl", "x509", "-in", leaf, "-noout", "-fingerprint", "-sha256"],
                                     capture_output=True, text=True, check=True).stdout
        expected = fingerprint.strip().split("=", 1)[1].replace(":", "").lower()
        self.assertEqual(probe["content"]["thumbprint"], expected)

        # Trusted by its thumbprint: the appliance's domains.
        code, probe = self.reply_json(0, json.dumps({"profile": {"name": "office", "server": server,
                                                                 "trustCert": expected}}))
        self.assertEqual(probe["status"], 0, probe)
        self.assertEqual([d["domainName"] for d in probe["content"]["domains"]], ["Corp", "LocalDomain"])
        self.assertTrue(any(r["path"] == "/__api__/v1/config/domains" for r in appliance.requests()))

        # Neither the password nor the trusted thumbprint is ever stored.
        stored = self.sb.read(self.host, PROFILE_FILE).decode()
        self.assertNotIn("pw-secret", stored)
        self.assertNotIn(expected, stored)


if __name__ == "__main__":
    unittest.main()
