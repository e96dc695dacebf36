#!/usr/bin/env python3
"""Component test of kvappliance: starts the real program on loopback ports and talks to it
with Python's TLS client, curl and the openssl tool.

usage: appliance_test.py PATH/TO/kvappliance [unittest options]
"""

import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

EXE = None


def unverified_context(**kw):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for name, value in kw.items():
        setattr(ctx, name, value)
    return ctx


class Appliance:
    """One running kvappliance with its own state folder."""

    def __init__(self, scenario=None, args=(), state=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="kvappliance-")
        self.dir = state or os.path.join(self.tmp.name, "state")
        argv = [EXE, "--listen", "127.0.0.1:0", "--state-dir", self.dir, *args]
        if scenario is not None:
            path = os.path.join(self.tmp.name, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            argv += ["--scenario", path]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.file("ready")):
            if self.proc.poll() is not None:
                raise RuntimeError("kvappliance failed: " + self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("kvappliance not ready")
            time.sleep(0.02)
        self.port = int(self.read("port"))

    def file(self, name):
        return os.path.join(self.dir, name)

    def read(self, name, mode="r"):
        with open(self.file(name), mode) as f:
            return f.read()

    def records(self, name="requests.jsonl"):
        if not os.path.exists(self.file(name)):
            return []
        return [json.loads(line) for line in self.read(name).splitlines()]

    def connect(self, ctx=None, timeout=10):
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx or unverified_context(),
                                           timeout=timeout)

    def call(self, method, path, body=None, headers=None, conn=None):
        own = conn is None
        conn = conn or self.connect()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.getheaders(), resp.read()
        finally:
            if own:
                conn.close()

    def served_cert(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            with unverified_context().wrap_socket(raw) as tls:
                return tls.getpeercert(binary_form=True)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()


def run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=30)


def openssl_fingerprint(pem_path):
    out = run("openssl", "x509", "-in", pem_path, "-noout", "-fingerprint", "-sha256").stdout
    return out.strip().split("=", 1)[1].replace(":", "").lower()


LOGON_SCENARIO = {
    "routes": [
        {"method": "GET", "path": "/__api__/v1/logon",
         "replies": [
             {"status": 200, "headers": {"Set-Cookie": ["swap=abc; Path=/", "other=1"]},
              "body": {"logonId": "L1", "status": "success"}},
             {"status": 500, "bodyText": "second"},
         ]},
        {"path": "/cycle", "replies": [{"bodyText": "1"}, {"bodyText": "2"}], "cycle": True},
        {"path": "/status", "query": "duoEnable=True", "reply": {"bodyText": "duo"}},
        {"path": "/close", "reply": {"fault": "close"}},
        {"path": "/stall", "reply": {"fault": "stall"}},
        {"path": "/slow", "reply": {"delayMs": 300, "bodyText": "late"}},
        {"path": "/page", "reply": {"headers": {"Content-Type": "text/html"}, "bodyText": "<select name='domain'>"}},
    ],
    "default": {"status": 404, "bodyText": "nothing here"},
}


