// kvappliance: the test appliance. See README.md in this folder for its use.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/appliance/server.h"

namespace {

constexpr const char* kUsage =
    "usage: kvappliance --state-dir DIR [--listen HOST:PORT] [--scenario FILE]\n"
    "                   [--cert-mode self|chain] [--cn NAME] [--san DNS:..,IP:..|none]\n"
    "                   [--issuer-listen HOST:PORT] [--cert FILE --key FILE] [--client-ca FILE]\n"
    "                   [--tls-min 1.2|1.3] [--tls-max 1.2|1.3]\n"
    "                   [--tun NAME] [--tunnel-ipv4 ADDR] [--tunnel-peer ADDR[/P]] [--tunnel-dns ADDR]\n"
    "                   [--tunnel-ipv6 ADDR] [--tunnel-peer6 ADDR[/P]]\n"
    "                   [--dtls-listen HOST:PORT] [--dtls-refuse N] [--dtls-no-pong N]\n"
    "                   [--dtls-drop-after-ms MS] [--dtls-drop-times N] [--dtls-session ID]\n";

// Returns 2 for main to pass on as the exit status, which sets usage problems apart from a failed
// start, which exits with 1. An empty problem prints the usage text alone, as for --help.
int Usage(const std::string& problem) {
    if (!problem.empty()) std::fputs((problem + "\n").c_str(), stderr);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

// Fills Options from the command line, checks the combinations, blocks the signals, starts the
// appliance, then stays in the signal loop until told to stop. The order matters: nothing starts
// before all arguments are accepted, and the signal mask is set before Start.
int main(int argc, char** argv) {
    appliance::Options options;
    bool sanGiven = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Tested before the value check because help is the only option that stands alone.
        if (arg == "--help" || arg == "-h") return Usage("");
        if (i + 1 >= args.size()) return Usage("missing value of " + arg);
        // Each remaining option takes the next argument as its value, even one that begins with
        // dashes. The extra increment keeps the loop from reading that value as an option. When an
        // option is repeated, the later value wins.
        const std::string& value = args[++i];
        if (arg == "--listen" || arg == "--issuer-listen") {
            auto hp = appliance::ParseHostPort(value);
            if (!hp) return Usage(hp.error().message);
            if (arg == "--listen") {
                options.listenHost = hp->first;
                options.listenPort = hp->second;
            } else {
                options.issuerHost = hp->first;
                options.issuerPort = hp->second;
                // Set only when the option is given, so the issuer's listener is asked for
                // explicitly and not inferred from its host or port.
                options.issuerListen = true;
            }
        } else if (arg == "--dtls-listen") {
            auto hp = appliance::ParseHostPort(value);
            if (!hp) return Usage(hp.error().message);
            options.dtls.host = hp->first;
            options.dtls.port = hp->second;
        } else if (arg == "--dtls-refuse" || arg == "--dtls-no-pong" || arg == "--dtls-drop-after-ms" ||
                   arg == "--dtls-drop-times") {
            // The four numeric faults share one parse, and the conditional below picks the field
            // that receives it. Negative numbers pass, as the counts use -1 for all sessions. Text
            // that is no number, or one too big for int, makes stoi throw and ends in the usage
            // text.
            int n = 0;
            try {
                n = std::stoi(value);
            } catch (const std::exception&) {
                return Usage("bad " + arg + " " + value);
            }
            (arg == "--dtls-refuse"         ? options.dtls.faults.refuse
             : arg == "--dtls-no-pong"      ? options.dtls.faults.noPong
             : arg == "--dtls-drop-after-ms" ? options.dtls.faults.dropAfterMs
                                            : options.dtls.faults.dropTimes) = n;
        } else if (arg == "--dtls-session") {
            options.dtls.faults.session = value;
        } else if (arg == "--scenario") {
            options.scenarioPath = value;
        } else if (arg == "--state-dir") {
            options.stateDir = value;
        } else if (arg == "--cert-mode") {
            if (value == "self") {
                options.certMode = appliance::CertMode::kSelf;
            } else if (value == "chain") {
                options.certMode = appliance::CertMode::kChain;
            } else {
                return Usage("bad --cert-mode " + value);
            }
        } else if (arg == "--cn") {
            options.leaf.commonName = value;
        } else if (arg == "--san") {
            // "none" clears the names, and sanGiven still becomes true, so the default derived
            // from the CN further down does not put one back.
            options.leaf.subjectAltNames = value == "none" ? "" : value;
            sanGiven = true;
        } else if (arg == "--cert") {
            options.certFile = value;
        } else if (arg == "--key") {
            options.keyFile = value;
        } else if (arg == "--client-ca") {
            options.clientCaFile = value;
        } else if (arg == "--tls-min" || arg == "--tls-max") {
            // Both bounds are parsed alike and stored separately; their order relative to each
            // other is not compared here.
            auto version = appliance::ParseTlsVersion(value);
            if (!version) return Usage(version.error().message);
            (arg == "--tls-min" ? options.tlsMin : options.tlsMax) = *version;
        } else if (arg == "--tun") {
            options.tunName = value;
        } else if (arg == "--tunnel-ipv4" || arg == "--tunnel-peer" || arg == "--tunnel-ipv6" ||
                   arg == "--tunnel-peer6" || arg == "--tunnel-dns") {
            bool v6 = arg == "--tunnel-ipv6" || arg == "--tunnel-peer6";
            // Takes the prefix for the options that have no prefix field: the two client addresses
            // and the DNS server. Only the peer options pass a real one.
            int ignored = 0;
            // Picks the destination by option name, so one parse call serves all five. The DNS
            // address is parsed as IPv4, since v6 is true only for the two IPv6 options.
            std::string* address = arg == "--tunnel-ipv4"   ? &options.tunnel.clientIpv4
                                   : arg == "--tunnel-peer" ? &options.tunnel.peerIpv4
                                   : arg == "--tunnel-ipv6" ? &options.tunnel.clientIpv6
                                   : arg == "--tunnel-dns"  ? &options.tunnel.dns
                                                            : &options.tunnel.peerIpv6;
            int* prefix = arg == "--tunnel-peer"    ? &options.tunnel.prefix4
                          : arg == "--tunnel-peer6" ? &options.tunnel.prefix6
                                                    : &ignored;
            auto ok = appliance::ParseAddressWithPrefix(value, v6, *address, *prefix);
            if (!ok) return Usage(ok.error().message);
        } else {
            return Usage("unknown option " + arg);
        }
    }
    // These checks wait until all arguments are read, so the options may come in any order.
    if (options.stateDir.empty()) return Usage("--state-dir is required");
    // Comparing the two empty() results is true exactly when one file is given without the other.
    if (options.certFile.empty() != options.keyFile.empty()) return Usage("--cert and --key go together");
    if (!sanGiven && options.leaf.commonName != "localhost") {
        // A leaf named after its CN alone unless the test lists its names.
        bool ip = options.leaf.commonName.find_first_not_of("0123456789.") == std::string::npos ||
                  options.leaf.commonName.find(':') != std::string::npos;
        options.leaf.subjectAltNames = (ip ? "IP:" : "DNS:") + options.leaf.commonName;
    }

    // Signals are taken by this thread alone with sigwait; every other thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Must run before Start. A thread created earlier would keep these signals unblocked, and one
    // delivered there would take its default action and end the process instead of reaching
    // sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    auto app = appliance::Appliance::Start(options);
    if (!app) {
        std::fputs(fmt::format("kvappliance: {}\n", app.error().message).c_str(), stderr);
        return 1;
    }
    // Printed only after a successful start, so a program reading stdout can take it as the ready
    // signal and learn the port. The flush is needed because stdout is fully buffered when it is a
    // pipe.
    std::fputs(fmt::format("kvappliance: listening on port {}\n", (*app)->Port()).c_str(), stdout);
    std::fflush(stdout);
    for (;;) {
        int sig = 0;
        // sigwait returns an error number on failure and sets no signal, so the wait is simply
        // repeated.
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig == SIGHUP) {
            // SIGHUP asks for a new leaf certificate while the process keeps running. A failure is
            // reported on stderr and the loop goes on.
            auto thumbprint = (*app)->RotateLeaf();
            if (!thumbprint)
                std::fputs(fmt::format("kvappliance: {}\n", thumbprint.error().message).c_str(), stderr);
            continue;
        }
        // Only SIGINT and SIGTERM get here, since SIGHUP continues the loop. Both lead to Stop and
        // exit status 0.
        break;
    }
    (*app)->Stop();
    return 0;
}
