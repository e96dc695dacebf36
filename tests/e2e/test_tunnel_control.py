"""The tunnel's control plane end to end: login, start, CONNECTED with statistics and the post-connection
scripts once, stop with logout, and the upgrade hand-off; KRService runs with stand-in transports."""

import base64
import json
import os
import stat
import time
import unittest

from fixtures import LOGIN, TUNNEL, office
from kvsb import KRSERVICE_TEST_TRANSPORT, KVFRAME, ApplianceTest, requires_root


@requires_root
class TunnelControlTest(ApplianceTest):
    STATE_TIMEOUT = 15

    def login(self, appliance):
        profile = office(self.APPLIANCE_ADDR, password="pw", trustCert=appliance.thumbprint())
        self.assertEqual(self.reply_json(2, json.dumps({"profile": {"name": "office", "server": self.APPLIANCE_ADDR}}))[1]["status"], 0)
        self.assertEqual(self.reply_json(8, json.dumps({"profile": profile}))[1]["state"], 511)

    def test_start_connected_scripts_once_and_stop(self):
        appliance = self.appliance({"routes": LOGIN + TUNNEL})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.login(appliance)
        code, started = self.reply_json(44, "{}")
        self.assertEqual((code, started["status"]), (45, 0), started)
        self.assertIn(started["state"], (1280, 1282))

        first = self.wait_state(1282)
        self.assertEqual(first["content"]["connection"]["server"], self.APPLIANCE_ADDR)
        self.assertEqual(first["content"]["postScriptOption"],
                         {"shouldRunPostScripts": True, "scripts": ["/usr/bin/true "]})  # path, a blank, no arguments
        again = self.reply_json(46, "{}")[1]
        self.assertIn("connection", again["content"])
        self.assertNotIn("postScriptOption", again["content"])

        code, stopped = self.reply_json(48, "{}")
        self.assertEqual((code, stopped["status"], stopped["state"]), (49, 0, 1285), stopped)
        self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)
        self.assertIn("/__api__/v1/logon/logout", [r["path"] for r in appliance.requests()])

    def test_a_start_whose_client_hangs_up_runs_to_its_end_and_its_failure_logs_out(self):
        # The VPN-parameter request is answered late, after the client that asked for the start has
        # hung up: with the parameters the tunnel comes up; with a refusal the start fails and logs out.
        appliance = self.appliance({"routes": LOGIN + TUNNEL})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        for name, reply, ends in (("answered", TUNNEL[0]["reply"], 1282), ("refused", {"status": 500, "body": {}}, 0)):
            with self.subTest(name):
                params = dict(TUNNEL[0], reply=dict(reply, delayMs=2500))
                appliance.control("scenario", {"routes": LOGIN + [params] + TUNNEL[1:]})
                seen = len(appliance.requests())
                if name == "answered":
                    self.login(appliance)
                else:
                    profile = office(self.APPLIANCE_ADDR, password="pw", trustCert=appliance.thumbprint())
                    self.assertEqual(self.reply_json(8, json.dumps({"profile": profile}))[1]["state"], 511)
                client = self.sb.run_in(self.host, [KVFRAME, "--timeout", "1", "44", "{}"])
                self.assertNotEqual(client.returncode, 0, "the start was answered before its client hung up")
                self.wait_state(ends)
                paths = [r["path"] for r in appliance.requests()[seen:]]
                logouts = [i for i, p in enumerate(paths) if p == "/__api__/v1/logon/logout"]
                log = self.services[-1].log()
                self.assertNotIn("context canceled", log)
                if ends == 0:
                    self.assertEqual(len(logouts), 1, paths)
                    self.assertGreater(logouts[0], paths.index("/__api__/v1/client/vpnparameters"))
                    self.assertNotIn("Failed to logout", log)
                else:
                    self.assertEqual(logouts, [], paths)
                    self.assertEqual(self.reply_json(48, "{}")[1]["state"], 1285)
                    self.assertEqual(self.reply_json(46, "{}")[1]["state"], 0)

    def test_stalled_script_downloads_hold_up_neither_the_state_query_nor_a_stop(self):
        # 40 names whose downloads never answer: the state stays CONNECTING meanwhile, and the state
        # query, a settings read and a stop are answered at once; the stop ends the downloads.
        scripts = "|".join("s%d.sh" % i for i in range(40))
        tunnel = [r for r in TUNNEL if r["path"] != "/__api__/v1/client/kvpostconnectionscript"] + [
            {"method": "GET", "path": "/__api__/v1/client/kvpostconnectionscript",
             "reply": {"status": 200, "body": [{"type": "remote", "scripts": scripts}]}},
            {"path": "/__api__/v1/client/kvpostconnectionscript/file", "reply": {"fault": "stall"}}]
        appliance = self.appliance({"routes": LOGIN + tunnel})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.login(appliance)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)

        def downloads():
            return [r for r in appliance.requests() if r["path"] == "/__api__/v1/client/kvpostconnectionscript/file"]
        deadline = time.time() + 15
        while not downloads() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(downloads()), 1)

        # A request held up behind the stalled download would wait for that download's time-out
        # (30 s); the bound leaves room for a busy machine's process starts (nsenter, the frame tool).
        bound = 10
        for code, want in ((46, 1280), (60, None)):
            t0 = time.monotonic()
            reply = self.reply_json(code, "{}")[1]
            self.assertLess(time.monotonic() - t0, bound, code)
            if want is not None:
                self.assertEqual(reply["state"], want, reply)
        t0 = time.monotonic()
        code, stopped = self.reply_json(48, "{}")
        self.assertLess(time.monotonic() - t0, bound)
        self.assertEqual((code, stopped["status"], stopped["state"]), (49, 0, 1285), stopped)
        self.assertEqual(len(downloads()), 1)

    def test_connected_state_reply_with_long_lists_fits_a_frame(self):
        # 20,000 routes and 6,000 suffixes: the CONNECTED state query keeps its state, status and
        # connection, with the lists cut.
        routes = ",".join("10.%d.%d.0/24" % (i // 256 % 256, i % 256) for i in range(20000))
        suffixes = ",".join("s%d.corp.test" % i for i in range(6000))
        tunnel = [dict(TUNNEL[0], reply={"status": 200, "body": dict(
            TUNNEL[0]["reply"]["body"], allowedIPsv4=routes, domainSuffixes=suffixes)})] + TUNNEL[1:]
        appliance = self.appliance({"routes": LOGIN + tunnel})
        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.login(appliance)
        self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
        connected = self.wait_state(1282)
        self.assertEqual(connected["status"], 0)
        connection = connected["content"]["connection"]
        self.assertEqual(connection["server"], self.APPLIANCE_ADDR)
        kept = connection["routesv4"]
        self.assertTrue(kept and len(kept) < len(routes) and routes.startswith(kept + ","), len(kept))
        status, screen = self.kvcli("status")
        self.assertEqual(status, 0, screen)
        self.assertIn("Koravel has been connected.", screen)
        self.assertEqual(self.reply_json(48, "{}")[1]["state"], 1285)

    def test_newer_version_starts_the_upgrade_instead_of_the_tunnel(self):
        # The script, which lies outside the system, is started without arguments from its copy
        # "/tmp/kvupgrade.sh" and installs "/tmp/Koravel.tar.gz": both are root's new files with their
        # own bytes whatever a user planted at those names before (a file, a link to a file of root's,
        # a folder with the user's files). The copy starts with no signal blocked or ignored.
        archive = base64.b64decode("H4sIAAAAAAAAAwMAAAAAAAAAAAA=")
        upgrade = [
            {"method": "GET", "path": "/__api__/v1/client/kvversion",
             "reply": {"status": 200, "body": {"linuxMinGoodVer": "0x00000000", "linuxVer": "0x7F000000"}}},
            {"method": "GET", "path": "/Koravel-amd64.tar.gz",
             "reply": {"status": 200, "bodyBase64": "H4sIAAAAAAAAAwMAAAAAAAAAAAA="}},
        ]
        appliance = self.appliance({"routes": LOGIN + upgrade + TUNNEL})
        product = self.sb.path(self.host, "/usr/local/koravel")
        os.makedirs(product, exist_ok=True)
        open(os.path.join(product, "Zorviker"), "w").close()
        with open(os.path.join(product, "kvupgrade.sh"), "w") as f:
            # Signals blocked and ignored, less the C library's two internal ones (32, 33), which it keeps
            # ignored in a child that it starts while it handles them.
            f.write("#!/bin/sh\nargs=$#\nset -- $(awk '/^Sig(Blk|Ign)/ {print $2}' /proc/$$/status)\n"
                    "cp /tmp/Koravel.tar.gz /tmp/upgrade-got\n"
                    "echo \"$0 $args blocked $((0x$1)) ignored $((0x$2 & ~0x180000000))\" > /tmp/upgrade-ran.part\n"
                    "mv /tmp/upgrade-ran.part /tmp/upgrade-ran\n")
        os.chmod(os.path.join(product, "kvupgrade.sh"), 0o755)
        r = self.sb.run_in(self.host, ["sh", "-c", "useradd -M kvuser && echo root-only > /etc/kv-victim"])
        self.assertEqual(r.returncode, 0, r.stderr)
        plants = {"file": "echo planted > /tmp/{0}",
                  "link": "ln -s /etc/kv-victim /tmp/{0}",
                  "folder": "mkdir -m 0777 /tmp/{0} && echo mine > /tmp/{0}/mine"}
        names = ("Koravel.tar.gz", "kvupgrade.sh")

        self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.assertEqual(self.reply_json(2, json.dumps({"profile": {"name": "office", "server": self.APPLIANCE_ADDR}}))[1]["status"], 0)
        for name, plant in plants.items():
            with self.subTest(name):
                planting = " && ".join(plant.format(n) for n in names)
                r = self.sb.run_in(self.host, ["sh", "-c", "rm -rf /tmp/Koravel.tar.gz* /tmp/kvupgrade.sh* /tmp/upgrade-* && "
                                               "setpriv --reuid=kvuser --regid=kvuser --clear-groups sh -c '%s'" % planting])
                self.assertEqual(r.returncode, 0, r.stderr)
                profile = office(self.APPLIANCE_ADDR, password="pw", trustCert=appliance.thumbprint())
                self.assertEqual(self.reply_json(8, json.dumps({"profile": profile}))[1]["state"], 511)
                code, reply = self.reply_json(44, "{}")
                self.assertEqual((reply["status"], reply["state"], reply["content"]), (0, 1280, {"zorvik": True}), reply)
                for _ in range(50):
                    if os.path.exists(self.sb.path(self.host, "/tmp/upgrade-ran")):
                        break
                    time.sleep(0.1)
                # The start waits in CONNECTING for the script; a reset ends it.
                self.reply_json(16, "{}")
                self.wait_state(0)
                self.assertEqual(self.sb.read(self.host, "/tmp/upgrade-ran"),
                                 b"/tmp/kvupgrade.sh 0 blocked 0 ignored 0\n")
                self.assertEqual(self.sb.read(self.host, "/tmp/upgrade-got"), archive)
                st = os.lstat(self.sb.path(self.host, "/tmp/Koravel.tar.gz"))
                self.assertEqual((stat.S_ISREG(st.st_mode), st.st_uid, st.st_mode & 0o7777), (True, 0, 0o600))
                st = os.lstat(self.sb.path(self.host, "/tmp/kvupgrade.sh"))
                self.assertEqual((stat.S_ISREG(st.st_mode), st.st_uid, st.st_mode & 0o7777), (True, 0, 0o744))
                self.assertEqual(self.sb.read(self.host, "/tmp/kvupgrade.sh"),
                                 self.sb.read(self.host, "/usr/local/koravel/kvupgrade.sh"))
                self.assertEqual(self.sb.read(self.host, "/etc/kv-victim"), b"root-only\n")
                for n in names:
                    aside = [a for a in os.listdir(self.sb.path(self.host, "/tmp")) if a.startswith(n + ".aside-")]
                    if name == "folder":
                        self.assertEqual(len(aside), 1, aside)
                        self.assertEqual(self.sb.read(self.host, "/tmp/" + aside[0] + "/mine"), b"mine\n")
                    else:
                        self.assertEqual(aside, [])
                self.assertNotIn("/__api__/v1/client/vpnparameters", [r["path"] for r in appliance.requests()])

    def test_deep_or_cut_parameters_fail_the_start_and_keep_the_service_and_the_key_out_of_the_log(self):
        # A "secondaryProtocol" nested 100,000 deep (the record copies it whole), then a reply cut inside
        # the WireGuard private key.
        key = "cHJpdmF0ZS1rZXktb2YtdGhlLWNsaWVudA"
        deep = '{"clientIPv4":"203.0.113.10","secondaryProtocol":' + "[" * 100000 + "]" * 100000 + "}"
        cut = '{"clientIPv4":"203.0.113.10","selectedProtocol":"WIREGUARD","clientPrivateKey":"' + key
        params = {"method": "GET", "path": "/__api__/v1/client/vpnparameters",
                  "replies": [{"status": 200, "bodyText": deep}, {"status": 200, "bodyText": cut}]}
        appliance = self.appliance({"routes": LOGIN + [params] + TUNNEL[1:]})
        service = self.start(binary=KRSERVICE_TEST_TRANSPORT)
        self.login(appliance)
        for attempt in range(2):
            if attempt:  # the failed start ended the login
                profile = office(self.APPLIANCE_ADDR, password="pw", trustCert=appliance.thumbprint())
                self.assertEqual(self.reply_json(8, json.dumps({"profile": profile}))[1]["state"], 511)
            code, reply = self.reply_json(44, "{}")
            self.assertEqual((code, reply["status"], reply["state"]), (45, 1, 1281), reply)
            self.assertEqual(reply["content"]["defaultMessage"], "Failed to fetch VPN parameters.")
            self.assertEqual(self.reply_json(46, "{}")[0], 47)
        log = service.log()
        self.assertIn("Failed to get VPN params, the err is invalid JSON at byte 113: nested deeper than 64 levels", log)
        self.assertIn("Failed to get VPN params, the err is invalid JSON at byte %d\n" % (len(cut) + 1), log)
        self.assertNotIn(key[:8], log)


if __name__ == "__main__":
    unittest.main()
