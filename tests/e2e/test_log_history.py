"""KRService end to end: the log keeps its history against any member of "koravel".

A member's requests write at most the members' budget of log lines a second and of bytes, whatever
handler they run, and so do the threads of a member's login and tunnel; every text of a request or of
an appliance that a line carries is cut to a few KiB; root's lines are always written, its settings
lines included.

KV_SOAK=1 runs the flood of login starts for ten minutes (KV_FLOOD_SECONDS sets another length).
"""

import json
import os
import threading
import time
import unittest

from fixtures import IDLE, SESSION, SESSION_LOGIN, TUN, TUNNEL, office, service_log_texts
from kvsb import KVCLI, KVFRAME, ApplianceTest, SandboxTest, requires_root

BANNER = "App           : KRService"
# How long the member's flood of profile requests lasts, and at most how many requests each of its
# clients sends.
FLOOD_SECONDS = 30
FLOOD_COUNT = 1000000
# How long the member's flood of login starts lasts.
LOGIN_FLOOD_SECONDS = int(os.environ.get("KV_FLOOD_SECONDS") or (600 if os.environ.get("KV_SOAK") == "1" else 60))
# What the members' lines may add to the log (the service's budget of members' bytes: a burst, then so
# much a second), and what else a member's flood makes the service write a second (the count lines).
MEMBER_BURST = 128 * 1024
MEMBER_BYTES_A_SECOND = 2 * 1024
COUNT_LINES_A_SECOND = 1024
# The count line of the members' lines that were left out.
LEFT_OUT = "of members were left out"
# How long the member's loop of logins and tunnels lasts, and what the log may grow by a second beside
# the members' burst: the members' bytes and everything else the loop makes the service write.
TUNNEL_LOOP_SECONDS = 120
TUNNEL_LOOP_BYTES_A_SECOND = 3 * 1024

# In the service host, as the member: kvcli's connect and disconnect in a loop for SECONDS; the number
# of tunnels that came up so far in /tmp/cycles.
TUNNEL_LOOP = r"""
end=$((SECONDS + $1)); n=0
while [ $SECONDS -lt $end ]; do
    if %s connect -p pw --always-trust </dev/null | grep -q 'Connected!!!'; then n=$((n + 1)); fi
    %s disconnect </dev/null >/dev/null
    echo $n > /tmp/cycles
done
""" % (KVCLI, KVCLI)


class Flood:
    """A member's client sending one request again and again on one connection, for at most `seconds`;
    its replies are read as they come (a client that is not read stops sending once its pipe is full)."""

    def __init__(self, test, seconds, code, text, count=FLOOD_COUNT):
        self.answered = 0
        self.proc = test.sb.popen(test.host, ["setpriv", "--reuid=kvmember", "--regid=kvmember", "--init-groups",
                                              "timeout", str(seconds), KVFRAME, "--timeout", "30", "--count",
                                              str(count), str(code), text])
        test.addCleanup(self.proc.kill)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("code="):
                self.answered += 1

    def wait(self, timeout):
        self.proc.wait(timeout=timeout)
        self.reader.join(timeout=10)
        if not self.reader.is_alive():
            self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class MemberHost:
    """The member "kvmember" of "koravel" in the service host, and root's view of the log (mixed into a
    SandboxTest)."""

    def log_text(self):
        """The log and its backups, as one text."""
        return "".join(service_log_texts(self.sb, self.host))

    def log_bytes(self):
        return sum(len(t.encode()) for t in service_log_texts(self.sb, self.host))

    def set_browser(self, marker):
        """Root's settings update, whose line names `marker`."""
        self.assertEqual(self.reply(62, json.dumps({"useBrowser": marker}))[0], 63)

    def assert_history_kept(self, log, *markers):
        # Not assertIn: its message would hold the whole log.
        self.assertTrue(BANNER in log, "the start-up lines are gone (%d bytes of log)" % len(log))
        for marker in markers:
            self.assertTrue("Set Browser to %s successfully" % marker in log, "root's line %s is gone" % marker)
        longest = max(len(line.encode()) for line in log.split("\n"))
        self.assertLessEqual(longest, 4096)


