"""kvcli's management commands end to end: connection, proxy, settings and log groups on a pseudo-terminal
(and from a pipe) against the real KRService (with stand-in transports) and the test appliance."""

import json
import os
import stat
import subprocess
import tarfile
import unittest

import dialogue_scenarios as sc
import test_dialogue as td
from kvsb import KVCLI, SERVICE_LOG, LOG_LINE, requires_root

APPL = td.APPLIANCE_ADDR
# A port of the appliance's host where nothing listens: the probe is refused at once.
UNREACHABLE = APPL + ":4443"
PROFILE_FILE = "/etc/Veltrane/Koravel/Config/profile.json"
TRUST = td.TRUST_PROMPT


@requires_root
class ManageTest(td.Dialogue):
    def setUp(self):
        self.settle()
        self.load(sc.PASSWORD)
        for p in self.call(0, {})["content"]["profiles"]:
            self.assertEqual(self.call(4, {"profile": {"id": p["id"]}})["status"], 0, p)

    def piped(self, *args, input=""):
        """kvcli with standard input a pipe: (exit status, standard output)."""
        r = self.sb.run_in(self.host, [KVCLI, *args], input=input, env=self.env, timeout=60)
        return r.returncode, r.stdout

    def names(self):
        return [p["name"] for p in self.call(0, {})["content"]["profiles"]]

    def test_new_user_stores_a_connection_and_connects(self):
        self.rotate_certificate()
        status, screen = self.kvcli("connection", "add", "work", "-s", APPL,
                                    answers=[(TRUST, "v\n"), ("SHA1:", ""), (TRUST, "T\n"),
                                             ("Please select a domain(id) to login: ", "1\n"),
                                             ("Input username: ", "u\n")])
        self.assertEqual(status, 0, screen)
        td.in_order(self, screen, ["Server certificate issue:", "Certificate:", "| INDEX | NAME",
                                   "| 1     | LocalDomain         | local |", "Connection work is added."])
        stored = self.stored("work")
        self.assertEqual((stored["domain"], stored["domainType"], stored["username"], stored["protocol"]),
                         ("LocalDomain", "local", "u", "auto"))

        # The certificate trusted while adding is trusted for the connection too.
        status, screen = self.kvcli("connect", answers=[("Input password of u@LocalDomain: ", "pw\n")], timeout=60)
        self.assertEqual(status, 0, screen)
        self.assertIn("Connected!!!", screen)
        self.assertNotIn("pw\n", screen.split("Input password of")[1].split("\n", 1)[1])

        status, out = self.piped("status")
        self.assertEqual(status, 0, out)
        self.assertIn("Koravel has been connected.", out)
        self.assertIn(APPL, out)
        # While connected, the commands that need the tunnel down show the connection, say so and fail.
        for args in (("connection", "list"), ("connection", "del", "work"), ("settings", "edit")):
            status, out = self.piped(*args)
            self.assertEqual(status, 1, out)
            td.in_order(self, out, ["Koravel has been connected.", "Connected!!!",
                                    "Error: this command runs only while no VPN connection is up or being made"])
        self.assertIn("work", self.names())
        self.settle()

    def test_wrong_password_ends_connect_with_status_one(self):
        self.load(sc.REFUSE)
        self.add_profile(domain="LocalDomain", domainType="local", username="u")
        status, screen = self.kvcli("connect", "-p", "wrong", "--always-trust", timeout=60)
        self.assertEqual(status, 1, screen)
        self.assertIn("Logon canceled", screen)
        self.assertNotIn("Connected!!!", screen)

    def test_add_with_always_trust_duplicate_name_and_domain_flag(self):
        self.add_profile()
        taken = self.names()[0]
        status, screen = self.kvcli("connection", "add", taken, "-s", APPL, "-d", "LocalDomain", "-u", "bob",
                                    "-v", "dtls", "--always-trust",
                                    answers=[("Please input a new connection name: ", "fresh\n")])
        self.assertEqual(status, 0, screen)
        td.in_order(self, screen, ["Connection name '%s' duplicated." % taken, "Connection fresh is added."])
        self.assertNotIn(TRUST, screen)
        self.assertEqual(self.stored("fresh")["protocol"], "dtlsvpn")

        # --force settles the name itself; a domain that the appliance does not have is refused.
        status, screen = self.kvcli("connection", "add", "fresh", "-s", APPL, "-d", "LocalDomain", "-u", "bob",
                                    "--force")
        self.assertEqual(status, 0, screen)
        self.assertIn("Connection fresh(1) is added.", screen)
        status, screen = self.kvcli("connection", "add", "other", "-s", APPL, "-d", "Nowhere", "-u", "bob",
                                    "--always-trust")
        self.assertEqual(status, 1, screen)
        self.assertIn("Invalid domain name.", screen)
        self.assertNotIn("other", self.names())

    def test_unreachable_server_save_anyway_yes_and_no(self):
        for answer, saved in (("n\n", False), ("Y\n", True)):
            status, screen = self.kvcli("connection", "add", "far", "-s", UNREACHABLE, "-u", "u",
                                        answers=[("(Y:Yes N:No)", answer)])
            self.assertEqual(status, 0, screen)
            self.assertIn("Server is unreachable or is not a valid Veltrane appliance.", screen)
            self.assertEqual("far" in self.names(), saved, screen)
        self.assertEqual(self.stored("far").get("domain", ""), "")

    def test_quit_at_the_trust_prompt_adds_nothing(self):
        self.rotate_certificate()
        status, screen = self.kvcli("connection", "add", "q", "-s", APPL, answers=[(TRUST, "q\n")])
        self.assertEqual(status, 1, screen)
        self.assertIn("Error: Quit", screen)
        self.assertEqual(self.names(), [])

    def test_list_detail_and_del(self):
        self.add_profile(domain="SSO", domainType="saml", username="hidden", protocol="dtlsvpn")
        name = self.names()[0]
        status, out = self.piped("connection", "list")
        self.assertEqual(status, 0, out)
        self.assertIn("| ID | NAME", out)
        self.assertIn(name, out)
        self.assertEqual(self.piped("connection", "-l"), (status, out))
        status, out = self.piped("connection", "detail", name)
        self.assertEqual(status, 0, out)
        self.assertEqual(out, "Name      : %s\nServer    : %s\nDomain    : SSO\nDomainType: saml\n"
                              "Protocol  : DTLS (UDP)\nDefault   : true\n" % (name, APPL))
        self.assertEqual(self.piped("connection", "detail", "nosuch"), (1, "No specified connection found.\n"))

        status, out = self.piped("connection", "del", name)
        self.assertEqual((status, out), (0, "Connection %s is deleted.\n" % name))
        self.assertEqual(self.piped("connection", "del", name), (1, "No specified profile found.\n"))

        # A profile that an administrator manages cannot be deleted.
        doc = {"profiles": [{"id": "9", "managed": True, "default": "true", "name": "corp", "server": APPL,
                             "host": APPL, "port": "443"}]}
        with open(self.sb.path(self.host, PROFILE_FILE), "w") as f:
            json.dump(doc, f)
        status, out = self.piped("connection", "del", "corp")
        self.assertEqual(status, 1, out)
        self.assertTrue(out.startswith("Error: "), out)
        self.assertEqual(self.names(), ["corp"])
        with open(self.sb.path(self.host, PROFILE_FILE), "w") as f:
            json.dump({"profiles": []}, f)

    def test_connection_names(self):
        # Refused by the service with its reason, and nothing stored: an empty name, one that is not
        # UTF-8 (Latin-1 bytes from the shell; the probe refuses it, and its refusal is a line of its
        # own) and one of more than 255 bytes.
        for name, line in (("", "Error: The connection name is empty.\n"),
                           ("caf\udce9", "The connection name is not valid UTF-8.\n"),
                           ("n" * 256, "Error: The connection name is longer than 255 bytes.\n")):
            with self.subTest(line):
                status, out = self.piped("connection", "add", name, "-s", APPL, "-d", "LocalDomain", "-u", "u",
                                         "--always-trust")
                self.assertEqual(status, 1, out)
                self.assertTrue(out.endswith(line), out)
                self.assertEqual(out.count("Error"), line.count("Error"), out)
                self.assertNotIn("is added", out)
                self.assertEqual(self.names(), [])
        # The empty name is refused before the appliance is asked: no trust question, no domain table.
        self.assertEqual(self.piped("connection", "add", "", "-s", APPL),
                         (1, "Error: The connection name is empty.\n"))
        # 255 bytes of three-byte characters are a name.
        name = "\u6771" * 85
        status, out = self.piped("connection", "add", name, "-s", APPL, "-d", "LocalDomain", "-u", "u", "--always-trust")
        self.assertEqual((status, out.splitlines()[-1]), (0, "Connection %s is added." % name))
        self.assertEqual(self.piped("connection", "detail", name)[0], 0)

        # A store from before these rules, whose list is longer than one frame, is still listed, and
        # its profiles can be deleted by the names listed (the first 255 bytes).
        long_names = ["a" * 19999 + str(i) for i in range(4)]
        doc = {"profiles": [{"id": str(i + 1), "default": "false", "name": n, "server": APPL, "host": APPL,
                             "port": "443", "domain": "LocalDomain", "clientCert": ""}
                            for i, n in enumerate(long_names)]}
        with open(self.sb.path(self.host, PROFILE_FILE), "w") as f:
            json.dump(doc, f)
        status, out = self.piped("connection", "list")
        self.assertEqual(status, 0, out)
        self.assertIn("a" * 20, out)
        status, out = self.piped("connection", "del", "a" * 255)
        self.assertEqual((status, out), (0, "Connection %s is deleted.\n" % ("a" * 255)))
        self.assertEqual(len(self.names()), 3)
        status, out = self.piped("connection", "add", "fresh", "-s", APPL, "-d", "LocalDomain", "-u", "u",
                                 "--always-trust")
        self.assertEqual(status, 0, out)
        self.assertIn("fresh", self.names())

    def test_edit_by_flags_and_by_the_menu(self):
        name = self.add_profile(domain="LocalDomain", domainType="local", username="u")
        status, screen = self.kvcli("connection", "edit", name, "-u", "carol", "-v", "TLS", "--always-trust",
                                    answers=[("[Q]Quit and Save: ", "q\n"), ("Is that OK? [y]es [n]o [e]xit: ", "y\n")])
        self.assertEqual(status, 0, screen)
        td.in_order(self, screen, ["Username  : carol", "The new connection is:", "Protocol  : TLS (TCP)",
                                   "Update a connection that id = "])
        self.assertNotIn(TRUST, screen)
        self.assertEqual((self.stored(name)["username"], self.stored(name)["protocol"]), ("carol", "sslvpn"))

        # Without a name: the table, the trust dialogue, a server change that probes again, a new name.
        self.rotate_certificate()
        status, screen = self.kvcli("connection", "edit",
                                    answers=[("Which connection you want to edit: ", name + "\n"), (TRUST, "t\n"),
                                             ("[Q]Quit and Save: ", "2\n"), ("Input server address: ", APPL + ":443\n"),
                                             ("[Q]Quit and Save: ", "1\n"), ("Input connection name: ", "renamed\n"),
                                             ("[Q]Quit and Save: ", "4\n"),
                                             ("Please select a domain(id) to login: ", "0\n"),
                                             ("[Q]Quit and Save: ", "Q\n"), ("Is that OK?", "y\n")])
        self.assertEqual(status, 0, screen)
        td.in_order(self, screen, ["| NAME", name, "Server certificate issue:", "Choose During Login",
                                   "Name      : renamed", "Server    : %s:443" % APPL, "Update a connection"])
        stored = self.stored("renamed")
        self.assertEqual((stored["server"], stored.get("domain", "")), (APPL + ":443", ""))
        probes = [r for r in self.appliance.requests() if r["path"] == "/__api__/v1/config/domains"]
        self.assertGreaterEqual(len(probes), 2)

        # The menu of a profile whose domain type logs in without a user name offers no key 6.
        saml = self.add_profile(domain="SSO", domainType="saml")
        status, screen = self.kvcli("connection", "edit", saml, "--always-trust",
                                    answers=[("[Q]Quit and Save: ", "6\n"), ("[Q]Quit and Save: ", "q\n"),
                                             ("Is that OK?", "e\n")])
        self.assertEqual(status, 0, screen)
        self.assertIn("[5]ClientCert [S]Show", screen)
        self.assertNotIn("client certificate", screen)

        # e at the confirmation saves nothing.
        status, screen = self.kvcli("connection", "edit", "renamed", "-n", "never", "--always-trust",
                                    answers=[("[Q]Quit and Save: ", "q\n"), ("Is that OK?", "e\n")])
        self.assertEqual(status, 0, screen)
        self.assertIn("Cancel edit connection 'never'", screen)
        self.assertIn("renamed", self.names())

    def test_proxy_enable_list_disable(self):
        try:
            status, screen = self.kvcli("proxy", "enable", "-s", "203.0.113.7:3128", "-u", "bob", "-b", "localhost",
                                        answers=[("Input password: ", "px-secret\n")])
            self.assertEqual(status, 0, screen)
            self.assertIn("Proxy setting updated.", screen)
            self.assertNotIn("px-secret", screen)
            proxy = self.call(60, {"setting": "proxy"})["content"]["config"]["proxy"]
            self.assertEqual((proxy["enabled"], proxy["server"], proxy["port"], proxy["username"], proxy["password"]),
                             (True, "203.0.113.7", "3128", "bob", "px-secret"))
            status, out = self.piped("proxy", "list")
            self.assertEqual(status, 0, out)
            self.assertIn("203.0.113.7", out)
            self.assertNotIn("px-secret", out)
            self.assertEqual(self.piped("proxy", "enable"), (0, "Proxy is enabled.\n"))
            self.assertEqual(self.piped("proxy", "enable", "-s", "203.0.113.7"), (1, "Error: The port is required\n"))

            self.assertEqual(self.piped("proxy", "disable"), (0, "Proxy is disabled.\n"))
            proxy = self.call(60, {"setting": "proxy"})["content"]["config"]["proxy"]
            self.assertEqual((proxy["enabled"], proxy["server"], proxy["username"]), (False, "203.0.113.7", "bob"))
            self.assertEqual(self.piped("proxy", "off", "-c"), (0, "Proxy is disabled.\n"))
            proxy = self.call(60, {"setting": "proxy"})["content"]["config"]["proxy"]
            self.assertEqual((proxy["server"], proxy["port"], proxy["username"], proxy["password"]), ("", "", "", ""))
        finally:
            self.call(62, {"proxy": {"enabled": False, "server": "", "port": "", "username": "", "password": "",
                                     "bypass": ""}})

    def test_settings_list_edit_and_cancel(self):
        before = self.call(60, {"setting": "useBrowser,forceTls12Only,mtu,disableZorvik"})["content"]["config"]
        try:
            status, out = self.piped("settings", "list")
            self.assertEqual(status, 0, out)
            self.assertIn("| INDEX | PROPERTY", out)
            status, screen = self.kvcli("settings", "edit",
                                        answers=[("([Q] for Quit):", "1\n"), ("(1000-9000): ", "900\n"),
                                                 ("([Q] for Quit):", "1\n"), ("(1000-9000): ", "1380\n"),
                                                 ("([Q] for Quit):", "2\n"), ("([Y]es or [N]o): ", "yes\n"),
                                                 ("([Q] for Quit):", "q\n"), ("Save? ([y]es / [n]o): ", "y\n")])
            self.assertEqual(status, 0, screen)
            td.in_order(self, screen, ["Error: the MTU must be in range 1000-9000", "New Settings:", "1380",
                                       "Update settings successfully."])
            config = self.call(60, {"setting": "mtu,forceTls12Only"})["content"]["config"]
            self.assertEqual((config["mtu"], config["forceTls12Only"]), (1380, True))

            status, screen = self.kvcli("settings", "edit", answers=[("([Q] for Quit):", "1\n"), ("(1000-9000): ", "1500\n"),
                                                                     ("([Q] for Quit):", "Q\n"), ("Save?", "n\n")])
            self.assertEqual(status, 0, screen)
            self.assertIn("User canceled", screen)
            self.assertEqual(self.call(60, {"setting": "mtu"})["content"]["config"]["mtu"], 1380)
            # A menu that cannot be answered ends at the end of input.
            self.assertEqual(self.piped("settings", "edit", input="")[0], 1)
        finally:
            self.call(62, before)

    def test_log_debug_and_export(self):
        try:
            self.assertEqual(self.piped("log", "debug", "On"), (0, "Debug log is enabled successfully.\n"))
            self.call(0, {})
            lines = self.sb.read(self.host, SERVICE_LOG).decode().splitlines()
            self.assertTrue([l for l in lines if (m := LOG_LINE.match(l)) and m.group(1) == "DEB"], lines[-5:])
        finally:
            self.assertEqual(self.piped("log", "debug", "off"), (0, "Debug log is disabled successfully.\n"))
        self.assertEqual(self.piped("log", "debug", "yes"), (1, "Invalid level 'yes', accepts 'on', 'off'\n"))

        os.makedirs(self.sb.path(self.host, "/root/.Veltrane/Koravel/log"), exist_ok=True)
        env = dict(self.env, HOME="/root")
        r = self.sb.run_in(self.host, [KVCLI, "log", "export", "-p", "/tmp/out dir"], env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Log files save to '/tmp/out dir/' directory.", r.stdout)
        archives = os.listdir(self.sb.path(self.host, "/tmp/out dir"))
        self.assertEqual(len(archives), 1, archives)
        self.assertRegex(archives[0], r"^KoravelLog-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.tar\.gz$")
        listing = subprocess.run(["tar", "tzf", os.path.join(self.sb.path(self.host, "/tmp/out dir"), archives[0])],
                                 capture_output=True, text=True, check=True).stdout.split()
        for name in ("./krservice.log", "./ip-address.txt", "./ip.txt", "./ip-route.txt", "./os.txt"):
            self.assertIn(name, listing)
        self.assertEqual("./hardware.txt" in listing, "lshw is not installed" not in r.stdout)
        # The archive holds what both folders hold, under the same names, and no entry for either folder
        # itself: extracted by root into a folder that everyone shares, it leaves that folder's mode and
        # owner as they were.
        expected = []
        for folder in (os.path.dirname(SERVICE_LOG), "/root/.Veltrane/Koravel/log"):
            top = self.sb.path(self.host, folder)
            for where, dirs, files in os.walk(top):
                rel = os.path.relpath(where, top)
                prefix = "./" if rel == "." else "./" + rel + "/"
                expected += [prefix + d + "/" for d in dirs] + [prefix + f for f in files]
        self.assertEqual(sorted(listing), sorted(expected))
        r = self.sb.run_in(self.host, ["sh", "-c", "mkdir -m 1777 /tmp/shared && chown 65534:65534 /tmp/shared && "
                                       "tar xzf \"/tmp/out dir/%s\" -C /tmp/shared" % archives[0]])
        self.assertEqual(r.returncode, 0, r.stderr)
        shared = os.lstat(self.sb.path(self.host, "/tmp/shared"))
        self.assertEqual((oct(stat.S_IMODE(shared.st_mode)), shared.st_uid, shared.st_gid), (oct(0o1777), 65534, 65534))
        self.assertEqual(self.sb.read(self.host, "/tmp/shared/os.txt"),
                         self.sb.read(self.host, "/root/.Veltrane/Koravel/log/os.txt"))
        routes = self.sb.read(self.host, "/root/.Veltrane/Koravel/log/ip-route.txt").decode()
        self.assertIn("ipv4 main:", routes)
        self.assertIn("198.51.100.0/24", routes)

        # A plain file where the folder should be.
        with open(self.sb.path(self.host, "/tmp/plain"), "w") as f:
            f.write("x")
        status, out = self.piped("log", "export", "-p", "/tmp/plain")
        self.assertEqual(status, 1, out)
        self.assertTrue(out.startswith("Failed to export logs: "), out)

    def test_log_export_of_a_large_folder(self):
        """60,000 files in the GUI client's log folder export whole (their names alone are 7 MB, more than
        any argument list may hold). Names that read as tar options or hold a line feed are archived as
        files, and act on nothing."""
        gui = "/root/.Veltrane/Koravel/log"
        odd = ["--remove-files", "-C", "--exclude=*", "line\nfeed"]
        make = ("import os, sys\n"
                "d = sys.argv[1]\n"
                "os.makedirs(d, exist_ok=True)\n"
                "for i in range(60000):\n"
                "    open(os.path.join(d, 'ui.log.%05d.' % i + 'x' * 100), 'w').close()\n"
                "for n in sys.argv[2:]:\n"
                "    open(os.path.join(d, n), 'w').write(n)\n")
        try:
            r = self.sb.run_in(self.host, ["python3", "-c", make, gui, *odd], timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            env = dict(self.env, HOME="/root")
            r = self.sb.run_in(self.host, [KVCLI, "log", "export", "-p", "/tmp/many"], env=env, timeout=300)
            self.assertEqual((r.returncode, r.stdout.splitlines()[-1:]),
                             (0, ["Log files save to '/tmp/many/' directory."]), r.stdout + r.stderr)
            (archive,) = os.listdir(self.sb.path(self.host, "/tmp/many"))
            with tarfile.open(os.path.join(self.sb.path(self.host, "/tmp/many"), archive)) as t:
                names = t.getnames()
                self.assertEqual(t.extractfile("./--remove-files").read(), b"--remove-files")
            expected = ["./" + n for n in os.listdir(self.sb.path(self.host, gui))]
            expected += ["./" + n for n in os.listdir(self.sb.path(self.host, os.path.dirname(SERVICE_LOG)))]
            self.assertEqual(sorted(names), sorted(expected))
            for n in odd:  # still there: none acted as an option
                self.assertEqual(self.sb.read(self.host, gui + "/" + n), n.encode())
        finally:
            self.sb.run_in(self.host, ["rm", "-rf", gui, "/tmp/many"], timeout=120)

    def test_help_lists_the_groups_and_completion_is_hidden(self):
        status, out = self.piped("--help")
        self.assertEqual(status, 0, out)
        commands = out.split("Available Commands:")[1].split("Flags:")[0]
        order = [l.split()[0] for l in commands.strip().splitlines()]
        self.assertEqual([c for c in order if c != "cert"],
                         ["connection", "connect", "disconnect", "log", "proxy", "settings", "about", "status", "help"])
        status, script = self.piped("completion", "bash")
        self.assertEqual(status, 0)
        r = subprocess.run(["bash", "-c", script + '\nCOMP_WORDS=(kvcli connection ed); COMP_CWORD=2; '
                            '__kvcli_complete; echo "${COMPREPLY[*]}"'], capture_output=True, text=True)
        self.assertEqual(r.stdout.strip(), "edit", r.stderr)


if __name__ == "__main__":
    unittest.main()
