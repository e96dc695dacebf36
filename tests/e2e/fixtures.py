"""What the end-to-end tests build their cases from: the appliance's scenarios (login, tunnel, session
status), the profiles they store or log in with, and the client certificates and smart cards made inside
a test host."""

import gzip
import json
import os
import shutil

from kvsb import SOURCE_DIR

# The service log's folder inside a test host.
SERVICE_LOG_DIR = "/var/log/Veltrane/Koravel"

# States of the service, as the state query reports them.
IDLE, LOGON_SUCCESS = 0, 511
CONNECTING, CONNECTING_FAILED, CONNECTED, RECONNECTING, DISCONNECTED = 1280, 1281, 1282, 1283, 1285
DISCONNECTING = 1284


def routes(*names):
    """The routes of the service's own scenario files (paths below service/app), merged in order."""
    merged = []
    for name in names:
        with open(os.path.join(SOURCE_DIR, "service", "app", name)) as f:
            merged += json.load(f)["routes"]
    return merged


# The password login: the logon id's cookie is "swap=abc".
LOGIN = routes("login/testdata/password.json")
# The tunnel's routes: the VPN parameters (split tunnel to 203.0.113.0/24, SSL-VPN only), the logout and
# one post-connection script.
TUNNEL = [
    {"method": "GET", "path": "/__api__/v1/client/vpnparameters",
     "reply": {"status": 200, "body": {"clientIPv4": "203.0.113.10", "allowedIPsv4": "203.0.113.0/24",
                                       "dns": "203.0.113.53", "krCacheUsernamePassword": 2,
                                       "selectedProtocol": "SSLVPN", "secondaryProtocol": "none"}}},
    {"method": "POST", "path": "/__api__/v1/logon/logout", "reply": {"status": 200, "body": {"status": "success"}}},
    {"method": "GET", "path": "/__api__/v1/client/kvpostconnectionscript",
     "reply": {"status": 200, "body": [{"type": "local", "dir": "", "path": "/usr/bin/true", "args": ""}]}},
]

# For a real tunnel the session cookie carries the session id in Base64, as the tunnel-mode request
# expects it; that request sends it decoded.
SESSION = "c2Vzc2lvbi0x"
SESSION_ID = "session-1"


def session_login(login_routes):
    """The login routes with the session cookie that a real tunnel needs."""
    return json.loads(json.dumps(login_routes).replace("swap=abc", "swap=" + SESSION))


SESSION_LOGIN = session_login(LOGIN)

# The appliance's TUN device: the client gets 203.0.113.10, the appliance's end is 203.0.113.1.
TUN = ("--tun", "kvapptun", "--tunnel-ipv4", "203.0.113.10", "--tunnel-peer", "203.0.113.1/24")

# A reply that closes the connection without an answer.
CLOSED = {"fault": "close"}


def session_status(*replies):
    """The session-status route: one reply per query, the last one repeated. A text stands for a 200 reply
    with that session status; anything else is a reply as it is."""
    replies = [{"status": 200, "body": {"status": r}} if isinstance(r, str) else r for r in replies]
    return {"method": "GET", "path": "/__api__/v1/client/sessionstatus", "replies": replies}


def office(server, **members):
    """The profile "office" of user "u" in the local domain "LocalDomain" at `server`, with `members`."""
    p = {"name": "office", "server": server, "domain": "LocalDomain", "domainType": "local", "username": "u"}
    p.update(members)
    return p


# Client certificates and smart cards, made inside a host by the scripts of the service's tests.
MAKE_P12 = os.path.join(SOURCE_DIR, "service", "app", "cert", "testdata", "make_p12.sh")
MAKE_TOKENS = os.path.join(SOURCE_DIR, "service", "pkg", "smartcard", "testdata", "make_tokens.sh")
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
MODULE_PATH = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"
P12_PASSWORD = "p12-s3cret-typed"
P12_DIR = "/tmp/p12"
TOKENS_DIR = "/tmp/tokens"


def inside(sb, host, script):
    """Copies a script of the checkout into the host's own /tmp and returns its path there: only the build
    folder is shared with the hosts, and a checkout may lie anywhere, under /tmp too."""
    path = "/tmp/" + os.path.basename(script)
    shutil.copy(script, sb.path(host, path))
    return path


def make_p12(test, host):
    """Makes the PKCS#12 files (password P12_PASSWORD) and their certificates in P12_DIR of the host."""
    r = test.sb.run_in(host, ["bash", inside(test.sb, host, MAKE_P12), P12_DIR, P12_PASSWORD], timeout=120)
    test.assertEqual(r.returncode, 0, r.stderr)


def make_tokens(test, host, *pin):
    """Makes the SoftHSM2 tokens in TOKENS_DIR of the host (with `pin` as the user PIN, when given) and puts
    SoftHSM2 at the smart-card module's path. Returns the environment the service needs to find them."""
    r = test.sb.run_in(host, ["bash", inside(test.sb, host, MAKE_TOKENS), TOKENS_DIR, *pin], timeout=180)
    test.assertEqual(r.returncode, 0, r.stderr)
    r = test.sb.run_in(host, ["ln", "-sfn", SOFTHSM, MODULE_PATH])
    test.assertEqual(r.returncode, 0, r.stderr)
    return {"SOFTHSM2_CONF": TOKENS_DIR + "/softhsm2.conf"}


def thumbprint(sb, host, certificate):
    """The thumbprint of a PEM certificate file in the host: hexadecimal SHA-256 of its DER form."""
    r = sb.run_in(host, ["bash", "-c", "openssl x509 -in %s -outform DER | sha256sum" % certificate])
    return r.stdout.split()[0]


def service_log_texts(sb, host):
    """The service log and its backups in a test host, each file's text (a backup still being written
    is left out)."""
    texts = []
    folder = sb.path(host, SERVICE_LOG_DIR)
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        if name.endswith(".gz"):
            try:
                data = gzip.decompress(data)
            except (EOFError, OSError):
                continue
        texts.append(data.decode("utf-8", "replace"))
    return texts
