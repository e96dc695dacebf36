"""scripts/try-it.sh and tests/e2e/try_it.py: which build folder they run from (and what they build
there), the reason given when the test hosts cannot be made, the readiness check of a host's holder
inside a container, and the whole walk-through on a terminal from a folder that only install.sh's
build made."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import kvsb

PROGRAMS = ("service/KRService", "cli/kvcli", "tests/appliance/kvappliance", "tests/tools/kvframe")


def executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


@kvsb.requires_root  # try-it.sh stops at once for any other user
class BuildFolderTest(unittest.TestCase):
    """try-it.sh in a copy of the tree whose build folders are laid out as after test.sh or install.sh.
    A stand-in cmake records what would be built; a stand-in try_it.py records the folder it was given."""

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="kv-try-it-")
        self.addCleanup(shutil.rmtree, self.tree)
        os.makedirs(os.path.join(self.tree, "scripts"))
        for name in ("try-it.sh", "build.sh"):
            shutil.copy(os.path.join(kvsb.SOURCE_DIR, "scripts", name), os.path.join(self.tree, "scripts"))
        self.log = os.path.join(self.tree, "log")
        executable(os.path.join(self.tree, "bin", "cmake"), '#!/bin/sh\necho "cmake $*" >>%s\n' % self.log)
        executable(os.path.join(self.tree, "tests", "e2e", "try_it.py"),
                   'import os\nopen(%r, "a").write("run " + os.environ["KV_BUILD_DIR"] + "\\n")\n' % self.log)

    def folder(self, name, programs=PROGRAMS, configured=True):
        if configured:
            executable(os.path.join(self.tree, name, "CMakeCache.txt"), "")
        for p in programs:
            executable(os.path.join(self.tree, name, p), "")

    def try_it(self):
        env = dict(os.environ, PATH=os.path.join(self.tree, "bin") + ":" + os.environ["PATH"])
        env.pop("KV_BUILD_DIR", None)
        r = subprocess.run(["bash", os.path.join(self.tree, "scripts", "try-it.sh")], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.log) as f:
            return re.sub(r"-j \d+", "-j N", f.read().replace(self.tree, "T")).splitlines()

    def test_choice_of_folder(self):
        targets = "--target KRService kvcli kvappliance kvframe"
        cases = [
            # After install.sh: build-release holds KRService and kvcli; only the appliance and the frame
            # tool are built.
            ("install only", lambda: self.folder("build-release", PROGRAMS[:2]),
             ["cmake --build T/build-release -j N --target kvappliance kvframe", "run T/build-release"]),
            # Every program already there: nothing is built.
            ("release complete", lambda: self.folder("build-release"), ["run T/build-release"]),
            ("both complete", lambda: (self.folder("build"), self.folder("build-release")), ["run T/build"]),
            # A half-built build/ loses to a complete build-release/.
            ("build partial", lambda: (self.folder("build", PROGRAMS[:1]), self.folder("build-release")),
             ["run T/build-release"]),
            ("build configured", lambda: (self.folder("build", ()), self.folder("build-release", PROGRAMS[:2])),
             ["cmake --build T/build -j N " + targets, "run T/build"]),
            # No build at all: build.sh configures build/ and builds only those three.
            ("none", lambda: None,
             ["cmake -S . -B T/build -G Ninja", "cmake --build T/build -j N " + targets, "run T/build"]),
        ]
        for name, lay_out, expected in cases:
            with self.subTest(name):
                for d in ("build", "build-release"):
                    shutil.rmtree(os.path.join(self.tree, d), ignore_errors=True)
                if os.path.exists(self.log):
                    os.remove(self.log)
                lay_out()
                self.assertEqual(self.try_it(), expected)


@kvsb.requires_root
class WalkThroughTest(unittest.TestCase):
    """The README's first path: scripts/try-it.sh on a terminal, from a build folder that only install.sh's
    build step made (KRService and kvcli of a release; kept beside the suite's build for the next run, the
    programs try-it adds removed again first)."""

    def test_from_the_release_that_install_builds(self):
        folder = os.path.join(kvsb.BUILD_DIR, "try-it-release")
        env = dict(os.environ, KV_BUILD_DIR=folder)
        env.pop("LANG", None)
        if shutil.which("ccache"):
            env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
            env.setdefault("CMAKE_C_COMPILER_LAUNCHER", "ccache")
        r = subprocess.run(["bash", os.path.join(kvsb.SOURCE_DIR, "scripts", "build-release.sh")], env=env,
                           capture_output=True, text=True, timeout=3000)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        for p in PROGRAMS[2:]:
            if os.path.exists(os.path.join(folder, p)):
                os.remove(os.path.join(folder, p))
        status, screen = kvsb.run_argv_on_terminal(
            ["setsid", "--wait", "--ctty", "bash", os.path.join(kvsb.SOURCE_DIR, "scripts", "try-it.sh")],
            answers=[("Do you want to proceed?", "T\n")], timeout=1500, env=env)
        self.assertEqual(status, 0, screen[-4000:])
        self.assertNotIn("Traceback", screen)
        self.assertIn("try-it: building kvappliance kvframe in " + folder, screen)
        for text in ("Connected!!!", "3 packets transmitted, 3 received", "Koravel has been connected.",
                     "Disconnecting...", "the host's routes before connecting",
                     "the host's routes after disconnecting: as they were before", "The two test hosts are gone."):
            self.assertIn(text, screen, screen[-4000:])


class HostsFailTest(unittest.TestCase):
    """try_it.py with an `ip` that cannot add a network namespace: the user reads kvsb.sh's reason."""

    def test_reason_and_status(self):
        with tempfile.TemporaryDirectory() as tmp:
            executable(os.path.join(tmp, "bin", "ip"),
                       '#!/bin/sh\n[ "$1 $2" = "netns add" ] && { echo "ip: mount of /run/netns: Permission denied" >&2; '
                       'exit 1; }\nexec %s "$@"\n' % (shutil.which("ip") or "/usr/sbin/ip"))
            env = dict(os.environ, PATH=os.path.join(tmp, "bin") + ":" + os.environ["PATH"],
                       KVSB_STATE=os.path.join(tmp, "state"))
            r = subprocess.run([sys.executable, os.path.join(kvsb.HERE, "try_it.py")], env=env,
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertNotIn("Traceback", r.stderr)
        self.assertIn("try-it: The test hosts could not be made: ip: mount of /run/netns: Permission denied",
                      r.stderr)


    def test_a_missing_program_is_named(self):
        # A folder without the frame tool (as install.sh leaves build-release): its name, not a
        # traceback, and no host is made.
        with tempfile.TemporaryDirectory() as tmp:
            for p in PROGRAMS[:3]:
                executable(os.path.join(tmp, "build", p), "")
            env = dict(os.environ, KV_BUILD_DIR=os.path.join(tmp, "build"), KVSB_STATE=os.path.join(tmp, "state"))
            r = subprocess.run([sys.executable, os.path.join(kvsb.HERE, "try_it.py")], env=env,
                               capture_output=True, text=True, timeout=120)
            self.assertFalse(os.path.exists(os.path.join(tmp, "state")))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(r.stderr.strip(), "try-it: %s/build/tests/tools/kvframe is missing; scripts/try-it.sh builds it."
                         % tmp)


class RootedTest(unittest.TestCase):
    """The holder is ready once its root is the overlay, however the kernel shows that path."""

    def test_roots(self):
        for root, ready in [("/mnt/root", True), ("/mnt/root/mnt/root", True), ("/", False),
                            ("/mnt", False), ("/mnt/rootfs", False), ("", False)]:
            with self.subTest(root):
                r = subprocess.run(["bash", "-c", 'source "$0"; kvsb_rooted "$1"', kvsb.KVSB, root])
                self.assertEqual(r.returncode == 0, ready)


if __name__ == "__main__":
    unittest.main()
