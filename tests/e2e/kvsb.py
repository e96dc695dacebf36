"""Python side of the throw-away test hosts of kvsb.sh, and the pieces every end-to-end test uses."""

import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KVSB = os.path.join(HERE, "kvsb.sh")
SOURCE_DIR = os.environ.get("KV_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
BUILD_DIR = os.environ.get("KV_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
KRSERVICE = os.path.join(BUILD_DIR, "service", "KRService")


def _sanitized():
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            return any(line.strip() == "KV_SANITIZE:BOOL=ON" for line in f)
    except OSError:
        return False


# The programs under test were built with AddressSanitizer (scripts/test.sh --sanitize): its shadow
# memory and the quarantine of freed blocks (up to 256 MiB) add to every process's resident memory.
SANITIZED = _sanitized()
KVFRAME = os.path.join(BUILD_DIR, "tests", "tools", "kvframe")
# KRService with stand-in transports that connect without a network.
KRSERVICE_TEST_TRANSPORT = os.path.join(BUILD_DIR, "tests", "tools", "KRService-test-transport")
# KRService whose reconnect polls the appliance every half second.
KRSERVICE_QUICK_RECONNECT = os.path.join(BUILD_DIR, "tests", "tools", "KRService-quick-reconnect")

SERVICE_LOG = "/var/log/Veltrane/Koravel/krservice.log"
KEY_FILE = "/etc/Veltrane/Koravel/Config/ipc.key"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(PANIC|FATAL|ERR|WARN|INF|DEB|TRACE)\] \[([^:\]]+):(\d+)\] (.*)$")

# The bookkeeping folder of kvsb.sh: KVSB_STATE when set, else its default.
STATE_DIR = os.environ.get("KVSB_STATE") or "/tmp/kvsb"

_serial = itertools.count()


class Sandbox:
    """A set of test hosts that live until close()."""

    def __init__(self):
        self.run = "kvt%dx%d" % (os.getpid(), next(_serial))
        self.env = dict(os.environ, KVSB_RUN=self.run, KVSB_OWNER=str(os.getpid()), KVSB_BIND=BUILD_DIR,
                        KVSB_STATE=STATE_DIR)
        self._sh("sb_sweep")

    def _sh(self, script, *args):
        return subprocess.run(["bash", "-c", "source %s; %s" % (KVSB, script), "kvsb", *args],
                              env=self.env, check=True, capture_output=True, text=True, timeout=60)

    def host(self, name):
        self._sh('sb_host "$1"', name)
        return name

    def link(self, a, ifa, addra, b, ifb, addrb):
        self._sh('sb_link "$@"', a, ifa, addra, b, ifb, addrb)

    def holder(self, name):
        with open(os.path.join(STATE_DIR, self.run, name + ".holder")) as f:
            pid = int(f.read().strip())
        assert pid > 1
        return pid

    def argv(self, name, cmd):
        return ["nsenter", "-t", str(self.holder(name)), "-m", "-n", "-p", "-r", "-w", "--", *cmd]

    def run_in(self, name, cmd, timeout=30, env=None, input=None):
        return subprocess.run(self.argv(name, cmd), capture_output=True, text=True, timeout=timeout,
                              env=env, input=input)

    def popen(self, name, cmd, env=None):
        return subprocess.Popen(self.argv(name, cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True, env=env)

    def path(self, name, path):
        return "/proc/%d/root%s" % (self.holder(name), path)

    def read(self, name, path):
        with open(self.path(name, path), "rb") as f:
            return f.read()

    def close(self):
        subprocess.run(["bash", "-c", "source %s; sb_destroy_all" % KVSB], env=self.env,
                       capture_output=True, timeout=120)


def install_locales(sb, host):
    folder = sb.path(host, "/usr/local/koravel/locales")
    os.makedirs(folder, exist_ok=True)
    for name in ("en.yaml", "ja.yaml"):
        shutil.copy(os.path.join(SOURCE_DIR, "service", "locale", name), folder)


def child_pid(proc):
    """The PID of the program that nsenter started for `proc` (nsenter forks to enter the PID namespace)."""
    for _ in range(100):
        try:
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                kids = f.read().split()
            if kids and int(kids[0]) > 1:
                return int(kids[0])
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise AssertionError("the program did not start")


class Service:
    """KRService running inside a test host."""

    def __init__(self, sb, host, env=None, binary=None):
        self.sb, self.host = sb, host
        run_env = dict(os.environ)
        run_env.pop("LANG", None)
        run_env.update(env or {})
        self.proc = sb.popen(host, [binary or KRSERVICE], env=run_env)
        self.stdout = None

    def pid(self):
        """The service's own PID (the child that nsenter started)."""
        return child_pid(self.proc)

    def wait_ready(self, timeout=10):
        deadline = time.time() + timeout
        r = None
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("KRService ended: %s %s" % self.proc.communicate())
            r = frame(self.sb, self.host, 46, "{}", timeout=5)
            if r.returncode == 0:
                return self
            time.sleep(0.1)
        # The frame tool's own words tell a service that does not answer from a tool that cannot run.
        said = (r.stderr or r.stdout).strip() if r else ""
        raise AssertionError("KRService does not answer the state query within %d s (the frame tool: %s)"
                             % (timeout, said or "status %d" % r.returncode if r else "not run"))

    def stop(self, sig=signal.SIGTERM, timeout=10):
        pid = self.pid()
        assert pid > 1
        os.kill(pid, sig)
        out, err = self.proc.communicate(timeout=timeout)
        self.stdout = out
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid(), signal.SIGKILL)
            except (AssertionError, ProcessLookupError):
                pass
        self.proc.communicate(timeout=10)

    def log(self):
        try:
            return self.sb.read(self.host, SERVICE_LOG).decode("utf-8", "replace")
        except FileNotFoundError:
            return ""


