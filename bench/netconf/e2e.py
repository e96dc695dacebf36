"""The end-to-end start and stop of a tunnel with long route lists: KRService and the test appliance in
the end-to-end tests' throw-away hosts (root), for each size one start to CONNECTED (the time from the
start request to the service's log line, and the service's peak RSS), the stop of the CONNECTED
tunnel, and a stop halfway into a second start (each the time until the stop's answer).
Half the entries are IPv4 /32s of 10.0.0.0/8, half IPv6 /32s of fd00::/8 (short, so that 500,000 fit
the 8 MiB bound of the VPN parameters), on either transport: SSL-VPN, or WireGuard with the entries as
its AllowedIps and the wireguard-go peer of the appliance's host that e2e_test_wireguard runs.

    sudo python3 bench/netconf/e2e.py --build-dir build [--transport sslvpn|wireguard] [--sizes 10000,100000,500000]
"""

import argparse
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "..", "tests", "e2e")


def routes(n):
    v4 = ["10.%d.%d.%d/32" % (i >> 16, i >> 8 & 0xff, i & 0xff) for i in range(n // 2)]
    v6 = ["fd%02x:%x::/32" % (i >> 16, i & 0xffff) for i in range(n - n // 2)]
    return v4, v6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--transport", choices=("sslvpn", "wireguard"), default="sslvpn")
    ap.add_argument("--sizes", default="10000,100000,500000")
    args = ap.parse_args()
    os.environ["KV_BUILD_DIR"] = os.path.abspath(args.build_dir)
    os.environ.setdefault("KV_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
    sys.path.insert(0, os.path.abspath(E2E))
    os.chdir(E2E)
    from fixtures import LOGON_SUCCESS, SESSION, SESSION_LOGIN as LOGIN, TUN
    from kvsb import ApplianceTest
    from test_sslvpn import SslvpnHost
    from test_sslvpn_routes import CONNECTED_LOG, TUN6, many_routes
    from test_wireguard import WireguardHost

    rows = []

    class Transport:
        def tunnel(self, n):
            """The appliance whose VPN parameters hold n entries."""
            v4, v6 = routes(n)
            return self.appliance({"routes": LOGIN + many_routes(v4, v6), "tunnel": {"sessionId": SESSION}},
                                  *TUN, *TUN6)

    class Wireguard(WireguardHost):
        keys = None

        def tunnel(self, n):
            if self.keys is None:  # one peer for every size: the appliance's host lives as long as the test
                self.keys = self.start_peer()
            v4, v6 = routes(n)
            return self.appliance(self.scenario(self.keys, allowedIPsv4=",".join(v4), allowedIPsv6=",".join(v6),
                                                clientIPv6="2001:db8:1::10"))

    class Bench(Wireguard if args.transport == "wireguard" else Transport, SslvpnHost, ApplianceTest):
        def run_size(self, n):
            appliance = self.tunnel(n)
            service = self.start()
            if self.before is None:
                self.before = self.host_snapshot()

            def start():
                login = self.login(appliance)
                self.assertEqual(login["state"], LOGON_SUCCESS, "%s %s" % (login, self.service_log()[-3000:]))
                began = time.time()
                self.assertEqual(self.reply_json(44, "{}")[1]["status"], 0)
                return began

            def stop():
                began = time.time()
                self.reply_json(48, "{}")
                took = time.time() - began
                self.states_until_idle(120)
                return took

            seen = self.service_log().count(CONNECTED_LOG)
            began = start()
            while self.service_log().count(CONNECTED_LOG) == seen:
                self.assertLess(time.time() - began, 600, "never CONNECTED: " + self.service_log()[-3000:])
                time.sleep(0.05)
            up = time.time() - began
            with open("/proc/%d/status" % service.pid()) as f:
                hwm = [l.split()[1] for l in f if l.startswith("VmHWM")][0]
            connected_stop = stop()
            began = start()
            time.sleep(max(0, began + up / 2 - time.time()))
            halfway_stop = stop()
            rows.append((n, up, int(hwm) / 1024, connected_stop, halfway_stop))
            self.assertEqual(self.host_snapshot(), self.before, "the host after %d entries" % n)

        before = None

        def test_sizes(self):
            for n in [int(s) for s in args.sizes.split(",")]:
                self.run_size(n)
                for a in self.appliances:
                    a.stop()
                self.appliances.clear()
                for s in self.services:
                    s.kill()
                self.services.clear()

    result = unittest.TextTestRunner(verbosity=0).run(unittest.TestSuite([Bench("test_sizes")]))
    print("%s:" % args.transport)
    print("| entries | start to CONNECTED | peak RSS (VmHWM) | stop of the CONNECTED tunnel | stop halfway into the start |")
    print("|---|---|---|---|---|")
    for n, up, hwm, cs, hs in rows:
        print("| %d | %.1f s | %.0f MiB | %.2f s | %.2f s |" % (n, up, hwm, cs, hs))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