class SelfSigned(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(LOGON_SCENARIO, ["--cn", "appliance.test", "--san", "DNS:appliance.test,IP:127.0.0.1"])

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__()

    def test_thumbprint_files_and_served_leaf_agree(self):
        app = self.app
        thumb = app.read("thumbprint.txt").strip()
        self.assertRegex(thumb, "^[0-9a-f]{64}$")
        self.assertEqual(thumb, openssl_fingerprint(app.file("leaf.pem")))
        self.assertEqual(thumb, hashlib.sha256(app.read("leaf.der", "rb")).hexdigest())
        self.assertEqual(app.served_cert(), app.read("leaf.der", "rb"))
        text = run("openssl", "x509", "-in", app.file("leaf.pem"), "-noout", "-subject", "-ext",
                   "subjectAltName").stdout
        self.assertIn("CN = appliance.test", text)
        self.assertIn("DNS:appliance.test, IP Address:127.0.0.1", text)
        self.assertFalse(os.path.exists(app.file("root.pem")))

    def test_sequence_keep_alive_and_record(self):
        app = self.app
        conn = app.connect()
        body = json.dumps({"user": "u", "x": "é"})
        status, headers, data = app.call("GET", "/__api__/v1/logon?platform=2", body=body,
                                         headers={"Cookie": "swap=old; k=v", "X-Device-Id": "dev1",
                                                  "Content-Type": "application/json"}, conn=conn)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(data), {"logonId": "L1", "status": "success"})
        self.assertEqual([v for k, v in headers if k == "Set-Cookie"], ["swap=abc; Path=/", "other=1"])
        self.assertIn(("Content-Type", "application/json"), headers)
        # Same connection: the second reply of the sequence, then it repeats.
        for _ in range(2):
            status, _, data = app.call("GET", "/__api__/v1/logon", conn=conn)
            self.assertEqual((status, data), (500, b"second"))
        conn.close()

        recs = [r for r in app.records() if r["path"] == "/__api__/v1/logon"]
        first = recs[0]
        self.assertEqual(first["method"], "GET")
        self.assertEqual(first["query"], "platform=2")
        self.assertEqual(first["body"], body)
        self.assertEqual(first["cookies"], {"swap": "old", "k": "v"})
        self.assertEqual(first["headers"]["x-device-id"], "dev1")
        self.assertEqual(first["headers"]["content-type"], "application/json")
        self.assertEqual(first["tls"], "TLSv1.3")
        self.assertIsNone(first["clientCert"])
        self.assertGreater(first["time"], time.time() - 60)
        self.assertEqual(len(recs), 3)

    def test_routing_table(self):
        app = self.app
        cases = [
            ("GET", "/cycle", 200, b"1"),
            ("POST", "/cycle", 200, b"2"),
            ("GET", "/cycle", 200, b"1"),
            ("GET", "/status?duoEnable=True", 200, b"duo"),
            ("GET", "/status?duoEnable=False", 404, b"nothing here"),
            ("GET", "/page", 200, b"<select name='domain'>"),
            ("HEAD", "/page", 200, b""),
        ]
        for method, path, want_status, want_body in cases:
            status, headers, data = app.call(method, path)
            self.assertEqual((status, data), (want_status, want_body), (method, path))
        self.assertIn(("Content-Type", "text/html"), headers)
        self.assertIn(("Content-Length", "22"), headers)

    def test_faults(self):
        app = self.app
        # Closed without a reply: curl reports an empty reply (52) or a receive failure (56).
        res = run("curl", "-sk", "--max-time", "10", f"https://127.0.0.1:{app.port}/close")
        self.assertIn(res.returncode, (52, 56), res.stderr)
        with self.assertRaises(http.client.RemoteDisconnected):
            app.call("GET", "/close")
        # A stall holds the request until the client gives up.
        start = time.monotonic()
        with self.assertRaises(TimeoutError):
            app.call("GET", "/stall", conn=app.connect(timeout=0.5))
        self.assertLess(time.monotonic() - start, 5)
        start = time.monotonic()
        self.assertEqual(app.call("GET", "/slow")[2], b"late")
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        # The faulted requests were recorded all the same.
        paths = [r["path"] for r in app.records()]
        self.assertEqual(paths.count("/close"), 2)
        self.assertIn("/stall", paths)

    def test_bad_input_is_refused_and_service_goes_on(self):
        app = self.app
        cases = [
            (b"BROKEN\r\n\r\n", b"HTTP/1.1 400 "),
            (b"GET / HTTP/1.1\r\nX: " + b"a" * 70000, b"HTTP/1.1 431 "),
            (b"POST / HTTP/1.1\r\nContent-Length: zz\r\n\r\n", b"HTTP/1.1 400 "),
        ]
        for wire, want in cases:
            with socket.create_connection(("127.0.0.1", app.port), timeout=10) as raw:
                with unverified_context().wrap_socket(raw) as tls:
                    try:
                        tls.sendall(wire)
                    except OSError:
                        pass  # the appliance may close while the rest is still being sent
                    got = b""
                    try:
                        while len(got) < 13:
                            chunk = tls.recv(100)
                            if not chunk:
                                break
                            got += chunk
                    except OSError:
                        pass
                    self.assertTrue(got.startswith(want), (wire[:20], got))
        # Plain text on the TLS port: the handshake fails, nothing else happens.
        with socket.create_connection(("127.0.0.1", app.port), timeout=10) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\n\r\n")
            try:
                raw.recv(100)
            except ConnectionResetError:
                pass
        self.assertEqual(app.call("GET", "/page")[0], 200)

    def test_many_concurrent_connections(self):
        app = self.app
        results = []
        lock = threading.Lock()

        def worker(n):
            conn = app.connect()
            for k in range(5):
                status, _, _ = app.call("POST", "/concurrent", body=f"{n}-{k}", conn=conn)
                with lock:
                    results.append(status)
            conn.close()

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(results, [404] * 100)
        bodies = sorted(r["body"] for r in app.records() if r["path"] == "/concurrent")
        self.assertEqual(bodies, sorted(f"{n}-{k}" for n in range(20) for k in range(5)))