@requires_root
class LogHistoryTest(MemberHost, SandboxTest):
    def setUp(self):
        super().setUp()
        self.make_users(members=["kvmember"])

    def test_a_members_log_clear_leaves_the_banner_and_roots_marker(self):
        self.start()
        self.share_key_with_group()
        marker = "root-marker-52c1"
        self.set_browser(marker)
        # The member's request is refused (in every State: the clear's own rule) and the log is kept.
        r = self.sb.run_in(self.host, ["setpriv", "--reuid=kvmember", "--regid=kvmember", "--init-groups",
                                       KVFRAME, "--timeout", "30", "52", "{}"])
        self.assertEqual(r.returncode, 0, r.stderr)
        first, _, rest = r.stdout.partition("\n")
        self.assertEqual((first, json.loads(rest)),
                         ("code=53", {"status": 1, "content": {"defaultMessage": "Only root may clear the service log."}}))
        self.assert_history_kept(self.log_text(), marker)
        # Root's own clear empties it as before.
        self.assertEqual(self.reply(52, "{}"), (53, '{"status":0}'))
        self.assertNotIn(marker, self.log_text())

    def test_a_members_flood_of_invalid_servers_and_long_names_keeps_the_banner_and_roots_lines(self):
        self.start()
        self.share_key_with_group()
        marker = "root-marker-7f3a"
        self.set_browser(marker)

        server = "s" * 60000 + ":1:2"  # no address at all: refused without a lookup
        invalid = json.dumps({"profile": {"name": "m", "server": server}})
        long_name = json.dumps({"profile": {"name": "n" * 4000, "server": "198.51.100.1"}})
        floods = [Flood(self, FLOOD_SECONDS, 2, text) for text in (invalid, long_name)]
        for f in floods:
            f.wait(FLOOD_SECONDS + 60)
        answered = sum(f.answered for f in floods)
        print("flood: %d requests answered" % answered)
        self.assertGreater(answered, 200)
        self.assertEqual(self.reply(46, '{"ctx":"after"}'), (47, '{"status":0,"state":0,"ctx":"after"}'))

        log = self.log_text()
        self.assert_history_kept(log, marker)
        self.assertTrue("more requests of members were handled without their log lines" in log)
        self.assertTrue(" bytes in all]" in log)

    def test_a_members_flood_of_login_starts_to_long_and_unresolvable_servers_keeps_the_history(self):
        """A member's login starts with a 30,000-character server, a 1.9 KB host name that does not
        resolve and an address that cannot be reached, each from a client of its own: the log grows by
        at most the members' bytes and the count lines, which for ten minutes is under 2 MB of the
        log's history of two files of 5 MiB."""
        self.start()
        self.share_key_with_group()
        self.set_browser("root-before-flood")
        before = sum(len(t.encode()) for t in service_log_texts(self.sb, self.host))
        label = "n" * 62
        servers = ("s" * 30000, ".".join([label] * 30) + ".invalid", "198.51.100.77")
        starts = [json.dumps({"profile": {"name": "m%d" % i, "server": s, "domain": "LocalDomain",
                                          "domainType": "local", "username": "u", "password": "p"}})
                  for i, s in enumerate(servers)]
        began = time.monotonic()
        floods = [Flood(self, LOGIN_FLOOD_SECONDS, 8, text) for text in starts]
        time.sleep(LOGIN_FLOOD_SECONDS / 2)
        self.set_browser("root-during-flood")
        for f in floods:
            # Each client sent until its time was up (status 124 of timeout), none gave up.
            self.assertEqual(f.wait(LOGIN_FLOOD_SECONDS + 60), 124)
        seconds = time.monotonic() - began
        self.set_browser("root-after-flood")

        texts = service_log_texts(self.sb, self.host)
        grown = sum(len(t.encode()) for t in texts) - before
        answered = [f.answered for f in floods]
        print("login flood: %.0f s, %s requests answered, the log grew %d bytes (%.0f a second) in %d files"
              % (seconds, answered, grown, grown / seconds, len(texts)))
        for n in answered:
            self.assertGreater(n, seconds)
        bound = MEMBER_BURST + (MEMBER_BYTES_A_SECOND + COUNT_LINES_A_SECOND) * seconds + 64 * 1024
        self.assertLessEqual(grown, bound)
        log = "".join(texts)
        self.assert_history_kept(log, "root-before-flood", "root-during-flood", "root-after-flood")
        self.assertTrue("Failed to query domains by cgi" in log)
        self.assertTrue(LEFT_OUT in log)

    def test_roots_settings_line_is_written_during_a_members_burst_of_updates(self):
        self.start()
        self.share_key_with_group()
        burst = Flood(self, 15, 62, json.dumps({"mtu": 1000}))
        # Root's updates while the burst runs, each in a second in which the member has sent more than the
        # budget of settings lines: each writes its line, whatever the budgets hold.
        deadline = time.monotonic() + 10
        while burst.answered < 100 and time.monotonic() < deadline:
            time.sleep(0.1)
        sent = []
        for mtu in range(1301, 1306):
            answered = burst.answered
            self.assertEqual(self.reply(62, json.dumps({"mtu": mtu})), (63, '{"status":0,"content":{}}'))
            sent.append(burst.answered - answered)
        self.assertIsNone(burst.proc.poll(), "the burst ended too soon")
        burst.wait(60)
        print("member's updates around each of root's: %s" % sent)
        self.assertGreater(min(sent), 5, "the burst did not run beside root's updates")
        log = self.log_text()
        for mtu in range(1301, 1306):
            self.assertTrue("Set MTU to %d successfully" % mtu in log, log[-3000:])
        self.assertTrue("more settings updates were not logged" in log
                        or "more requests of members were handled without their log lines" in log)


