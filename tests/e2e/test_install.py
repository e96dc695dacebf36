"""scripts/install.sh and scripts/uninstall.sh in a throw-away host without systemd: the service runs
from the PID file, the frame key and the group are made, a reinstall restarts only our KRService,
and an uninstall leaves no program, link or process behind (settings stay unless --purge). The
service's port is kept out of the ephemeral ports while the product is installed."""

import os
import shutil
import stat
import unittest

import kvsb

SRC = "/opt/kvsrc"  # the scripts and translations, copied into the host
KEY = "/etc/Veltrane/Koravel/Config/ipc.key"
PID_FILE = "/run/koravel/krservice.pid"
RESERVED = "/proc/sys/net/ipv4/ip_local_reserved_ports"
SYSCTL_FILE = "/etc/sysctl.d/99-zz-koravel.conf"

# Inside the host for argv[1] seconds (at most 2,000,000 tries): connect() to the service's port
# again and again, as a client that retries while the service is down. Prints the tries and how
# many of them connected the socket to itself.
RETRY_CONNECT = r"""
import socket, sys, time
deadline = time.time() + float(sys.argv[1])
tries = itself = 0
while time.time() < deadline and tries < 2000000:
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", 51330))
        if s.getsockname() == s.getpeername():
            itself += 1
    except OSError:
        pass
    finally:
        s.close()
    tries += 1
print(tries, itself)
"""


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

    def reserved(self):
        # Read inside the host: /proc/sys/net shows the network namespace of the reader.
        r = self.sb.run_in(self.host, ["cat", RESERVED])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def set_reserved(self, ports):
        r = self.sb.run_in(self.host, ["sh", "-c", "echo '%s' > %s" % (ports, RESERVED)])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_the_service_port_is_reserved_while_installed(self):
        """The install adds 51330 to the reserved ports beside the host's own (the file in
        /etc/sysctl.d holds the same list), the uninstall takes out only what the install added and
        keeps the others: a port reserved before the install stays reserved, and so does a range
        that holds it and was reserved after the install (which the uninstall says)."""
        since = "uninstall: port 51330 stays reserved: it is held by the reservation %s, made since the install\n"
        cases = [
            # (reserved before, while installed, reserved after the install or None, after the uninstall,
            # the reservation made since the install that keeps the port reserved, or None)
            ("", "51330", None, "", None),
            ("8080,51329,60000-60010", "8080,51329-51330,60000-60010", None, "8080,51329,60000-60010", None),
            ("51000-52000", "51000-52000", None, "51000-52000", None),
            ("", "51330", "51000-52000", "51000-52000", "51000-52000"),
            ("", "51330", "51330-51331", "51330-51331", "51330-51331"),
            ("8080", "8080,51330", "8080,9000,51330", "8080,9000", None),
        ]
        for before, installed, later, after, held in cases:
            with self.subTest(before=before, later=later):
                self.set_reserved(before)
                self.assertEqual(self.reserved(), before)
                self.sh(SRC + "/scripts/install.sh")
                self.assertEqual(self.reserved(), installed)
                conf = self.sb.read(self.host, SYSCTL_FILE).decode()
                self.assertIn("\nnet.ipv4.ip_local_reserved_ports = %s\n" % installed, conf)
                # A reinstall keeps the list and what the first install found.
                self.sh(SRC + "/scripts/install.sh")
                self.assertEqual(self.reserved(), installed)
                self.assertEqual(self.sb.read(self.host, SYSCTL_FILE).decode(), conf)
                if later is not None:
                    self.set_reserved(later)
                said = self.sh(SRC + "/scripts/uninstall.sh").stdout
                self.assertFalse(self.exists(SYSCTL_FILE))
                self.assertEqual(self.reserved(), after)
                if held:
                    self.assertIn(since % held, said)
                else:
                    self.assertNotIn("stays reserved", said)

    def test_a_client_retrying_the_closed_port_never_connects_to_itself(self):
        """While the installed service is down, a client that retries connect() to its port is never
        given that port as its own (TCP simultaneous open), which would hold it against a new
        KRService. The host's ephemeral range is narrowed to the 21 ports around 51330 so that every
        port of the range comes up many times in the 20 s."""
        r = self.sb.run_in(self.host, ["sh", "-c", "echo '51320 51340' > /proc/sys/net/ipv4/ip_local_port_range"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.sh(SRC + "/scripts/install.sh")
        self.assertIn("51330", self.reserved().split(","))
        pid = self.service_pid()
        self.sh("-c", "kill %d; for i in $(seq 100); do kill -0 %d 2>/dev/null || exit 0; sleep 0.1; done; exit 1"
                % (pid, pid))
        r = self.sb.run_in(self.host, ["python3", "-c", RETRY_CONNECT, "20"], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        tries, itself = map(int, r.stdout.split())
        print("%d connects, %d to itself" % (tries, itself))
        self.assertGreater(tries, 100)
        self.assertEqual(itself, 0)

        self.sh(SRC + "/scripts/uninstall.sh")
        self.assertNotIn("51330", self.reserved().split(","))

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
