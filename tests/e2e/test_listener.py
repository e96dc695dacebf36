"""KRService end to end: who may use the local listener, and that no client can use up its descriptors."""

import json
import os
import re
import time
import unittest

from fixtures import service_log_texts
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

# Inside the host, as a member, for argv[1] seconds (at most 200,000 connections): connections broken
# off inside a frame, and connections reset at once. Prints how many.
BREAKER = r"""
import socket, struct, sys, time
deadline = time.time() + float(sys.argv[1])
n = 0
while time.time() < deadline and n < 200000:
    s = socket.create_connection(("127.0.0.1", 51330))
    if n % 2:
        s.sendall(b"\x3e\x00\x40{")
    else:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    n += 1
print(n)
"""

# Inside the host, as a member, five times: a connection that is held while the service admits it,
# and right behind it one that writes a request and closes 20 ms after it connected.
WRITE_AND_CLOSE = r"""
import socket, time
for _ in range(5):
    held = socket.create_connection(("127.0.0.1", 51330))
    quick = socket.create_connection(("127.0.0.1", 51330))
    time.sleep(0.02)
    quick.sendall(b"\x2e\x00\x02{}")
    quick.close()
    time.sleep(2)
    held.close()
"""

# How long the flood of the log test lasts.
FLOOD_SECONDS = 60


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

    @staticmethod
    def as_user(user, *cmd):
        """The command as the user (uid, gid) of add_users, without supplementary groups."""
        uid, gid = user
        return ["setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", *cmd]

    def frame_as(self, user, code, text):
        return self.sb.run_in(self.host, self.as_user(user, KVFRAME, "--timeout", "5", str(code), text))

    def share_key_with_group(self):
        """As installed, the frame key is readable by root and the group."""
        key = self.sb.path(self.host, KEY_FILE)
        if os.path.exists(key):
            r = self.sb.run_in(self.host, ["sh", "-c", "chgrp koravel %s && chmod 0640 %s" % (KEY_FILE, KEY_FILE)])
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_only_root_and_members_of_koravel_are_answered(self):
        users = self.add_users()
        service = self.start()
        self.share_key_with_group()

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

    def test_a_client_that_shuts_its_sending_side_is_answered(self):
        """A client that sends its requests and then shuts its sending side (nc -N, socat, small
        scripts) still reads: each request is run and answered, one that changes something too."""
        self.start()
        cases = [
            ("two state queries", ["--count", "2", "46", '{"ctx":"q"}'],
             ["code=47", '{"status":0,"state":0,"ctx":"q"}'] * 2),
            ("a setting", ["62", '{"mtu":1300,"ctx":"s"}'], ["code=63", '{"status":0,"content":{},"ctx":"s"}']),
        ]
        for what, argv, want in cases:
            with self.subTest(what):
                r = self.sb.run_in(self.host, [KVFRAME, "--timeout", "20", "--half-close", *argv])
                self.assertEqual((r.returncode, r.stdout.splitlines()), (0, want), r.stderr)
        code, text = self.reply(60, '{"setting":"mtu"}')
        self.assertEqual((code, text), (61, '{"status":0,"content":{"config":{"mtu":1300}}}'))
        # A login, which waits for the request lock and the appliance (none answers here), is
        # answered too.
        r = self.sb.run_in(self.host, [KVFRAME, "--timeout", "60", "--half-close", "8",
                                       '{"profile":{"name":"n","server":"198.51.100.77","domain":"d",'
                                       '"username":"u","password":"p"},"ctx":"l"}'], timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0], "code=9", r.stdout)
        self.assertIn('"ctx":"l"', r.stdout)

    def test_a_client_that_writes_and_closes_while_another_is_admitted_is_not_refused(self):
        """The owner of a client is looked up as it is accepted: one that writes its request and
        closes while the service is still admitting another client (a member's, whose groups take a
        while to read from a long /etc/group) is known all the same, and not refused."""
        users = self.add_users()
        group = self.sb.path(self.host, "/etc/group")
        with open(group) as f:
            lines = f.read().splitlines()
        ours = [l for l in lines if l.startswith("koravel:")]
        with open(group, "w") as f:
            f.write("\n".join([l for l in lines if not l.startswith("koravel:")] +
                              ["filler%d:x:%d:" % (i, 100000 + i) for i in range(300000)] + ours) + "\n")
        service = self.start()
        r = self.sb.run_in(self.host, self.as_user(users["kvmember"], "python3", "-c", WRITE_AND_CLOSE), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(1.5)  # a count of refusals left out is written within a second
        log = service.log()
        refused = 0
        for m in re.finditer(r"its owner is unknown: [^\n]*?(?: \((\d+) more refused local connections were not "
                             r"logged\))?\n", log):
            refused += 1 + int(m.group(1) or 0)
        refused += sum(int(n) for n in re.findall(r"\] (\d+) refused local connections were not logged", log))
        self.assertEqual(refused, 0, log[-3000:])

    def test_a_members_flood_leaves_the_start_up_lines_in_the_log(self):
        """A minute of a member's flood: settings updates with debugOn and large members, one after
        another, and connections broken off inside a frame or reset. What each request writes to the
        log is bounded, and so is what a second of them writes: the log or its backup still holds the
        start-up lines afterwards."""
        users = self.add_users()
        service = self.start()
        self.share_key_with_group()
        big = "b" * 15000
        update = json.dumps({"debugOn": True, "useBrowser": big,
                             "proxy": {"enabled": False, "server": big, "port": "1", "username": big}})
        member = self.as_user(users["kvmember"])
        flood = self.sb.popen(self.host, member + ["timeout", str(FLOOD_SECONDS), KVFRAME, "--timeout", "10",
                                                    "--count", "1000000", "62", update])
        self.addCleanup(flood.kill)
        breaker = self.sb.popen(self.host, member + ["python3", "-c", BREAKER, str(FLOOD_SECONDS)])
        self.addCleanup(breaker.kill)
        out, err = flood.communicate(timeout=FLOOD_SECONDS + 60)
        answered = out.count("code=63")
        broken, berr = breaker.communicate(timeout=FLOOD_SECONDS + 60)
        self.assertEqual(breaker.returncode, 0, berr)
        self.assertGreater(answered, 100, err)
        self.assertGreater(int(broken), 100)
        self.assertEqual(self.reply(46, '{"ctx":"after"}'), (47, '{"status":0,"state":0,"ctx":"after"}'))

        texts = service_log_texts(self.sb, self.host)
        log = "".join(texts)
        size = sum(len(t) for t in texts)
        print("flood: %d updates answered, %d connections broken; %d bytes of log in %d files"
              % (answered, int(broken), size, len(texts)))
        # Not assertIn: its message would hold the whole log.
        self.assertTrue("App           : KRService" in log, "the start-up lines are gone (%d bytes of log)" % size)
        self.assertTrue("more settings updates were not logged" in log)
        self.assertTrue("failed reads of local clients were not logged" in log)


if __name__ == "__main__":
    unittest.main()
