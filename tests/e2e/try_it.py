"""The README's "Try it": a quick connection for real, on the user's own terminal."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvsb  # noqa: E402
from test_sslvpn import LOGIN  # noqa: E402
from test_tunnel_control import TUNNEL  # noqa: E402

APPLIANCE, SERVICE = "198.51.100.2", "198.51.100.1"


def say(text):
    print("\n\033[1m== %s\033[0m" % text, flush=True)


def main():
    sb = kvsb.Sandbox()
    appliance = service = None
    try:
        host, appl = sb.host("svc"), sb.host("appl")
        sb.link(host, "eth0", SERVICE + "/24", appl, "eth0", APPLIANCE + "/24")
        kvsb.install_locales(sb, host)
        appliance = kvsb.Appliance(sb, appl, APPLIANCE, {"routes": LOGIN + TUNNEL, "tunnel": {"sessionId": "c2Vzc2lvbi0x"}},
                                   "--tun", "kvapptun", "--tunnel-ipv4", "203.0.113.10", "--tunnel-peer", "203.0.113.1/24")
        service = kvsb.Service(sb, host).wait_ready()
        say("The test appliance runs at %s; its demo user is 'demo' in the domain 'LocalDomain'." % APPLIANCE)
        say("kvcli %s -u demo -p demo-password -d LocalDomain   (answer T to trust the appliance's certificate)" % APPLIANCE)
        subprocess.run(sb.argv(host, [kvsb.KVCLI, APPLIANCE, "-u", "demo", "-p", "demo-password", "-d", "LocalDomain"]))
        say("ping -c 3 203.0.113.1   (an address behind the appliance, through the tunnel)")
        subprocess.run(sb.argv(host, ["ping", "-c", "3", "-W", "2", "203.0.113.1"]))
        say("kvcli status")
        subprocess.run(sb.argv(host, [kvsb.KVCLI, "status"]))
        say("kvcli disconnect")
        subprocess.run(sb.argv(host, [kvsb.KVCLI, "disconnect"]))
        say("ip route   (the host's routes are as they were before)")
        subprocess.run(sb.argv(host, ["ip", "route"]))
    finally:
        if service:
            service.kill()
        if appliance:
            appliance.stop()
        sb.close()
        say("The two test hosts are gone.")


if __name__ == "__main__":
    main()