class Control(unittest.TestCase):
    def test_replace_scenario_and_rotate_certificate(self):
        with Appliance({"routes": [{"path": "/a", "replies": [{"bodyText": "a1"}, {"bodyText": "a2"}]}]}) as app:
            self.assertEqual(app.call("GET", "/a")[2], b"a1")
            new = {"routes": [{"path": "/a", "replies": [{"bodyText": "b1"}, {"bodyText": "b2"}]}]}
            status, _, _ = app.call("POST", "/__kvtest__/scenario", body=json.dumps(new))
            self.assertEqual(status, 200)
            self.assertEqual(app.call("GET", "/a")[2], b"b1")
            status, _, data = app.call("POST", "/__kvtest__/scenario", body='{"routes": [{"pth": "/a"}]}')
            self.assertEqual(status, 400)
            self.assertIn("pth", json.loads(data)["error"])
            self.assertEqual(app.call("GET", "/a")[2], b"b2")  # a refused scenario changes nothing

            old = app.read("thumbprint.txt").strip()
            status, _, data = app.call("POST", "/__kvtest__/rotate-cert")
            self.assertEqual(status, 200)
            new_thumb = json.loads(data)["thumbprint"]
            self.assertNotEqual(new_thumb, old)
            self.assertEqual(app.read("thumbprint.txt").strip(), new_thumb)
            self.assertEqual(hashlib.sha256(app.served_cert()).hexdigest(), new_thumb)
            # SIGHUP rotates as well.
            app.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while app.read("thumbprint.txt").strip() == new_thumb and time.monotonic() < deadline:
                time.sleep(0.05)
            hup_thumb = app.read("thumbprint.txt").strip()
            self.assertNotEqual(hup_thumb, new_thumb)
            self.assertEqual(hashlib.sha256(app.served_cert()).hexdigest(), hup_thumb)
            self.assertEqual([r["path"] for r in app.records()], ["/a", "/a", "/a"])

    def test_given_certificate_is_served(self):
        with Appliance() as first:
            pem, key = first.file("leaf.pem"), first.file("leaf.key")
            thumb = first.read("thumbprint.txt").strip()
            with Appliance(args=["--cert", pem, "--key", key]) as second:
                self.assertEqual(second.read("thumbprint.txt").strip(), thumb)
                self.assertEqual(hashlib.sha256(second.served_cert()).hexdigest(), thumb)

    def test_startup_failures(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.json")
            with open(bad, "w") as f:
                f.write('{"routes": [{"path": "/a", "reply": {"fault": "boom"}}]}')
            for args, code in [(["--scenario", bad], 1), (["--tls-max", "1.1"], 2), (["--bogus", "x"], 2)]:
                res = subprocess.run([EXE, "--listen", "127.0.0.1:0", "--state-dir", os.path.join(d, "s"), *args],
                                     capture_output=True, text=True, timeout=10)
                self.assertEqual(res.returncode, code, args)
                self.assertFalse(os.path.exists(os.path.join(d, "s", "ready")))
            with Appliance() as app:
                res = subprocess.run([EXE, "--listen", f"127.0.0.1:{app.port}", "--state-dir", os.path.join(d, "t")],
                                     capture_output=True, text=True, timeout=10)
                self.assertEqual(res.returncode, 1)
                self.assertIn("cannot bind", res.stderr)


class Chain(unittest.TestCase):
    def test_chain_needs_the_fetched_intermediate(self):
        scenario = {"routes": [{"path": "/x", "reply": {"bodyText": "ok"}}]}
        with Appliance(scenario, ["--cert-mode", "chain", "--cn", "appliance.test"]) as app:
            root, inter, leaf = app.file("root.pem"), app.file("intermediate.pem"), app.file("leaf.pem")
            self.assertEqual(run("openssl", "verify", "-CAfile", root, "-untrusted", inter, leaf).returncode, 0)
            self.assertNotEqual(run("openssl", "verify", "-CAfile", root, leaf).returncode, 0)
            # Only the leaf is sent.
            shown = run("openssl", "s_client", "-connect", f"127.0.0.1:{app.port}", "-showcerts")
            self.assertEqual(shown.stdout.count("BEGIN CERTIFICATE"), 1)
            # curl trusting the root alone cannot build the chain (it does not fetch issuers).
            res = run("curl", "-s", "--cacert", root, "--resolve", f"appliance.test:{app.port}:127.0.0.1",
                      f"https://appliance.test:{app.port}/x")
            self.assertEqual(res.returncode, 60)
            # The issuer URL in the leaf leads to the intermediate.
            issuer_port = int(app.read("issuer-port"))
            url = f"http://127.0.0.1:{issuer_port}/intermediate.der"
            aia = run("openssl", "x509", "-in", leaf, "-noout", "-ext", "authorityInfoAccess").stdout
            self.assertIn("CA Issuers - URI:" + url, aia)
            with urllib.request.urlopen(url, timeout=10) as resp:
                der = resp.read()
                self.assertEqual(resp.headers["Content-Type"], "application/pkix-cert")
            self.assertEqual(der, app.read("intermediate.der", "rb"))
            with tempfile.NamedTemporaryFile(dir=app.tmp.name, suffix=".pem") as full:
                full.write(app.read("intermediate.pem").encode() + app.read("root.pem").encode())
                full.flush()
                res = run("curl", "-s", "--cacert", full.name, "--resolve",
                          f"appliance.test:{app.port}:127.0.0.1", f"https://appliance.test:{app.port}/x")
                self.assertEqual((res.returncode, res.stdout), (0, "ok"))
            self.assertEqual([r["path"] for r in app.records("issuer-requests.jsonl")], ["/intermediate.der"])

            # Rotation keeps the chain; issuer routes can make the fetch fail.
            app.call("POST", "/__kvtest__/rotate-cert")
            self.assertEqual(run("openssl", "verify", "-CAfile", root, "-untrusted", inter, leaf).returncode, 0)
            fail = {"issuerRoutes": [{"path": "/intermediate.der", "reply": {"status": 500}}]}
            app.call("POST", "/__kvtest__/scenario", body=json.dumps(fail))
            with self.assertRaises(urllib.error.HTTPError) as err:
                urllib.request.urlopen(url, timeout=10)
            self.assertEqual(err.exception.code, 500)


class TlsVersions(unittest.TestCase):
    def test_version_limits(self):
        with Appliance(args=["--tls-min", "1.3"]) as app:
            with self.assertRaises(ssl.SSLError):
                app.call("GET", "/", conn=app.connect(unverified_context(maximum_version=ssl.TLSVersion.TLSv1_2)))
            self.assertEqual(app.call("GET", "/")[0], 404)
        with Appliance(args=["--tls-max", "1.2"]) as app:
            app.call("GET", "/v")
            self.assertEqual(app.records()[0]["tls"], "TLSv1.2")
            res = run("curl", "-sk", "--tlsv1.3", f"https://127.0.0.1:{app.port}/")
            self.assertEqual(res.returncode, 35)


class ClientCertificates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert = os.path.join(cls.tmp.name, "client.pem")
        cls.key = os.path.join(cls.tmp.name, "client.key")
        res = run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", cls.key, "-out", cls.cert, "-days", "2", "-subj", "/CN=kv-user")
        assert res.returncode == 0, res.stderr
        der = ssl.PEM_cert_to_DER_cert(open(cls.cert).read())
        cls.thumb = hashlib.sha256(der).hexdigest()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def client(self, **kw):
        ctx = unverified_context(**kw)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def test_asked_in_handshake(self):
        with Appliance({"requireClientCert": True}, ["--client-ca", self.cert]) as app:
            app.call("GET", "/with", conn=app.connect(self.client()))
            app.call("GET", "/without")
            recs = {r["path"]: r for r in app.records()}
            self.assertEqual(recs["/with"]["clientCert"], {"subject": "CN=kv-user", "thumbprint": self.thumb})
            self.assertIsNone(recs["/without"]["clientCert"])
            # The names of the --client-ca certificates go into the request.
            shown = run("openssl", "s_client", "-connect", f"127.0.0.1:{app.port}")
            self.assertIn("Acceptable client certificate CA names\nCN = kv-user", shown.stdout)

    def test_asked_per_route_after_handshake(self):
        scenario = {"routes": [{"path": "/cert", "requireClientCert": True, "reply": {"bodyText": "ok"}}]}
        for version, extra in [("1.2", {}), ("1.3", {"post_handshake_auth": True})]:
            with self.subTest(version=version), Appliance(scenario, ["--tls-max", version]) as app:
                conn = app.connect(self.client(**extra))
                self.assertEqual(app.call("GET", "/plain", conn=conn)[0], 404)
                self.assertEqual(app.call("GET", "/cert", conn=conn)[2], b"ok")
                conn.close()
                recs = {r["path"]: r for r in app.records()}
                self.assertIsNone(recs["/plain"]["clientCert"])
                self.assertEqual(recs["/cert"]["clientCert"]["thumbprint"], self.thumb)


class Lifecycle(unittest.TestCase):
    def test_sigterm_with_open_connections(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            app = Appliance({"routes": [{"path": "/stall", "reply": {"fault": "stall"}}]})
            try:
                stalled = app.connect(timeout=30)
                stalled.request("GET", "/stall")
                idle = app.connect()
                app.call("GET", "/", conn=idle)
                deadline = time.monotonic() + 10
                while not app.records() and time.monotonic() < deadline:
                    time.sleep(0.02)
                start = time.monotonic()
                self.assertEqual(app.stop(sig), 0)
                self.assertLess(time.monotonic() - start, 5)
                stalled.close()
                idle.close()
            finally:
                app.__exit__()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
