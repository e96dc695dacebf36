"""kvcli's log export end to end, by a member of "koravel" and by root with that user's HOME (as "su -m"
leaves it): the archive holds the entries of the folders that kvcli opened, each under its own name and
with its own bytes, whatever the names say and whatever the user does to the folder meanwhile."""

import gzip
import os
import shutil
import tarfile
import unittest
import zlib

from kvsb import KVCLI, SERVICE_LOG, SandboxTest, requires_root

KEY_FILE = "/etc/Veltrane/Koravel/Config/ipc.key"
USER = "kvuser"
HOME = "/home/" + USER
GUI = HOME + "/.Veltrane/Koravel/log"
SERVICE_DIR = os.path.dirname(SERVICE_LOG)
SECRET = b"root-only bytes 5d1c9e"

# Names that tar would read as quoted text, as options or as more than one line; each file holds its
# own name. "x" is what tar made of "\170".
HOSTILE = [b"\\056\\056\\057" * 5 + b"etc\\057kv-secret", b"\\170", b"w\\\\n", b"x", b"--remove-files", b"-C",
           b"--exclude=*", b"--directory=..", b"-T", b"line\nfeed", b"\n", b"ctl\x01\x1b[2J\x7f", b"tab\tcr\r",
           b"\xff\xfe not utf-8"]


