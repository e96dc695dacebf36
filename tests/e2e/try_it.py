"""The README's "Try it": a quick connection for real, on the user's own terminal."""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvsb  # noqa: E402
from fixtures import SESSION, SESSION_LOGIN as LOGIN, TUN, TUNNEL  # noqa: E402

APPLIANCE, SERVICE = "198.51.100.2", "198.51.100.1"


def say(text):
    print("\n\033[1m== %s\033[0m" % text, flush=True)


CONNECTED = "Koravel has been connected."


class Stop(Exception):
    """Ends the walk-through early with a message and an exit status."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def connected(sb, host):
    r = subprocess.run(sb.argv(host, [kvsb.KVCLI, "status"]), capture_output=True, text=True, timeout=30)
    return CONNECTED in r.stdout


def hosts_failed(e):
    """Stop with the reason kvsb.sh gave for not making the test hosts."""
    if isinstance(e, subprocess.TimeoutExpired):
        reason = "kvsb.sh did not finish within %d s" % e.timeout
    else:
        reason = (e.stderr or "").strip() or "kvsb.sh exited with status %d" % e.returncode
    return Stop("The test hosts could not be made: %s" % reason, 1)


# The programs of the walk-through; scripts/try-it.sh builds those that are missing.
PROGRAMS = (kvsb.KRSERVICE, kvsb.KVCLI, kvsb.KVAPPLIANCE, kvsb.KVFRAME)


def routes(sb, host):
    return subprocess.run(sb.argv(host, ["ip", "route"]), capture_output=True, text=True, timeout=30).stdout


def walk_through():
    for program in PROGRAMS:
        if not os.access(program, os.X_OK):
            raise Stop("%s is missing; scripts/try-it.sh builds it." % program, 1)
    try:
        sb = kvsb.Sandbox()
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        raise hosts_failed(e) from None
    appliance = service = None
    try:
        try:
            host, appl = sb.host("svc"), sb.host("appl")
            sb.link(host, "eth0", SERVICE + "/24", appl, "eth0", APPLIANCE + "/24")
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
            raise hosts_failed(e) from None
        kvsb.install_locales(sb, host)
        appliance = kvsb.Appliance(sb, appl, APPLIANCE, {"routes": LOGIN + TUNNEL, "tunnel": {"sessionId": SESSION}},
                                   *TUN)
        service = kvsb.Service(sb, host).wait_ready()
        say("The test appliance runs at %s; its demo user is 'demo' in the domain 'LocalDomain'." % APPLIANCE)
        say("ip route   (the host's routes before connecting)")
        before = routes(sb, host)
        print(before, end="", flush=True)
        say("kvcli %s -u demo -p demo-password -d LocalDomain   (answer T to trust the appliance's certificate)" % APPLIANCE)
        login = subprocess.run(sb.argv(host, [kvsb.KVCLI, APPLIANCE, "-u", "demo", "-p", "demo-password",
                                              "-d", "LocalDomain"]))
        if not connected(sb, host):
            # Q at the trust prompt, a refused login or a failed tunnel: nothing to ping through.
            raise Stop("The quick connection did not connect (kvcli exited with status %d); stopping here."
                       % login.returncode, login.returncode or 1)
        say("ping -c 3 203.0.113.1   (an address behind the appliance, through the tunnel)")
        subprocess.run(sb.argv(host, ["ping", "-c", "3", "-W", "2", "203.0.113.1"]))
        say("kvcli status")
        subprocess.run(sb.argv(host, [kvsb.KVCLI, "status"]))
        say("kvcli disconnect")
        subprocess.run(sb.argv(host, [kvsb.KVCLI, "disconnect"]))
        after = routes(sb, host)
        say("ip route   (the host's routes after disconnecting: %s)"
            % ("as they were before" if after == before else "they differ from those before"))
        print(after, end="", flush=True)
    finally:
        # A second Ctrl-C must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if service:
            service.kill()
        if appliance:
            appliance.stop()
        sb.close()
        say("The two test hosts are gone.")


def main():
    try:
        walk_through()
    except Stop as e:
        print("\ntry-it: %s" % e, file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        print("\ntry-it: interrupted; the test hosts are removed.", file=sys.stderr)
        return 130
    except (AssertionError, OSError, subprocess.SubprocessError) as e:
        # A step that failed (a program that did not start or answer, a host that went away): its
        # reason, and the hosts are gone already.
        print("\ntry-it: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
