"""scripts/install.sh and scripts/uninstall.sh in a throw-away host without systemd: the service runs
from the PID file, the frame key and the group are made, a reinstall restarts only our KRService,
and an uninstall leaves no program, link or process behind (settings stay unless --purge)."""

import os
import shutil
import stat
import unittest

import kvsb

SRC = "/opt/kvsrc"  # the scripts and translations, copied into the host
KEY = "/etc/Veltrane/Koravel/Config/ipc.key"
PID_FILE = "/run/koravel/krservice.pid"


@kvsb.requires_root
class InstallTest(unittest.TestCase):
    def setUp(self):
        self.sb = kvsb.Sandbox()
        self.addCleanup(self.sb.close)
        self.host = self.sb.host("inst")
        root = self.sb.path(self.host, SRC)
        for name in ("install.sh", "uninstall.sh", "service-lib.sh", "krservice.service", "setup.sh", "build.sh"):
            os.makedirs(os.path.join(root, "scripts"), exist_ok=True)
            shutil.copy(os.path.join(kvsb.SOURCE_DIR, "scripts", name), os.path.join(root, "scripts"))
        shutil.copytree(os.path.join(kvsb.SOURCE_DIR, "service", "locale"), os.path.join(root, "service", "locale"))

    def sh(self, *argv, ok=True):
        env = dict(os.environ, KV_INSTALL_FROM=kvsb.BUILD_DIR)
        env.pop("LANG", None)
        r = self.sb.run_in(self.host, ["bash", *argv], timeout=60, env=env)
        if ok:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def exists(self, path):
        return self.sb.run_in(self.host, ["test", "-e", path]).returncode == 0

    def service_pid(self):
        pid = int(self.sb.read(self.host, PID_FILE).decode().strip())
        self.assertGreater(pid, 1)
        exe = self.sb.run_in(self.host, ["readlink", "/proc/%d/exe" % pid]).stdout.strip()
        self.assertEqual(exe, "/usr/local/koravel/KRService")
        return pid

    def alive(self, pid):
        return self.sb.run_in(self.host, ["kill", "-0", str(pid)]).returncode == 0

    def test_install_reinstall_uninstall_purge(self):
        # A program of the same name that is not ours: no step may end it.
        self.sh("-c", "mkdir -p /tmp/other && cp /bin/sleep /tmp/other/KRService && "
                      "(setsid /tmp/other/KRService 600 </dev/null >/dev/null 2>&1 &) && sleep 0.2")
        decoy = int(self.sb.run_in(self.host, ["pgrep", "-x", "-f", "/tmp/other/KRService 600"]).stdout.split()[0])

        self.sh(SRC + "/scripts/install.sh")
        first = self.service_pid()
        st = os.stat(self.sb.path(self.host, KEY))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
        self.assertEqual(st.st_uid, 0)
        group = self.sb.run_in(self.host, ["getent", "group", "koravel"]).stdout.split(":")
        self.assertEqual(int(group[2]), st.st_gid)
        key = self.sb.read(self.host, KEY).decode()
        self.assertRegex(key, r"^[A-Za-z0-9]{32}$")
        self.assertNotEqual(key, "b27wD7WFC9hTSnAEhaB7GPqqL0xM2Q8W")
        # The service and the frame tool both read the new key.
        self.assertEqual(kvsb.reply(self.sb, self.host, 46, '{"ctx":"a"}'), (47, '{"status":0,"state":0,"ctx":"a"}'))
        self.assertEqual(self.sb.run_in(self.host, ["readlink", "/usr/local/bin/kvcli"]).stdout.strip(),
                         "/usr/local/koravel/kvcli")

        # A reinstall keeps a valid key and restarts the service it started.
        self.sh(SRC + "/scripts/install.sh")
        second = self.service_pid()
        self.assertNotEqual(first, second)
        self.assertFalse(self.alive(first))
        self.assertEqual(self.sb.read(self.host, KEY).decode(), key)
        self.assertTrue(self.alive(decoy))

        self.sh(SRC + "/scripts/uninstall.sh")
        self.assertFalse(self.alive(second))
        for gone in ("/usr/local/koravel", "/usr/local/bin/kvcli", PID_FILE):
            self.assertFalse(self.exists(gone), gone)
        for kept in (KEY, "/etc/Veltrane/Koravel/Config/setting.json"):
            self.assertTrue(self.exists(kept), kept)
        self.assertTrue(self.alive(decoy))

        # The service's issuer-certificate cache in root's home goes with --purge; the rest of the
        # cache folder stays.
        self.sh("-c", "mkdir -p /root/.cache/Koravel/intermediate_certs /root/.cache/other && "
                      "touch /root/.cache/Koravel/intermediate_certs/0a1b.der")
        self.sh(SRC + "/scripts/uninstall.sh", "--purge")
        self.assertFalse(self.exists("/etc/Veltrane/Koravel"))
        self.assertFalse(self.exists("/root/.cache/Koravel"))
        self.assertTrue(self.exists("/root/.cache/other"))
        self.assertNotEqual(self.sb.run_in(self.host, ["getent", "group", "koravel"]).returncode, 0)
        self.assertTrue(self.alive(decoy))

    def test_malformed_key_is_replaced(self):
        os.makedirs(os.path.dirname(self.sb.path(self.host, KEY)), exist_ok=True)
        with open(self.sb.path(self.host, KEY), "w") as f:
            f.write("short-key\n")
        self.sh(SRC + "/scripts/install.sh")
        self.assertRegex(self.sb.read(self.host, KEY).decode(), r"^[A-Za-z0-9]{32}$")
        self.assertEqual(kvsb.reply(self.sb, self.host, 46, '{"ctx":"a"}'), (47, '{"status":0,"state":0,"ctx":"a"}'))
        self.sh(SRC + "/scripts/uninstall.sh", "--purge")


if __name__ == "__main__":
    unittest.main()
