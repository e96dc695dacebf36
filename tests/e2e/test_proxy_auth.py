"""Proxy credentials typed at kvcli's prompt, end to end: kvcli on a pseudo-terminal, the real KRService
(with stand-in transports) and a real tinyproxy in the appliance's host, which answers a CONNECT without
credentials with 407 and one with wrong credentials with 401."""

import json
import os
import time
import unittest

import dialogue_scenarios as sc
import test_dialogue as td
from kvsb import KVFRAME, requires_root

APPL = td.APPLIANCE_ADDR
PROXY_PORT = "8888"
PROXY_PROMPT = "Please enter your proxy username/password."
LOGIN_PROMPT = "Input password of u@LocalDomain: "
KEY_FILE = "/etc/Veltrane/Koravel/Config/ipc.key"
MEMBER = "kvproxymember"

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

    def test_a_members_answer_replaces_nothing_of_roots(self):
        # Root answers the proxy's question, then a member gives an answer of its own: root's login
        # goes through the proxy with root's answer, without asking again.
        setup = [["groupadd", "-f", "koravel"], ["sh", "-c", "id %s || useradd -M -G koravel %s" % (MEMBER, MEMBER)]]
        if os.path.exists(self.sb.path(self.host, KEY_FILE)):  # as installed: readable by the group
            setup.append(["sh", "-c", "chgrp koravel %s && chmod 0640 %s" % (KEY_FILE, KEY_FILE)])
        for cmd in setup:
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.call(66, {"proxy": {"tempProxyUsername": "u", "tempProxyPassword": "right"}})["status"], 0)
        # Root's answer goes with the test (in IDLE, where the request is taken): the others ask anew.
        self.addCleanup(self.call, 66, {"proxy": {"tempProxyUsername": "", "tempProxyPassword": ""}})
        self.addCleanup(self.settle)
        r = self.sb.run_in(self.host, ["setpriv", "--reuid=" + MEMBER, "--regid=" + MEMBER, "--init-groups", KVFRAME,
                                       "66", json.dumps({"proxy": {"tempProxyUsername": "m", "tempProxyPassword": "m"}})])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(json.loads(r.stdout.splitlines()[1])["status"], 0, r.stdout)
        status, screen = self.kvcli("connect", "--always-trust", answers=[(LOGIN_PROMPT, "pw\n")], timeout=30)
        self.assertEqual(status, 0, screen)
        self.assertNotIn(PROXY_PROMPT, screen)
        self.assertIn("Connected!!!", screen)
        self.assertEqual(self.kvcli("disconnect")[0], 0)


if __name__ == "__main__":
    unittest.main()
