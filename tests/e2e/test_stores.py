"""KRService with something else than a file at the path of one of its stores: a FIFO nobody writes
(whose open or read would wait for ever). The store counts as broken, the start goes on and requests are
answered, in a throw-away host. Stores that members have filled leave root's writes their room."""

import base64
import json
import os
import unittest

from fixtures import P12_DIR, P12_PASSWORD, make_p12
from kvsb import KVCLI, SandboxTest, frame, requires_root

SETTINGS = "/etc/Veltrane/Koravel/Config/setting.json"
PROFILES = "/etc/Veltrane/Koravel/Config/profile.json"
DEVICE_ID = "/.Veltrane/Koravel/device/uuid"
FRAME_KEY = "/etc/Veltrane/Koravel/Config/ipc.key"
CERTS = "/etc/Veltrane/Koravel/certs/clientCerts"


def import_request(sb, host, name):
    with open(sb.path(host, "%s/%s.p12" % (P12_DIR, name)), "rb") as f:
        return {"certFile": base64.b64encode(f.read()).decode(), "certPass": P12_PASSWORD, "certSize": 1}


@requires_root
class BrokenStoreTest(SandboxTest):
    def reply_json(self, code, text):
        # The certificate list is written over several lines.
        r = frame(self.sb, self.host, code, text)
        self.assertEqual(r.returncode, 0, r.stderr)
        first, _, rest = r.stdout.partition("\n")
        return int(first.split("=", 1)[1]), json.loads(rest)

    def fifo(self, path):
        full = self.sb.path(self.host, path)
        os.makedirs(os.path.dirname(full), mode=0o700, exist_ok=True)
        if os.path.lexists(full):
            os.unlink(full)  # made by an earlier start
        os.mkfifo(full, 0o600)
        return full

    def test_a_fifo_at_a_start_up_store_is_logged_and_the_service_listens(self):
        # Each store's line names the path and why: the start-up step's own text where it has one.
        cases = [
            (SETTINGS, "Get config failed: open %s: not a regular file" % SETTINGS),
            (PROFILES, "Failed to open %s, the err is open %s: not a regular file" % (PROFILES, PROFILES)),
            (DEVICE_ID, "Failed to get device id, the err is open %s: not a regular file" % DEVICE_ID),
            (FRAME_KEY, "Failed to read the frame key file %s, the built-in key is used: open %s: not a regular file"
             % (FRAME_KEY, FRAME_KEY)),
        ]
        for path, line in cases:
            with self.subTest(store=path):
                fifo = self.fifo(path)
                service = self.start()
                self.assertIn(line, service.log())
                # The listener serves, the broken store's requests too: the settings answer their failure,
                # the others their usual replies.
                code, body = self.reply_json(60, "{}")
                if path == SETTINGS:
                    self.assertEqual((code, body["status"], body["content"]["defaultMessage"]),
                                     (61, 1, "Failed to get configuration."))
                else:
                    self.assertEqual((code, body["status"]), (61, 0))
                self.assertEqual(service.stop()[:2], (0, "Daemon was killed\n"))
                os.unlink(fifo)
                os.unlink(self.sb.path(self.host, "/var/log/Veltrane/Koravel/krservice.log"))

    def test_a_fifo_at_the_certificate_store_holds_up_no_request(self):
        self.fifo(CERTS)
        service = self.start()
        # Every certificate request reads the store: each is answered as for a store that cannot be read.
        for _ in range(2):
            code, body = self.reply_json(18, "{}")
            self.assertEqual((code, body["status"], body["content"]["certificates"]), (19, 0, []))
        code, body = self.reply_json(22, json.dumps({"id": 1}))
        self.assertEqual((code, body["status"], body["content"]["defaultMessage"]),
                         (23, 1, "Failed to delete certificate."))
        self.assertEqual(self.reply_json(60, "{}")[1]["status"], 0)
        self.assertIn("Load certificates failed: load certificates failed: failed to open certificate file: "
                      "open %s: not a regular file" % CERTS, service.log())
        # The FIFO is left where it is: a read never changes the store.
        self.assertTrue(os.path.exists(self.sb.path(self.host, CERTS)))