def frame(sb, host, code, text, *extra, timeout=10):
    """Runs the frame tool inside the host: one request, the verified replies."""
    return sb.run_in(host, [KVFRAME, *extra, str(code), text], timeout=timeout)


def reply(sb, host, code, text, *extra):
    """Sends one request and returns (reply code, reply JSON object)."""
    r = frame(sb, host, code, text, *extra)
    if r.returncode != 0:
        raise AssertionError("frame tool failed (%d): %s %s" % (r.returncode, r.stdout, r.stderr))
    lines = r.stdout.splitlines()
    return int(lines[0].split("=", 1)[1]), lines[1]


def requires_root(cls):
    if os.geteuid() != 0:
        return unittest.skip("end-to-end tests make namespaces and need root")(cls)
    return cls


class SandboxTest(unittest.TestCase):
    """One fresh host per test, with the translations installed."""

    def setUp(self):
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        self.host = self.sb.host("svc")
        install_locales(self.sb, self.host)
        self.services = []

    def tearDown(self):
        for s in self.services:
            s.kill()

    def start(self, env=None, ready=True, binary=None):
        s = Service(self.sb, self.host, env, binary)
        self.services.append(s)
        return s.wait_ready() if ready else s

    def reply(self, code, text, *extra):
        try:
            return reply(self.sb, self.host, code, text, *extra)
        except AssertionError as e:
            raise AssertionError(str(e) + self.ended_services()) from None

    def ended_services(self):
        """What each service of this test that has ended left: its status and the end of its error output."""
        said = ""
        for s in self.services:
            if s.proc.poll() is None:
                continue
            try:
                _, err = s.proc.communicate(timeout=5)
            except (ValueError, subprocess.TimeoutExpired):
                err = ""
            said += "\nKRService ended with status %d: %s" % (s.proc.returncode, (err or "")[-4000:])
        return said

    def reply_json(self, code, text, *extra):
        c, t = self.reply(code, text, *extra)
        return c, json.loads(t)

    # How long wait_state waits by default, and kvcli.
    STATE_TIMEOUT = 20
    KVCLI_TIMEOUT = 30

    def wait_state(self, state, timeout=None):
        """Polls the service's state until it is `state`; returns that reply."""
        deadline = time.time() + (timeout or self.STATE_TIMEOUT)
        reply = None
        while time.time() < deadline:
            reply = self.reply_json(46, "{}")[1]
            if reply["state"] == state:
                return reply
            time.sleep(0.1)
        log = self.services[-1].log()[-3000:] if self.services else ""
        self.fail("state %d not reached; last reply %s\n%s" % (state, reply, log))

    def store_profile(self, profile):
        """Stores `profile` through the service."""
        self.assertEqual(self.reply_json(2, json.dumps({"profile": profile}))[1]["status"], 0)

    def kvcli(self, *args, answers=(), timeout=None):
        """kvcli on a terminal in the service's host: (exit status, screen text)."""
        return run_on_terminal(self.sb, self.host, [KVCLI, *args], answers, timeout or self.KVCLI_TIMEOUT)

    def make_users(self, members=(), others=()):
        """Users of the host without home folders: the group "koravel" with `members` in it, and
        `others` outside it; their uids by name."""
        commands = [["groupadd", "-f", "koravel"]]
        commands += [["useradd", "-M", "-G", "koravel", name] for name in members]
        commands += [["useradd", "-M", name] for name in others]
        for cmd in commands:
            r = self.sb.run_in(self.host, cmd)
            self.assertEqual(r.returncode, 0, r.stderr)
        return {name: int(self.sb.run_in(self.host, ["id", "-u", name]).stdout) for name in (*members, *others)}

    def share_key_with_group(self):
        """As installed, the frame key is readable by root and the group "koravel"."""
        if os.path.exists(self.sb.path(self.host, KEY_FILE)):
            r = self.sb.run_in(self.host, ["sh", "-c", "chgrp koravel %s && chmod 0640 %s" % (KEY_FILE, KEY_FILE)])
            self.assertEqual(r.returncode, 0, r.stderr)


