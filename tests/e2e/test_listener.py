"""KRService end to end: who may use the local listener, and that no client can use up its descriptors."""

import os
import re
import time
import unittest

from kvsb import KRSERVICE, KVFRAME, SandboxTest, requires_root

KEY_FILE = "/etc/Veltrane/Koravel/Config/ipc.key"

# Inside the host, as root: 1,100 connections opened and closed, then 2,000 held open until
# /tmp/release appears (at most 60 s).
HOLDER = r"""
import os, resource, socket, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
for _ in range(1100):
    socket.create_connection(("127.0.0.1", 51330)).close()
held = [socket.create_connection(("127.0.0.1", 51330)) for _ in range(2000)]
print("held", flush=True)
deadline = time.time() + 60
while not os.path.exists("/tmp/release") and time.time() < deadline:
    time.sleep(0.05)
"""


@requires_root
class ListenerTest(SandboxTest):
    def wait_for(self, what, check, timeout=20):
        deadline = time.time() + timeout
        while True:
            got = check()
            if got or time.time() > deadline:
                return got
            time.sleep(0.1)

    def close_wait(self):
        r = self.sb.run_in(self.host, ["ss", "-tanH", "state", "close-wait"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_held_and_abandoned_connections_leave_the_service_answering(self):
        # The service under the usual soft limit of 1,024 descriptors.
        wrapper = self.sb.path(self.host, "/tmp/krservice-1024")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nulimit -n 1024\nexec %s\n" % KRSERVICE)
        os.chmod(wrapper, 0o755)
        service = self.start(binary="/tmp/krservice-1024")

        holder = self.sb.popen(self.host, ["python3", "-c", HOLDER])
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held", holder.stderr.read() if holder.poll() else "")
        self.assertEqual(self.reply(46, '{"ctx":"h"}'), (47, '{"status":0,"state":0,"ctx":"h"}'))
        pid = service.pid()
        fds = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/status" % pid) as f:
            threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        self.assertLess(fds, 300)
        self.assertLess(threads, 200)

        open(self.sb.path(self.host, "/tmp/release"), "w").close()
        holder.communicate(timeout=60)
        self.assertEqual(holder.returncode, 0)
        # Every connection the holder left is closed by the service too: nothing stays half-closed.
        self.assertEqual(self.wait_for("no CLOSE-WAIT", lambda: self.close_wait() == ""), True, self.close_wait())
        self.assertEqual(self.reply(46, '{"ctx":"after"}'), (47, '{"status":0,"state":0,"ctx":"after"}'))
        self.assertEqual(self.wait_for("no CLOSE-WAIT", lambda: self.close_wait() == ""), True, self.close_wait())
        self.assertNotIn("read data from client failed", service.log())

    def add_users(self):
        for cmd in (["groupadd", "-f", "koravel"], ["useradd", "-M", "-G", "koravel", "kvmember"],
                    ["useradd", "-M", "kvother"]):
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)
        users = {}
        for name in ("kvmember", "kvother"):
            uid = self.sb.run_in(self.host, ["id", "-u", name]).stdout.strip()
            gid = self.sb.run_in(self.host, ["id", "-g", name]).stdout.strip()
            users[name] = (uid, gid)
        return users

    def frame_as(self, user, code, text):
        uid, gid = user
        return self.sb.run_in(self.host, ["setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
                                          KVFRAME, "--timeout", "5", str(code), text])

    def test_only_root_and_members_of_koravel_are_answered(self):
        users = self.add_users()
        service = self.start()
        # As installed, the frame key is readable by root and the group.
        key = self.sb.path(self.host, KEY_FILE)
        if os.path.exists(key):
            r = self.sb.run_in(self.host, ["sh", "-c", "chgrp koravel %s && chmod 0640 %s" % (KEY_FILE, KEY_FILE)])
            self.assertEqual(r.returncode, 0, r.stderr)

        answer = "code=47\n" + '{"status":0,"state":0,"ctx":"m"}'
        member = self.frame_as(users["kvmember"], 46, '{"ctx":"m"}')
        self.assertEqual((member.returncode, member.stdout.strip()), (0, answer), member.stderr)
        other = self.frame_as(users["kvother"], 46, '{"ctx":"m"}')
        self.assertNotEqual(other.returncode, 0)
        self.assertNotIn("code=", other.stdout)
        self.assertEqual(self.reply(46, '{"ctx":"m"}'), (47, '{"status":0,"state":0,"ctx":"m"}'))

        log = service.log()
        self.assertIn("Refused a local connection of uid %s: neither root nor a member of group \"koravel\""
                      % users["kvother"][0], log)
        self.assertNotIn("uid %s" % users["kvmember"][0], log)


if __name__ == "__main__":
    unittest.main()