@requires_root
class MemberTunnelLogTest(MemberHost, ApplianceTest):
    """A member's own logins and SSL-VPN tunnels to the test appliance, one after another: what the
    threads of the login and of the tunnel write for them is charged to the members' bytes as the
    member's requests are."""

    def setUp(self):
        super().setUp()
        self.make_users(members=["kvmember"])

    def test_a_members_loop_of_logins_and_tunnels_writes_at_most_the_members_bytes(self):
        appliance = self.appliance({"routes": SESSION_LOGIN + TUNNEL, "tunnel": {"sessionId": SESSION}}, *TUN)
        self.start()
        self.share_key_with_group()
        profile = office(self.APPLIANCE_ADDR, port="443", default="true", trustCert=appliance.thumbprint())
        stored = self.sb.run_in(self.host, ["setpriv", "--reuid=kvmember", "--regid=kvmember", "--init-groups",
                                            KVFRAME, "2", json.dumps({"profile": profile})])
        self.assertEqual(stored.returncode, 0, stored.stdout + stored.stderr)
        self.assertIn('"status":0', stored.stdout)
        # Root's debug level: every step of the loop writes its trace.
        self.assertEqual(self.reply(62, json.dumps({"debugOn": True}))[0], 63)
        self.set_browser("root-before-loop")
        before = self.log_bytes()

        began = time.monotonic()
        loop = self.sb.popen(self.host, ["setpriv", "--reuid=kvmember", "--regid=kvmember", "--init-groups",
                                         "bash", "-c", TUNNEL_LOOP, "loop", str(TUNNEL_LOOP_SECONDS)])
        self.addCleanup(loop.kill)
        time.sleep(TUNNEL_LOOP_SECONDS / 2)
        self.set_browser("root-during-loop")
        out, err = loop.communicate(timeout=TUNNEL_LOOP_SECONDS + 120)
        self.assertEqual(loop.returncode, 0, out + err)
        seconds = time.monotonic() - began
        self.assertEqual(self.wait_state(IDLE)["state"], IDLE)
        self.set_browser("root-after-loop")

        grown = self.log_bytes() - before
        cycles = int(self.sb.read(self.host, "/tmp/cycles").decode().strip() or 0)
        tunnels = len([r for r in appliance.requests() if r["method"] == "CONNECT"])
        print("member's tunnel loop: %.0f s, %d tunnels up (%d tunnel-mode requests), the log grew %d bytes "
              "(%.0f a second)" % (seconds, cycles, tunnels, grown, grown / seconds))
        self.assertGreater(cycles, 10, "the loop brought few tunnels up")
        self.assertLessEqual(grown, MEMBER_BURST + TUNNEL_LOOP_BYTES_A_SECOND * seconds)
        log = self.log_text()
        self.assert_history_kept(log, "root-before-loop", "root-during-loop", "root-after-loop")
        self.assertTrue("Set debugOn to true successfully" in log)
        self.assertTrue(LEFT_OUT in log)


if __name__ == "__main__":
    unittest.main()
