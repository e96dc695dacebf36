"""The test hosts of kvsb.sh start without the product whatever the machine holds: a host made on a
machine where scripts/install.sh ran sees none of its folders, its unit, its kvcli link, its sysctl
file, root's caches of it or the group "koravel", and the machine keeps all of them. The "machine"
is itself a test host, so nothing outside changes."""

import os
import shutil
import subprocess
import tempfile
import unittest

import kvsb
from fixtures import inside

SRC = "/opt/kvsrc"
PRODUCT = ("/etc/Veltrane", "/var/log/Veltrane", "/usr/local/koravel", "/.Veltrane", "/usr/local/bin/kvcli",
           "/etc/systemd/system/krservice.service",
           "/etc/systemd/system/multi-user.target.wants/krservice.service",
           "/etc/sysctl.d/99-zz-koravel.conf", "/root/.cache/Koravel", "/root/.Veltrane/Koravel")
# What the host must still see of the machine: a file of another program beside the product's.
KEPT = ("/root/.cache/other/file", "/etc/passwd", SRC + "/scripts/install.sh")


@kvsb.requires_root
class ProductFreeHostTest(unittest.TestCase):
    def setUp(self):
        self.sb = kvsb.Sandbox()
        self.addCleanup(self.sb.close)
        self.machine = self.sb.host("machine")

    def sh(self, script, timeout=60):
        env = dict(os.environ, KV_INSTALL_FROM=kvsb.BUILD_DIR, KVSB_STATE="/tmp/kvsb-inner", KVSB_RUN="kvtinner",
                   KVSB_BIND="")
        env.pop("LANG", None)
        env.pop("KVSB_OWNER", None)
        r = self.sb.run_in(self.machine, ["bash", "-c", script], timeout=timeout, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_a_host_on_an_installed_machine(self):
        root = self.sb.path(self.machine, SRC)
        os.makedirs(os.path.join(root, "scripts"))
        for name in ("install.sh", "service-lib.sh", "krservice.service"):
            shutil.copy(os.path.join(kvsb.SOURCE_DIR, "scripts", name), os.path.join(root, "scripts"))
        shutil.copytree(os.path.join(kvsb.SOURCE_DIR, "service", "locale"), os.path.join(root, "service", "locale"))
        # The machine after install.sh and a connection of root's: the service runs there.
        self.sh(SRC + "/scripts/install.sh >/dev/null && "
                "install -D -m 0644 %s/scripts/krservice.service /etc/systemd/system/krservice.service && "
                "mkdir -p /etc/systemd/system/multi-user.target.wants && "
                "ln -s ../krservice.service /etc/systemd/system/multi-user.target.wants/krservice.service && "
                "mkdir -p /root/.cache/Koravel/intermediate_certs /root/.Veltrane/Koravel/log /root/.cache/other && "
                "touch /root/.cache/Koravel/intermediate_certs/0a1b.der /root/.cache/other/file && "
                "test -e /.Veltrane/Koravel/device/uuid && getent group koravel >/dev/null && "
                "grep -q '^koravel:' /etc/gshadow" % SRC)
        helper = inside(self.sb, self.machine, kvsb.KVSB)

        seen = self.sh("source %s; trap sb_destroy_all EXIT; sb_host inner; sb_exec inner bash -c '"
                       "for p in %s; do if [ -e \"$p\" ] || [ -L \"$p\" ]; then echo \"present $p\"; fi; done; "
                       "for p in %s; do [ -e \"$p\" ] || echo \"missing $p\"; done; "
                       "grep -h \"^koravel:\" /etc/group /etc/gshadow; "
                       "groupadd koravel && getent group koravel >/dev/null && echo made'"
                       % (helper, " ".join(PRODUCT), " ".join(KEPT)))
        self.assertEqual(seen, "made\n")

        # The machine keeps its product, the group and its running service.
        left = self.sh("for p in %s; do [ -e \"$p\" ] || echo \"gone $p\"; done; getent group koravel >/dev/null "
                       "|| echo 'no group'; kill -0 \"$(cat /run/koravel/krservice.pid)\" || echo 'no service'"
                       % " ".join(PRODUCT))
        self.assertEqual(left, "")


class RunFolderTest(unittest.TestCase):
    def test_a_sweep_never_finds_a_live_run_without_its_owner(self):
        # One run claims its folder as each of its hosts is made and other runs are made beside
        # it, while sb_sweep's check looks at every run folder: an owner file missing or empty for
        # a moment made it take a live run's hosts down.
        script = """
            source "$1"
            export KVSB_STATE=$2
            ( export KVSB_OWNER=$$
              for i in $(seq 500); do
                KVSB_RUN=kvtlive kvsb_claim
                [ $((i % 100)) -ne 0 ] || KVSB_RUN=kvtother$i kvsb_claim
              done
              touch "$KVSB_STATE/done" ) &
            taken=0
            while [ ! -e "$KVSB_STATE/done" ]; do
              for d in "$KVSB_STATE"/kvt*; do
                [ -d "$d" ] || continue
                kvsb_owned "$d" || taken=$((taken + 1))
              done
            done
            wait
            echo "$taken"
        """
        with tempfile.TemporaryDirectory() as state:
            r = subprocess.run(["bash", "-c", script, "test", kvsb.KVSB, state], capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "0\n", r.stderr)
            runs = sorted(n for n in os.listdir(state) if n.startswith("kvt"))
            self.assertEqual(len(runs), 6, runs)
            for run in runs:
                self.assertGreater(os.path.getsize(os.path.join(state, run, "owner")), 0, run)


if __name__ == "__main__":
    unittest.main()
