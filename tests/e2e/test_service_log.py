"""The service log end to end: a normal connection and disconnection log no error and no empty
line, every line is a record of its own, and the log file is readable by root and the group "koravel"
only."""

import os
import stat
import unittest

from fixtures import CONNECTED, DISCONNECTED, LOGON_SUCCESS, SESSION, SESSION_LOGIN as LOGIN, TUN, TUNNEL
from kvsb import KRSERVICE_TEST_TRANSPORT, LOG_LINE, SERVICE_LOG, ApplianceTest, requires_root
from test_sslvpn import SslvpnHost


@requires_root
class ServiceLogTest(SslvpnHost, ApplianceTest):
    def test_a_normal_connect_logs_no_error_and_the_file_is_for_root_and_koravel(self):
        r = self.sb.run_in(self.host, ["groupadd", "-f", "koravel"])
        self.assertEqual(r.returncode, 0, r.stderr)
        gid = int(self.sb.run_in(self.host, ["getent", "group", "koravel"]).stdout.split(":")[2])
        appliance = self.appliance({"routes": LOGIN + TUNNEL, "tunnel": {"sessionId": SESSION}}, *TUN)
        self.start()
        self.assertEqual(self.login(appliance)["state"], LOGON_SUCCESS)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        self.wait_state(CONNECTED)
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], DISCONNECTED)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)

        log = self.service_log()
        lines = log.split("\n")
        self.assertEqual(lines[-1], "", "the log ends with a line feed")
        # Each line is a record of its own: a message's line breaks are written escaped.
        self.assertEqual([l for l in lines[:-1] if not LOG_LINE.match(l)], [])
        records = [m for m in map(LOG_LINE.match, lines[:-1]) if m]
        self.assertGreater(len(records), 20)
        self.assertNotIn("", lines[:-1], "no empty lines")
        self.assertEqual([m.group(0) for m in records if m.group(1) == "ERR"], [])

        st = os.stat(self.sb.path(self.host, SERVICE_LOG))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, gid))

    def test_a_kvcli_quick_connect_that_trusts_the_certificate_logs_no_error(self):
        self.appliance({"routes": LOGIN + TUNNEL})
        service = self.start(binary=KRSERVICE_TEST_TRANSPORT)
        for argv, answers in (([self.APPLIANCE_ADDR, "-u", "u", "-p", "pw", "-d", "LocalDomain"],
                               [("Do you want to proceed?", "T\n")]),
                              (["status"], []), (["disconnect"], []), (["status"], [])):
            status, screen = self.kvcli(*argv, answers=answers, timeout=60)
            self.assertEqual(status, 0, screen)
        lines = service.log().split("\n")[:-1]
        self.assertNotIn("", lines)
        self.assertEqual([l for l in lines if (m := LOG_LINE.match(l)) and m.group(1) == "ERR"], [])


if __name__ == "__main__":
    unittest.main()