@requires_root
class SharedStoresTest(SandboxTest):
    def test_members_filling_the_stores_leave_roots_writes_their_room(self):
        """Members' profiles and certificates as far as the stores' earlier one bound held: root's Add and
        Edit of a profile of a whole frame and root's import succeed, and every member's entry is kept."""
        make_p12(self, self.host)
        # Members' profiles of some 60 KiB each, just within 8 MiB.
        profiles = [{"id": str(n), "default": "true" if n % 68 == 1 else "false", "name": "big%d" % n,
                     "server": "198.51.100.9", "username": "u" * (60 << 10), "owner": 1000 + (n - 1) // 68}
                    for n in range(1, 137)]
        text = json.dumps({"profiles": profiles}, indent="\t")
        self.assertLess(len(text), 8 << 20)
        # The members' certificates: the same entry imported by some 2800 members, just within 8 MiB.
        service = self.start()
        code, body = self.reply_json(20, json.dumps(import_request(self.sb, self.host, "ec-plain")))
        self.assertEqual(body["status"], 0, body)
        entry = json.loads(self.sb.read(self.host, CERTS))[0]
        certs, size = [], 2
        while size + len(json.dumps(entry)) + 32 < 8 << 20:
            certs.append(dict(entry, owner=2000 + len(certs)))
            size += len(json.dumps(certs[-1], separators=(",", ":"))) + 1
        service.stop()
        for path, content in ((PROFILES, text), (CERTS, json.dumps(certs, separators=(",", ":")) + "\n")):
            with open(self.sb.path(self.host, path), "w") as f:
                f.write(content)
        self.start()

        big = {"name": "lab", "server": "198.51.100.2", "username": "r" * 60000}
        code, body = self.reply_json(2, json.dumps({"profile": big}))
        self.assertEqual((code, body["status"]), (3, 0), body)
        lab = body["content"]["id"]
        code, body = self.reply_json(6, json.dumps({"profile": dict(big, id=lab, username="e" * 60000)}))
        self.assertEqual((code, body["status"]), (7, 0), body)
        stored = json.loads(self.sb.read(self.host, PROFILES))["profiles"]
        self.assertEqual([p["username"] for p in stored if "owner" in p], ["u" * (60 << 10)] * len(profiles))
        self.assertEqual([p["username"] for p in stored if "owner" not in p], ["e" * 60000])

        r = self.sb.run_in(self.host, [KVCLI, "cert", "add", P12_DIR + "/rsa-client.p12", "-p", P12_PASSWORD])
        self.assertEqual((r.returncode, r.stdout), (0, "Append a new certificate\n"), r.stderr)
        kept = json.loads(self.sb.read(self.host, CERTS))
        self.assertEqual(len(kept), len(certs) + 1)
        self.assertEqual(kept[:-1], certs)


@requires_root
class LeftoverTemporaryFilesTest(SandboxTest):
    def test_the_start_removes_what_a_killed_write_left_and_nothing_else(self):
        # What a kill between a store's temporary write and its rename leaves: ".NAME.<16 hex>.tmp", root's.
        left = [os.path.join(os.path.dirname(store), ".%s.%016x.tmp" % (os.path.basename(store), n))
                for n, store in enumerate((SETTINGS, PROFILES, CERTS, DEVICE_ID), start=0xa1)]
        kept = ["/etc/Veltrane/Koravel/Config/.setting.json.0123456789ABCDEF.tmp",
                "/etc/Veltrane/Koravel/Config/.ipc.key.0123456789abcdef.tmp",
                "/etc/Veltrane/Koravel/Config/.profile.json.0123456789abcdef.tmp.keep"]
        other_user = "/etc/Veltrane/Koravel/Config/.setting.json.00000000000000b1.tmp"
        link = "/etc/Veltrane/Koravel/certs/.clientCerts.00000000000000b2.tmp"
        for path in left + kept + [other_user]:
            full = self.sb.path(self.host, path)
            os.makedirs(os.path.dirname(full), mode=0o700, exist_ok=True)
            with open(full, "w") as f:
                f.write("{")
        os.chown(self.sb.path(self.host, other_user), 1000, 1000)
        os.symlink("/etc/hostname", self.sb.path(self.host, link))
        service = self.start()
        for path in left:
            with self.subTest(path=path):
                self.assertFalse(os.path.lexists(self.sb.path(self.host, path)))
                self.assertIn("Removed the temporary file %s of an earlier run" % path, service.log())
        for path in kept + [other_user, link]:
            with self.subTest(path=path):
                self.assertTrue(os.path.lexists(self.sb.path(self.host, path)))
        # The stores themselves serve as before.
        self.assertEqual(self.reply_json(60, "{}")[1]["status"], 0)


if __name__ == "__main__":
    unittest.main()
