"""KRService end to end: the local protocol over TCP, signals and the listener, in a throw-away host."""

import json
import re
import signal
import socket
import subprocess
import time
import unittest

from kvsb import LOG_LINE, KVFRAME, SandboxTest, requires_root


@requires_root
class LocalProtocolTest(SandboxTest):
    def test_state_query_unknown_code_and_broken_frames(self):
        self.start()
        self.assertEqual(self.reply(46, '{"ctx":"a"}'), (47, '{"status":0,"state":0,"ctx":"a"}'))
        code, body = self.reply_json(54, "{}")
        self.assertEqual((code, body["status"], body["content"]["defaultMessage"]), (55, 1, "Unknown message type."))
        self.assertEqual(self.reply(255, "{}", "--bad-signature"),
                         (0, '{"status": 1, "content": {"defaultMessage": "Failed to decode ipc data."}}'))
        # A request refused in IDLE answers with the state query's reply.
        self.assertEqual(self.reply(48, '{"ctx":"x"}'), (49, '{"status":0,"state":0,"ctx":"x"}'))

    def test_japanese_texts_come_from_the_installed_file(self):
        self.start(env={"LANG": "ja_JP.UTF-8"})
        code, body = self.reply_json(255, "{}", "--bad-signature")
        self.assertEqual(code, 0)
        with open(self.sb.path(self.host, "/usr/local/koravel/locales/ja.yaml"), encoding="utf-8") as f:
            line = next(l for l in f if l.startswith("ipcTlvDecodeFailed:"))
        expected = line.split(":", 1)[1].strip().strip('"')
        self.assertEqual(body["content"]["defaultMessage"], expected)
        self.assertNotEqual(expected, "Failed to decode ipc data.")

    def test_two_clients_and_a_client_that_leaves_before_its_reply(self):
        self.start()
        # One client connects and never sends; another sends and leaves at once.
        idle = self.sb.popen(self.host, ["python3", "-c",
                                         "import socket,time;s=socket.create_connection(('127.0.0.1',51330));time.sleep(30)"])
        self.addCleanup(idle.kill)
        r = self.sb.run_in(self.host, [KVFRAME, "--no-read", "46", "{}"])
        self.assertEqual(r.returncode, 0, r.stderr)
        procs = [self.sb.popen(self.host, [KVFRAME, "--count", "20", "46", '{"ctx":"%d"}' % i]) for i in range(2)]
        for i, p in enumerate(procs):
            out, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(out.count('{"status":0,"state":0,"ctx":"%d"}' % i), 20)

    def test_sigterm_and_sigint_end_with_their_texts_and_log_lines(self):
        for sig, text, name in [(signal.SIGTERM, "Daemon was killed", "terminated"),
                                (signal.SIGINT, "Daemon was interrupted by system signal", "interrupt")]:
            with self.subTest(signal=name):
                service = self.start()
                status, out, _ = service.stop(sig)
                self.assertEqual((status, out), (0, text + "\n"))
                log = service.log()
                lines = [LOG_LINE.match(l) for l in log.splitlines() if l]
                got = [m for m in lines if m and m.group(4) == "Got signal: " + name]
                self.assertTrue(got, log)
                self.assertEqual(got[-1].group(1), "INF")
                self.assertRegex(got[-1].group(2), r"\.cpp$")
                self.assertIn("Stoping listening on 127.0.0.1:51330", log)

    def test_port_already_taken(self):
        blocker = self.sb.popen(self.host, ["python3", "-c",
                                            "import socket,time;s=socket.socket();s.bind(('127.0.0.1',51330));"
                                            "s.listen();print('ok',flush=True);time.sleep(60)"])
        self.addCleanup(blocker.kill)
        self.assertEqual(blocker.stdout.readline().strip(), "ok")
        service = self.start(ready=False)
        _, err = service.proc.communicate(timeout=20)
        self.assertEqual(service.proc.returncode, 1)
        log = service.log()
        # The service's own text: the message, a line break, then "Error: " and the error.
        self.assertRegex(log, r"\[ERR\] \[run\.cpp:\d+\] Possibly was a problem with the port binding\n"
                              r"Error: listen tcp 127\.0\.0\.1:51330: bind: .+\n")
        # Also on standard error, where a service manager's journal finds it.
        self.assertRegex(err, r"Possibly was a problem with the port binding\nError: .+")


if __name__ == "__main__":
    unittest.main()