KVAPPLIANCE = os.path.join(BUILD_DIR, "tests", "appliance", "kvappliance")


class Appliance:
    """The test appliance running in its own test host."""

    STATE = "/tmp/appliance"

    def __init__(self, sb, host, address, scenario, *extra, port=443):
        self.sb, self.host, self.address, self.port = sb, host, address, port
        # A second appliance of the host (another port) keeps its own files.
        suffix = "" if port == 443 else "-%d" % port
        self.state = self.STATE + suffix
        scenario_file = "/tmp/scenario%s.json" % suffix
        with open(sb.path(host, scenario_file), "w") as f:
            json.dump(scenario, f)
        # An appliance stopped earlier on this port left its ready file: this one is waited for by its own.
        ready = sb.path(host, self.state + "/ready")
        if os.path.exists(ready):
            os.remove(ready)
        self.proc = sb.popen(host, [KVAPPLIANCE, "--listen", "%s:%d" % (address, port), "--state-dir", self.state,
                                    "--scenario", scenario_file, "--cn", address, "--san", "IP:" + address,
                                    *extra])
        deadline = time.time() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                raise AssertionError("kvappliance did not start: %s %s" % self.proc.communicate(timeout=5))
            time.sleep(0.05)

    def file(self, name):
        return self.sb.read(self.host, self.state + "/" + name)

    def control(self, path, body=None):
        """A control request of the appliance, sent from its own host; its JSON reply."""
        cmd = ["curl", "-sk", "-X", "POST", "https://%s:%d/__kvtest__/%s" % (self.address, self.port, path)]
        if body is not None:
            cmd += ["--data-binary", json.dumps(body)]
        r = self.sb.run_in(self.host, cmd)
        if r.returncode != 0:
            raise AssertionError("control request %s failed: %s %s" % (path, r.stdout, r.stderr))
        return json.loads(r.stdout)

    def thumbprint(self):
        return self.file("thumbprint.txt").decode().strip()

    def requests(self):
        try:
            text = self.file("requests.jsonl").decode()
        except FileNotFoundError:
            return []
        return [json.loads(l) for l in text.splitlines() if l.strip()]

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if self.proc.poll() is not None:
                break
            try:
                os.kill(child_pid(self.proc), sig)
                self.proc.communicate(timeout=10)
            except (AssertionError, ProcessLookupError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            self.proc.kill()


class ApplianceTest(SandboxTest):
    """A service host and an appliance host joined by a link."""

    SERVICE_ADDR = "198.51.100.1"
    APPLIANCE_ADDR = "198.51.100.2"

    def setUp(self):
        super().setUp()
        self.appl_host = self.sb.host("appl")
        self.sb.link(self.host, "eth0", self.SERVICE_ADDR + "/24", self.appl_host, "eth0", self.APPLIANCE_ADDR + "/24")
        self.appliances = []

    def tearDown(self):
        for a in self.appliances:
            a.stop()
        super().tearDown()

    def appliance(self, scenario, *extra, port=443):
        a = Appliance(self.sb, self.appl_host, self.APPLIANCE_ADDR, scenario, *extra, port=port)
        self.appliances.append(a)
        return a


KVCLI = os.path.join(BUILD_DIR, "cli", "kvcli")


def run_on_terminal(sb, host, argv, answers=(), timeout=30, env=None):
    """Runs a program inside a host on a pseudo-terminal. `answers` are (text to wait for, keys to type)
    pairs, answered in order once the text has appeared; the keys may be a function, called at that moment,
    that returns them. Returns (exit status, screen text)."""
    return run_argv_on_terminal(sb.argv(host, ["setsid", "--wait", "--ctty", *argv]), answers, timeout, env)


def run_argv_on_terminal(argv, answers=(), timeout=30, env=None):
    """As run_on_terminal, for a command line as it stands (one that makes its own session)."""
    import pty
    import select
    master, slave = pty.openpty()
    # The program gets a session of its own with the terminal as its controlling terminal, so that a
    # Ctrl-C typed on it raises SIGINT in the program alone, as on a real terminal.
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=dict(env or os.environ, TERM="xterm"),
                            start_new_session=True)
    os.close(slave)
    screen, answered, pending = b"", 0, list(answers)
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                screen += chunk
            if pending and pending[0][0].encode() in screen[answered:]:
                answered = screen.index(pending[0][0].encode(), answered) + len(pending[0][0])
                keys = pending.pop(0)[1]
                os.write(master, (keys() if callable(keys) else keys).encode())
    finally:
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        os.close(master)
    return proc.returncode, screen.decode("utf-8", "replace").replace("\r\n", "\n")
