"""KRService end to end: settings file, device id, banner, about, settings requests, masked log."""

import json
import os
import re
import stat
import unittest

from kvsb import SandboxTest, requires_root

SETTING_FILE = "/etc/Veltrane/Koravel/Config/setting.json"
UUID_FILE = "/.Veltrane/Koravel/device/uuid"

DEFAULT_SETTINGS = (
    '{\n\t"debugOn": false,\n\t"mtu": 1420,\n\t"proxy": {\n\t\t"enabled": false,\n\t\t"server": "",\n'
    '\t\t"port": "",\n\t\t"username": "",\n\t\t"password": "",\n\t\t"bypass": ""\n\t},\n'
    '\t"forceTls12Only": false,\n\t"disableZorvik": false,\n\t"useBrowser": "default"\n}'
)


@requires_root
class ServiceCoreTest(SandboxTest):
    def mode(self, path):
        return stat.S_IMODE(os.stat(self.sb.path(self.host, path)).st_mode)

    def test_first_start_makes_settings_device_id_and_banner(self):
        service = self.start()
        self.assertEqual(self.sb.read(self.host, SETTING_FILE).decode(), DEFAULT_SETTINGS)
        self.assertEqual(self.mode(SETTING_FILE), 0o600)
        uuid = self.sb.read(self.host, UUID_FILE)
        self.assertEqual(len(uuid), 88)
        self.assertEqual(self.mode(UUID_FILE), 0o600)
        service.stop()

        log = service.log()
        bodies = [re.sub(r"^.*? \[INF\] \[[^\]]+\] ", "", l) for l in log.split("\n") if "[INF]" in l]
        first = bodies.index("-" * 53)
        banner = bodies[first:first + 12]
        self.assertEqual(banner[-1], "-" * 53)
        labels = [b.split(":")[0] for b in banner[1:-1]]
        self.assertEqual(labels, ["App           ", "OS            ", "ARCH          ", "Build version ",
                                  "Build number  ", "Build date    ", "Build mode    ", "Device name   ",
                                  "Device id     ", "Device version"])
        device_id = banner[9].split(": ", 1)[1]
        self.assertRegex(device_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

        # A second start keeps the same device id.
        again = self.start()
        again.stop()
        self.assertEqual(self.sb.read(self.host, UUID_FILE), uuid)
        self.assertEqual(again.log().count("Device id     : " + device_id), 2)

    def test_settings_requests_and_about(self):
        self.start()
        self.assertEqual(self.reply(62, '{"mtu":1400}'), (63, '{"status":0,"content":{}}'))
        text = self.sb.read(self.host, SETTING_FILE).decode()
        self.assertTrue(text.endswith("}\n"))
        self.assertIn('\t"mtu": 1400,', text)

        proxy = {"enabled": True, "server": "proxy.example", "port": "3128", "username": "u",
                 "password": "s3cret-proxy", "bypass": ""}
        self.assertEqual(self.reply(62, json.dumps({"proxy": proxy})), (63, '{"status":0,"content":{}}'))
        stored = json.loads(self.sb.read(self.host, SETTING_FILE))
        self.assertNotIn("s3cret-proxy", json.dumps(stored))
        self.assertEqual(len(stored["proxy"]["password"]), 4 * ((len("s3cret-proxy") + 28 + 2) // 3))
        code, body = self.reply_json(60, '{"setting":"proxy"}')
        self.assertEqual((code, body["content"]["config"]["proxy"]), (61, proxy))
        code, body = self.reply_json(60, '{"setting":""}')
        self.assertEqual(body["content"]["config"]["proxy"]["password"], stored["proxy"]["password"])

        code, about = self.reply_json(50, "{}")
        self.assertEqual(code, 51)
        info = about["content"]["info"]
        self.assertEqual(list(info), ["copyright", "version", "string", "buildDate"])
        self.assertRegex(info["version"], r"^\d+\.\d+\.\d+\(\d+\)$")
        self.assertIn(info["string"], ("release", "debug"))

    def test_debug_log_masks_secrets(self):
        service = self.start()
        self.assertEqual(self.reply(62, '{"debugOn":true}')[0], 63)
        secret = "pw-never-logged-42"
        self.reply(62, json.dumps({"proxy": {"server": "p", "port": "1", "password": secret}}))
        self.reply(0, json.dumps({"profile": {"name": "x", "password": secret}}))
        # A proxy password that is not UTF-8 makes the request no JSON: refused with a byte position.
        bad = b'{"proxy":{"tempProxyUsername":"u","tempProxyPassword":"' + secret.encode() + b'\xff"}}'
        code, text = self.reply(66, bad)
        self.assertEqual(code, 67)
        self.assertNotIn(secret, text)
        # A client-certificate store cut short inside a private key is reported without the key.
        key = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC" + secret
        store = self.sb.path(self.host, "/etc/Veltrane/Koravel/certs/clientCerts")
        os.makedirs(os.path.dirname(store), exist_ok=True)
        with open(store, "w") as f:
            f.write('[{"thumbprint":"aa","certificate":"x","privateKey":"-----BEGIN PRIVATE KEY-----\n' + key)
        self.assertEqual(self.reply(18, "{}")[0], 19)
        service.stop()
        log = service.log()
        self.assertIn("[DEB]", log)
        self.assertIn('"password":"********"', log)
        self.assertIn("Failed to parse proxy authentication params: invalid JSON at byte", log)
        self.assertIn("Load certificates failed: load certificates failed: failed to unmarshal certificate file: "
                      "invalid JSON at byte", log)
        self.assertNotIn(secret, log)
        self.assertNotIn("MIIEvQ", log)


if __name__ == "__main__":
    unittest.main()