@requires_root
class LogExportTest(SandboxTest):
    def setUp(self):
        super().setUp()
        for cmd in (["groupadd", "-f", "koravel"], ["useradd", "-m", "-G", "koravel", USER],
                    ["sh", "-c", "mkdir -p %s && chown -R %s: %s/.Veltrane" % (GUI, USER, HOME)]):
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.uid, self.gid = (int(self.sb.run_in(self.host, ["id", flag, USER]).stdout) for flag in ("-u", "-g"))
        key = self.sb.path(self.host, KEY_FILE)
        os.makedirs(os.path.dirname(key), exist_ok=True)
        with open(key, "w") as f:
            f.write("Kv0123456789abcdefghijklmnopqrst")
        os.chown(key, 0, int(self.sb.run_in(self.host, ["getent", "group", "koravel"]).stdout.split(":")[2]))
        os.chmod(key, 0o640)
        self.start()

    def inside(self, path):
        return os.fsencode(self.sb.path(self.host, path))

    def put(self, path, data, mode=0o644, owner=None):
        """A file inside the host with `data`, of the user unless `owner` says otherwise."""
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        os.write(fd, data)
        os.close(fd)
        os.chown(path, *(owner or (self.uid, self.gid)))

    def export(self, out, as_user, home=HOME):
        """`kvcli log export -p OUT` (without -p when OUT is None) with the user's HOME (or `home`), by the
        user or by root: (status, output)."""
        argv = ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups"] if as_user else []
        r = self.sb.run_in(self.host, argv + [KVCLI, "log", "export"] + (["-p", out] if out else []), input="",
                           env=dict(os.environ, HOME=home), timeout=120)
        return r.returncode, r.stdout + r.stderr

    def archive_in(self, out):
        """The one archive in the export folder `out`: its raw tar bytes and its members by name."""
        folder = self.sb.path(self.host, out)
        (name,) = [n for n in os.listdir(folder) if n.startswith("KoravelLog-")]
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            raw = gzip.decompress(f.read())
        with tarfile.open(path) as t:
            members = [(os.fsencode(m.name).rstrip(b"/"), m, t.extractfile(m).read() if m.isfile() else None)
                       for m in t.getmembers()]
        names = [n for n, _, _ in members]
        self.assertEqual(len(names), len(set(names)), "a name archived twice: %r" % names)
        return raw, {n: (m, data) for n, m, data in members}

    def expected(self):
        """What both folders hold, as the archive names it."""
        names = []
        for folder in (SERVICE_DIR, GUI):
            top = self.inside(folder)
            for where, dirs, files in os.walk(top):
                rel = os.path.relpath(where, top)
                prefix = b"./" if rel == b"." else b"./" + rel + b"/"
                names += [prefix + n for n in dirs + files]
        return sorted(names)

    def test_every_name_is_archived_as_written(self):
        with open(self.sb.path(self.host, "/etc/kv-secret"), "wb") as f:
            f.write(SECRET)
        os.chmod(self.sb.path(self.host, "/etc/kv-secret"), 0o600)
        gui = self.inside(GUI)
        for name in HOSTILE:
            self.put(os.path.join(gui, name), name)
        sub = os.path.join(gui, b"sub\\n")
        os.mkdir(sub)
        os.chown(sub, self.uid, self.gid)
        for name in (b"\\170", b"-T", b"\n"):
            self.put(os.path.join(sub, name), b"sub:" + name)
        os.symlink(b"/etc/kv-secret", os.path.join(gui, b"\\056\\056"))
        os.lchown(os.path.join(gui, b"\\056\\056"), self.uid, self.gid)
        os.mkfifo(os.path.join(gui, b"fifo\\"))
        os.chown(os.path.join(gui, b"fifo\\"), self.uid, self.gid)

        for out, as_user in (("/tmp/by-user", True), ("/tmp/by-root", False)):
            status, said = self.export(out, as_user)
            self.assertEqual((status, said.splitlines()[-1:]), (0, ["Log files save to '%s/' directory." % out]), said)
            raw, members = self.archive_in(out)
            self.assertEqual(sorted(members), self.expected(), out)
            self.assertFalse([n for n in members if n.endswith(b"etc/kv-secret")], out)
            self.assertFalse(SECRET in raw, "root-only bytes in the archive of " + out)
            for name in HOSTILE:
                self.assertEqual(members[b"./" + name][1], name, (out, name))
            for name in (b"\\170", b"-T", b"\n"):
                self.assertEqual(members[b"./sub\\n/" + name][1], b"sub:" + name, (out, name))
            self.assertTrue(members[b"./sub\\n"][0].isdir(), out)
            link = members[b"./\\056\\056"][0]
            self.assertEqual((link.issym(), link.linkname), (True, "/etc/kv-secret"), out)
            self.assertTrue(members[b"./fifo\\"][0].isfifo(), out)
            for name in (b"./ip-address.txt", b"./os.txt", b"./krservice.log"):
                self.assertIn(name, members, out)

        # A file in the service log folder that the user may not read fails the user's export, and the
        # archive begun goes with it.
        self.put(self.sb.path(self.host, SERVICE_DIR + "/root-only.log"), SECRET, 0o600, (0, 0))
        status, said = self.export("/tmp/fails", True)
        self.assertEqual(status, 1, said)
        self.assertRegex(said, r"^Failed to export logs: export log failed: compress log file failed: .*"
                               r"/var/log/Veltrane/Koravel/root-only.log: Permission denied\n$")
        self.assertEqual(os.listdir(self.sb.path(self.host, "/tmp/fails")), [])

        # An archive made in the snapshot folder holds everything but itself.
        status, said = self.export(GUI, False)
        self.assertEqual(status, 0, said)
        (archive,) = [n for n in os.listdir(gui) if n.startswith(b"KoravelLog-")]
        _, members = self.archive_in(GUI)
        self.assertEqual(sorted(members), [n for n in self.expected() if n != b"./" + archive])

    def test_a_folder_swapped_for_a_link_during_the_export(self):
        """The user swaps the snapshot folder for a link to a folder of root's as soon as the snapshot's
        last file appears, while root exports with the user's HOME."""
        keys = self.inside("/root/kvsecrets")
        os.mkdir(keys, 0o700)
        gui = self.inside(GUI)
        for name in (b"id_rsa", b"ui.log"):
            self.put(os.path.join(keys, name), SECRET, 0o600, (0, 0))
            self.put(os.path.join(gui, name), b"the user's own " + name)
        racer = ("import os, sys, time\n"
                 "gui, target = sys.argv[1], sys.argv[2]\n"
                 "deadline = time.time() + 60\n"
                 "while not os.path.exists(gui + '/os.txt'):\n"
                 "    if time.time() > deadline: sys.exit('no export began')\n"
                 "os.rename(gui, gui + '.real')\n"
                 "os.symlink(target, gui)\n"
                 "print('swapped')\n")
        for attempt in range(5):
            snapshot = os.path.join(gui, b"os.txt")
            if os.path.lexists(snapshot):
                os.unlink(snapshot)
            swap = self.sb.popen(self.host, ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups",
                                             "python3", "-c", racer, GUI, "/root/kvsecrets"])
            out = "/tmp/race-%d" % attempt
            status, said = self.export(out, False)
            swapped, err = swap.communicate(timeout=60)
            self.assertEqual(swapped, "swapped\n", err)
            os.unlink(gui)
            os.rename(gui + b".real", gui)
            archives = os.listdir(self.sb.path(self.host, out))
            for name in archives:
                with open(os.path.join(self.sb.path(self.host, out), name), "rb") as f:
                    raw = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(f.read())
                self.assertFalse(SECRET in raw, "root-only bytes in attempt %d: %s" % (attempt, said))
            if status != 0:
                self.assertEqual(archives, [], said)
                continue
            _, members = self.archive_in(out)
            self.assertEqual(members[b"./id_rsa"][1], b"the user's own id_rsa", attempt)

    def home_and_target(self):
        """The user's home, its Downloads and .Veltrane inside the host, and a folder of root's."""
        target = self.inside("/etc/kvtarget")
        os.mkdir(target, 0o755)
        home = self.inside(HOME)
        return home, os.path.join(home, b"Downloads"), os.path.join(home, b".Veltrane"), target

    def test_root_in_the_users_home_follows_no_link(self):
        """Root's export with the user's HOME, or given a folder of the user's with -p, follows none of
        the user's links and makes nothing in a folder of a third user's."""
        r = self.sb.run_in(self.host, ["useradd", "-M", "kvother"])
        self.assertEqual(r.returncode, 0, r.stderr)
        other = int(self.sb.run_in(self.host, ["id", "-u", "kvother"]).stdout)
        home, downloads, veltrane, target = self.home_and_target()

        def refused(link_at, out, text, home=HOME):
            status, said = self.export(out, False, home)
            self.assertEqual((status, said), (1, "Failed to export logs: " + text + "\n"), link_at)
            self.assertEqual(os.listdir(target), [], link_at)

        # ~/Downloads, the default export folder, and then the snapshot folder, each a link of the
        # user's to a folder of root's.
        os.symlink(b"/etc/kvtarget", downloads)
        os.lchown(downloads, self.uid, self.gid)
        in_folder = " is a link in another user's folder: root's export follows no such link, and made nothing there"
        refused("Downloads", None, HOME + "/Downloads" + in_folder)
        # The same folder named with -p by root with its own HOME, and a link of the user's in /tmp.
        refused("-p Downloads", HOME + "/Downloads/new", HOME + "/Downloads" + in_folder, "/root")
        os.symlink(b"/etc/kvtarget", self.inside("/tmp/kvlink"))
        os.lchown(self.inside("/tmp/kvlink"), self.uid, self.gid)
        refused("-p a user's link", "/tmp/kvlink", "/tmp/kvlink is another user's link: root's export follows no "
                                                   "such link, and made nothing there", "/root")
        os.unlink(downloads)
        os.rename(os.path.join(home, b".Veltrane/Koravel/log"), os.path.join(home, b".Veltrane/Koravel/real"))
        os.symlink(b"/etc/kvtarget", os.path.join(home, b".Veltrane/Koravel/log"))
        os.lchown(os.path.join(home, b".Veltrane/Koravel/log"), self.uid, self.gid)
        refused("snapshot folder", "/tmp/out", GUI + in_folder)
        self.assertEqual(os.listdir(self.inside("/tmp/out")), [])
        # An export folder below the home that is a third user's.
        os.mkdir(downloads, 0o777)
        os.chown(downloads, other, other)
        os.chmod(downloads, 0o777)
        status, said = self.export(None, False)
        self.assertEqual((status, said), (1, "Failed to export logs: %s/Downloads belongs to neither root nor uid "
                                             "%d, whose folder it lies in: root's export makes nothing there\n"
                                          % (HOME, self.uid)))
        self.assertEqual(os.listdir(downloads), [])
        self.assertEqual(os.listdir(target), [])

        # A link of root's is root's choice: -p through it exports where it leads, for root alone.
        os.symlink(b"/etc/kvtarget", self.inside("/tmp/rootlink"))
        status, said = self.export("/tmp/rootlink/logs", False, "/root")
        self.assertEqual((status, said.splitlines()[-1:]), (0, ["Log files save to '/tmp/rootlink/logs/' directory."]),
                         said)
        (archive,) = os.listdir(os.path.join(target, b"logs"))
        self.assertEqual(os.lstat(os.path.join(target, b"logs", archive)).st_uid, 0)

    def test_root_in_a_bare_home_makes_the_users(self):
        """Everything root's export makes in a bare home (folders, snapshot files and archives) is the
        user's, also in a folder given with -p below the home."""
        home, downloads, veltrane, _ = self.home_and_target()
        shutil.rmtree(veltrane)
        self.assertFalse(os.path.lexists(downloads))
        for out in (None, HOME + "/exports/today"):
            status, said = self.export(out, False)
            self.assertEqual((status, said.splitlines()[-1:]),
                             (0, ["Log files save to '%s/' directory." % (out or HOME + "/Downloads")]), said)
        found = []
        for top in (downloads, veltrane, os.path.join(home, b"exports")):
            for where, dirs, files in os.walk(top):
                for name in [b""] + dirs + files:
                    st = os.lstat(os.path.join(where, name))
                    found.append(os.path.join(where, name)[len(home):])
                    self.assertEqual((st.st_uid, st.st_gid), (self.uid, self.gid), os.path.join(where, name))
        self.assertEqual(len([n for n in found if os.path.basename(n).startswith(b"KoravelLog-")]), 2, found)
        self.assertIn(b"/.Veltrane/Koravel/log/os.txt", found)
        self.assertEqual(os.stat(os.path.join(home, b".Veltrane/Koravel/log")).st_mode & 0o777, 0o700)


if __name__ == "__main__":
    unittest.main()
