"""kvcli end to end: it speaks only to root's service. While KRService is down its port is anyone's:
a program of another user that listens there, even one that answers with validly signed replies,
gets not one byte from kvcli, on its first connection or on the interrupt path's own; kvcli ends
with status 1 and says who holds the port."""

import json
import os
import time
import unittest

from kvsb import KVCLI, KVFRAME, SandboxTest, requires_root, run_on_terminal

KEY_FILE = "/etc/Veltrane/Koravel/Config/ipc.key"
READY = "/tmp/stand-in-ready"
STOP = "/tmp/stand-in-stop"

# In the host, as another user: listens on the service's port (touching READY once it does) until
# STOP appears (at most 60 s), reads what every client sends (until its close or reset) and prints {"connections": n, "bytes": n}
# at the end. argv[1] is the mode: "ipv4" listens on 127.0.0.1:51330; "dual" on [::]:51330 without
# IPV6_V6ONLY, so that it accepts 127.0.0.1 too; "close" on 127.0.0.1:51330 without SO_REUSEADDR,
# closing every connection as soon as it accepts it; "replay", with argv[2] a JSON object of reply
# texts by request code, stands in for the service: each whole frame it reads is answered with the
# recorded reply of its code (or the state reply), signed with the frame key it can read, as a member
# can.
STAND_IN = r"""
import hashlib, hmac, json, os, select, socket, sys, time
mode = sys.argv[1]
replies = json.loads(sys.argv[2]) if mode == "replay" else None
key = None
if replies is not None:
    with open(%(key)r, "rb") as f:
        key = f.read().strip()

def signed(code, text):
    mac = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()
    body = text[:-1] + ("," if text.strip() != "{}" else "") + '"signature":"%%s"}' %% mac
    data = body.encode()
    return bytes([code]) + len(data).to_bytes(2, "big") + data

if mode == "dual":
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
else:
    s = socket.socket()
if mode != "close":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::" if mode == "dual" else "127.0.0.1", 51330))
s.listen(16)
open(%(ready)r, "w").close()
clients, buffers, connections, received = [s], {}, 0, 0
deadline = time.time() + 60
while not os.path.exists(%(stop)r) and time.time() < deadline:
    for r in select.select(clients, [], [], 0.1)[0]:
        if r is s:
            try:
                c = s.accept()[0]
            except ConnectionAbortedError:  # kvcli's reset came first
                continue
            connections += 1
            if mode == "close":
                c.close()
                continue
            clients.append(c)
            buffers[c] = b""
            continue
        try:
            data = r.recv(65536)
        except ConnectionResetError:  # kvcli refuses with a reset
            data = b""
        if not data:
            clients.remove(r)
            r.close()
            continue
        received += len(data)
        buffers[r] += data
        while replies is not None and len(buffers[r]) >= 3:
            size = 3 + int.from_bytes(buffers[r][1:3], "big")
            if len(buffers[r]) < size:
                break
            code = buffers[r][0]
            buffers[r] = buffers[r][size:]
            r.sendall(signed(code + 1, replies.get(str(code), replies["46"])))
print(json.dumps({"connections": connections, "bytes": received}), flush=True)
""" % {"key": KEY_FILE, "ready": READY, "stop": STOP}

# In the host: binds 127.0.0.1:51330 as KRService's listener does (SO_REUSEADDR) and listens;
# prints "bound" or the error.
BIND_AS_SERVICE = r"""
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 51330))
    s.listen(16)
    print("bound")
except OSError as e:
    print(e)
"""


