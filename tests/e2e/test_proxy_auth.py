"""Proxy credentials typed at kvcli's prompt, end to end: kvcli on a pseudo-terminal, the real KRService
(with stand-in transports) and a real tinyproxy in the appliance's host, which answers a CONNECT without
credentials with 407 and one with wrong credentials with 401."""

import os
import time
import unittest

import dialogue_scenarios as sc
import test_dialogue as td
from kvsb import requires_root

APPL = td.APPLIANCE_ADDR
PROXY_PORT = "8888"
PROXY_PROMPT = "Please enter your proxy username/password."
LOGIN_PROMPT = "Input password of u@LocalDomain: "

TINYPROXY_CONF = """Port {port}
Listen {addr}
Timeout 30
MaxClients 20
BasicAuth u right
ConnectPort 443
LogLevel Info
LogFile "/tmp/tinyproxy/log"
"""


@requires_root
class ProxyCredentialsTest(td.Dialogue):
    def setUp(self):
        self.settle()
        self.load(sc.PASSWORD)
        folder = self.sb.path(self.appl_host, "/tmp/tinyproxy")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o777)
        with open(os.path.join(folder, "tinyproxy.conf"), "w") as f:
            f.write(TINYPROXY_CONF.format(port=PROXY_PORT, addr=APPL))
        proc = self.sb.popen(self.appl_host, ["/usr/bin/tinyproxy", "-d", "-c", "/tmp/tinyproxy/tinyproxy.conf"])
        self.addCleanup(self.stop_proxy, proc)
        probe = ["bash", "-c", "exec 3<>/dev/tcp/%s/%s" % (APPL, PROXY_PORT)]
        deadline = time.time() + 20
        while self.sb.run_in(self.host, probe).returncode != 0:
            self.assertLess(time.time(), deadline, "tinyproxy does not listen")
            time.sleep(0.1)
        self.addCleanup(self.call, 62, {"proxy": {"enabled": False, "server": "", "port": "", "username": "",
                                                  "password": "", "bypass": ""}})
        self.addCleanup(self.settle)
        # The proxy without credentials: tinyproxy asks for them.
        self.assertEqual(self.call(62, {"proxy": {"enabled": True, "server": APPL, "port": PROXY_PORT,
                                                  "username": "", "password": "", "bypass": ""}})["status"], 0)
        self.add_profile(domain="LocalDomain", domainType="local", username="u")

    def stop_proxy(self, proc):
        proc.kill()
        proc.wait()

    def connect(self, answers):
        status, screen = self.kvcli("connect", "--always-trust", answers=answers, timeout=90)
        return status, screen

    def test_a_mistyped_password_is_asked_again_and_a_new_setting_takes_over(self):
        status, screen = self.connect([(PROXY_PROMPT, ""), ("Input username: ", "u\n"), ("Input password: ", "wrong\n"),
                                       (PROXY_PROMPT, ""), ("Input username: ", "u\n"), ("Input password: ", "right\n"),
                                       (LOGIN_PROMPT, "pw\n")])
        self.assertEqual(status, 0, screen)
        self.assertEqual(screen.count(PROXY_PROMPT), 2, screen)
        self.assertNotIn("Server is unreachable", screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(self.kvcli("disconnect")[0], 0)
        self.settle()

        # Wrong credentials typed once more and the prompt left; then the right ones go into the setting.
        status, screen = self.connect([(PROXY_PROMPT, ""), ("Input username: ", "u\n"), ("Input password: ", "bad\n"),
                                       (PROXY_PROMPT, "\x03")])
        self.assertNotEqual(status, 0, screen)
        self.settle()
        status, screen = self.kvcli("proxy", "enable", "-s", "%s:%s" % (APPL, PROXY_PORT), "-u", "u", "-p", "right")
        self.assertEqual(status, 0, screen)
        status, screen = self.connect([(LOGIN_PROMPT, "pw\n")])
        self.assertEqual(status, 0, screen)
        self.assertNotIn(PROXY_PROMPT, screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(self.kvcli("disconnect")[0], 0)


if __name__ == "__main__":
    unittest.main()
