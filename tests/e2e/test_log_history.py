"""KRService end to end: the log keeps its history against any member of "koravel".

A member's requests write at most the members' budget of log lines a second, whatever handler they
run, and every text of a request that a line carries is cut to a few KiB; root's lines are always
written, its settings lines included.
"""

import json
import os
import unittest

from fixtures import service_log_texts
from kvsb import KVFRAME, SandboxTest, requires_root

KEY_FILE = "/etc/Veltrane/Koravel/Config/ipc.key"
BANNER = "App           : KRService"
# How long the member's flood lasts, and at most how many requests each of its clients sends.
FLOOD_SECONDS = 30
FLOOD_COUNT = 200000


@requires_root
class LogHistoryTest(SandboxTest):
    def setUp(self):
        super().setUp()
        for cmd in (["groupadd", "-f", "koravel"], ["useradd", "-M", "-G", "koravel", "kvmember"]):
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)

    def share_key_with_group(self):
        """As installed, the frame key is readable by root and the group."""
        if os.path.exists(self.sb.path(self.host, KEY_FILE)):
            r = self.sb.run_in(self.host, ["sh", "-c", "chgrp koravel %s && chmod 0640 %s" % (KEY_FILE, KEY_FILE)])
            self.assertEqual(r.returncode, 0, r.stderr)

    def member_flood(self, seconds, count, code, text):
        """A member's client sending `text` `count` times on one connection, for at most `seconds`."""
        p = self.sb.popen(self.host, ["setpriv", "--reuid=kvmember", "--regid=kvmember", "--init-groups",
                                      "timeout", str(seconds), KVFRAME, "--timeout", "10", "--count", str(count),
                                      str(code), text])
        self.addCleanup(p.kill)
        return p

    def log_text(self):
        """The log and its backups, as one text."""
        return "".join(service_log_texts(self.sb, self.host))

    def test_a_members_flood_of_invalid_servers_and_long_names_keeps_the_banner_and_roots_lines(self):
        self.start()
        self.share_key_with_group()
        marker = "root-marker-7f3a"
        self.assertEqual(self.reply(62, json.dumps({"useBrowser": marker}))[0], 63)

        server = "s" * 60000 + ":1:2"  # no address at all: refused without a lookup
        invalid = json.dumps({"profile": {"name": "m", "server": server}})
        long_name = json.dumps({"profile": {"name": "n" * 4000, "server": "198.51.100.1"}})
        floods = [self.member_flood(FLOOD_SECONDS, FLOOD_COUNT, 2, text) for text in (invalid, long_name)]
        answered = 0
        for p in floods:
            out, err = p.communicate(timeout=FLOOD_SECONDS + 60)
            answered += out.count("code=3")
        print("flood: %d requests answered" % answered)
        self.assertGreater(answered, 200)
        self.assertEqual(self.reply(46, '{"ctx":"after"}'), (47, '{"status":0,"state":0,"ctx":"after"}'))

        log = self.log_text()
        # Not assertIn: its message would hold the whole log.
        self.assertTrue(BANNER in log, "the start-up lines are gone (%d bytes of log)" % len(log))
        self.assertTrue("Set Browser to %s successfully" % marker in log, "root's line is gone")
        self.assertTrue("more requests of members were handled without their log lines" in log)
        self.assertTrue(" bytes in all]" in log)
        longest = max(len(line.encode()) for line in log.split("\n"))
        self.assertLessEqual(longest, 4096)

    def test_roots_settings_line_is_written_during_a_members_burst_of_updates(self):
        self.start()
        self.share_key_with_group()
        burst = self.member_flood(6, 100000, 62, json.dumps({"mtu": 1000}))
        # Root's update while the burst runs: its line is written, whatever the members' budget holds.
        self.sb.run_in(self.host, ["sleep", "2"])
        self.assertIsNone(burst.poll(), "the burst ended too soon")
        self.assertEqual(self.reply(62, json.dumps({"mtu": 1300})), (63, '{"status":0,"content":{}}'))
        burst.communicate(timeout=60)
        log = self.log_text()
        self.assertTrue("Set MTU to 1300 successfully" in log, log[-3000:])
        self.assertTrue("more settings updates were not logged" in log
                        or "more requests of members were handled without their log lines" in log)


if __name__ == "__main__":
    unittest.main()