@requires_root
class KvcliPeerTest(SandboxTest):
    def setUp(self):
        super().setUp()
        for cmd in (["groupadd", "-f", "koravel"], ["useradd", "-M", "-G", "koravel", "kvmember"],
                    ["useradd", "-M", "kvother"]):
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.uid = {name: self.sb.run_in(self.host, ["id", "-u", name]).stdout.strip()
                    for name in ("kvmember", "kvother")}

    def stand_in(self, user, mode="ipv4", replies=None, before=()):
        """The stand-in listener as `user` (with the user's groups), its command line after `before`;
        returns once it listens."""
        argv = [*before, "setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "python3", "-c",
                STAND_IN, mode]
        if replies is not None:
            argv.append(json.dumps(replies))
        proc = self.sb.popen(self.host, argv)
        self.addCleanup(proc.kill)
        deadline = time.time() + 20
        while not os.path.exists(self.sb.path(self.host, READY)):
            if proc.poll() is not None or time.time() > deadline:
                self.fail("the stand-in does not listen: %s %s" % proc.communicate(timeout=5))
            time.sleep(0.05)
        return proc

    def stand_in_result(self, proc):
        """What the stand-in got: {"connections": n, "bytes": n}."""
        open(self.sb.path(self.host, STOP), "w").close()
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        return json.loads(out)

    def assert_refused(self, status, screen, user):
        self.assertEqual(status, 1, screen)
        self.assertIn("Error: 127.0.0.1:51330 is held by another user (uid %s), not by root: KRService is not "
                      "running\n" % self.uid[user], screen)

    def test_a_user_outside_the_group_holding_the_port_gets_nothing(self):
        # On 127.0.0.1, and on [::] taking IPv4 too, where the kernel shows the listener's end of
        # kvcli's IPv4 connection as an IPv6 socket (::ffff:127.0.0.1).
        for mode in ("ipv4", "dual"):
            listener = self.stand_in("kvother", mode)
            for argv in (["status"], ["connection", "list"]):
                with self.subTest(mode=mode, argv=argv):
                    status, screen = self.kvcli(*argv)
                    self.assert_refused(status, screen, "kvother")
            got = self.stand_in_result(listener)
            self.assertGreaterEqual(got["connections"], 1, got)
            self.assertEqual(got["bytes"], 0, got)
            os.remove(self.sb.path(self.host, READY))
            os.remove(self.sb.path(self.host, STOP))

    def bind_as_service(self):
        r = self.sb.run_in(self.host, ["python3", "-c", BIND_AS_SERVICE])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_a_refused_connection_leaves_no_time_wait_on_the_port(self):
        """Where the port is not reserved (as in a test host), a time-wait socket at 127.0.0.1:51330
        would keep a new KRService from binding for a minute: kvcli resets what it refuses. The
        cases: kvcli given 51330 as its own port, so that it connects to itself; a member's listener
        that accepts and closes at once, so that its end would wait after kvcli's close."""
        # The only ephemeral port is the service's: kvcli's connect() is a simultaneous open.
        range_file = "/proc/sys/net/ipv4/ip_local_port_range"
        ports = self.sb.run_in(self.host, ["cat", range_file]).stdout.split()
        set_range = "echo '%s %s' > " + range_file
        r = self.sb.run_in(self.host, ["sh", "-c", set_range % ("51330", "51330")])
        self.assertEqual(r.returncode, 0, r.stderr)
        status, screen = self.kvcli("status")
        r = self.sb.run_in(self.host, ["sh", "-c", set_range % tuple(ports)])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(status, 1, screen)
        self.assertIn("Error: the connection to 127.0.0.1:51330 led back to kvcli's own socket: KRService is not "
                      "running\n", screen)
        self.assertEqual(self.bind_as_service(), "bound")

        # The listener closes its end before kvcli looks: both run on one CPU, where the listener, a
        # real-time task, takes the CPU as soon as kvcli's connect() wakes it.
        cpu = str(min(os.sched_getaffinity(0)))
        for run in range(3):
            listener = self.stand_in("kvmember", "close", before=("taskset", "-c", cpu, "chrt", "-f", "1"))
            status, screen = run_on_terminal(self.sb, self.host, ["taskset", "-c", cpu, KVCLI, "status"],
                                             timeout=self.KVCLI_TIMEOUT)
            self.assertEqual(status, 1, screen)
            got = self.stand_in_result(listener)
            self.assertEqual(got["connections"], 1, got)
            self.assertEqual(self.bind_as_service(), "bound", "run %d: %s" % (run, screen))
            os.remove(self.sb.path(self.host, READY))
            os.remove(self.sb.path(self.host, STOP))

    def test_a_member_replaying_the_services_signed_replies_gets_no_frame(self):
        # Replies of the real service, as a member records them (members read the frame key).
        key = self.sb.path(self.host, KEY_FILE)
        os.makedirs(os.path.dirname(key), exist_ok=True)
        with open(key, "w") as f:
            f.write("k" * 32)
        r = self.sb.run_in(self.host, ["sh", "-c", "chgrp koravel %s && chmod 0640 %s" % (KEY_FILE, KEY_FILE)])
        self.assertEqual(r.returncode, 0, r.stderr)
        service = self.start()
        replies = {}
        for code in (50, 46):
            r = self.sb.run_in(self.host, ["setpriv", "--reuid=kvmember", "--regid=kvmember", "--init-groups",
                                           KVFRAME, str(code), "{}"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            replies[str(code)] = r.stdout.splitlines()[1]
        service.kill()

        listener = self.stand_in("kvmember", "replay", replies)
        status, screen = self.kvcli("status")
        self.assert_refused(status, screen, "kvmember")
        got = self.stand_in_result(listener)
        self.assertGreaterEqual(got["connections"], 1, got)
        self.assertEqual(got["bytes"], 0, got)

    def test_the_interrupt_path_sends_nothing_to_another_users_listener(self):
        """kvcli waits at a prompt on its connection to the real service; the service dies and
        another user takes the port; the interrupt (Ctrl-C) dials its own connection to it."""
        service = self.start()
        listeners = []

        def take_port_and_interrupt():
            service.kill()
            listeners.append(self.stand_in("kvother"))
            return "\x03"

        status, screen = run_on_terminal(self.sb, self.host,
                                         [KVCLI, "proxy", "enable", "-s", "203.0.113.7:3128", "-u", "bob"],
                                         [("Input password: ", take_port_and_interrupt)], self.KVCLI_TIMEOUT)
        self.assertIn("Got kill signal.", screen)
        self.assert_refused(status, screen, "kvother")
        self.assertEqual(len(listeners), 1, screen)
        got = self.stand_in_result(listeners[0])
        self.assertGreaterEqual(got["connections"], 1, got)
        self.assertEqual(got["bytes"], 0, got)


if __name__ == "__main__":
    unittest.main()
