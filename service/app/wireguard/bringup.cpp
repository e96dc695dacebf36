// The bring-up task of a connection: a leftover interface of our name goes down, `wg-quick up` brings
// the interface up from the written file, the peer's allowed IPs and the interface's routes follow
// (SetUpPeerRoutes), and beside them the tunnel-all copy of the host's routes onto the interface or the
// split-tunnel firewall (which Stop removes again); then the monitor starts.
#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/app/wireguard/state.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/netconf/firewall.h"
#include "service/pkg/netconf/netconf.h"
#include "service/pkg/netconf/routes.h"
#include "service/pkg/netconf/values.h"

namespace wireguard {

namespace {

// "[a b c]", the way a list prints in the logs.
std::string listText(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}

// Cuts the text at its commas, dropping empty pieces but keeping repeats. For "a,,b": "a" is
// taken, the second comma sits at `pos` itself so nothing is pushed, then "b" runs to the end.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size() && !text.empty()) {
        auto comma = text.find(',', pos);
        // The last item has no comma behind it. Taking the end of the text as its border also puts
        // `pos` one past the size, which ends the loop.
        if (comma == std::string::npos) comma = text.size();
        if (comma > pos) out.push_back(text.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

bool inPrivateRange(const netconf::IpNetwork& n) {
    const auto& b = n.address.bytes;
    if (n.address.family == AF_INET)
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    return (b[0] & 0xfe) == 0xfc;
}

}  // namespace

// Stops at the first error and hands it back without undoing what went in before. The caller must
// then take the interface down, as applyWGQuickConf does by asking the link to stop.
kv::Result<void> SetUpPeerRoutes(netconf::Runner& runner, const Wireguard& w, const Options& options,
                                 const netconf::Interrupt& interrupt) {
    // A list short enough for the file reached the peer through `wg-quick up`. A longer one was
    // left out of it, and WireGuard sends nothing to a peer for addresses outside its allowed IPs,
    // so it must be added before the routes point there.
    if (!AllowedIpsInFile(w)) {
        const std::vector<std::string> argv{options.wgTool, "addconf", kIfaceName, "/dev/stdin"};
        logger::Debugf("Executing cmd: {} ({} bytes of allowed IPs)", commandLine(argv), w.allowedIPs.size());
        auto r = runner.RunInterruptible(argv, PeerAllowedIps(w), interrupt);
        if (!r.ok()) {
            logger::Errorf("Failed to execute {} to give the interface its allowed IPs, the err is {} {}",
                           commandLine(argv), r.status.error(), mask::ForLog(r.output.err));
            return r.status;
        }
    }
    // IPv4 goes first, and a failure there returns before any IPv6 route is tried.
    for (const auto& [flag, destinations] :
         {std::pair{"-4", &w.destinations4}, std::pair{"-6", &w.destinations6}}) {
        std::vector<std::string> lines;
        lines.reserve(destinations->size());
        for (const auto& d : *destinations)
            lines.push_back(fmt::format("route add {} dev {}", d, kIfaceName));
        auto batch = netconf::RunIpBatch(runner, {options.ipTool, flag}, lines, false, interrupt);
        // One line was built for each destination in the same order, so this index names both the
        // failed line's result and its destination.
        if (batch.firstFailed) {
            const auto& e = batch.lines[*batch.firstFailed].error();
            logger::Errorf("Failed to config interface {} route {}, the error is {}", kIfaceName,
                           (*destinations)[*batch.firstFailed], e);
            return std::unexpected(e);
        }
    }
    return {};
}

// Works on a best-effort basis: a listing, entry or command that fails is logged and the next one
// follows. Nothing is returned, so the bring-up goes on even when no route was copied.
void Tunnel::Impl::copySystemRoutes(const Wireguard& w, const std::string& iface) {
    auto skip = [&](const std::string& dest) {
        if (w.routeAllTraffic) return false;
        auto n = netconf::ParseNetwork(dest, 0, true);
        if (!n) {
            logger::Errorf("Failed to parse CIDR '{}', the error is invalid CIDR address, skip this error",
                           dest);
            return true;
        }
        return inPrivateRange(*n);
    };
    // The listing's words and the reported name reach ip only as written from their parse.
    auto invalid = [&](const std::string& what) {
        logger::Errorf("Failed to config interface {} route {}, the error is invalid route", iface, what);
    };
    // Checked once for both loops. With a bad name, each route that is not skipped ends in
    // `invalid` and no add command runs.
    const bool validIface = netconf::ValidInterfaceName(iface);
    auto runRoute = [&](const std::vector<std::string>& argv, const std::string& what) {
        logger::Debugf("Executing cmd: {}", commandLine(argv));
        auto c = run(argv);
        if (c.ok()) return;
        logger::Errorf("Failed to config interface {} route {}, the error is {}", iface, what,
                       c.status.error());
        logger::Debugf("Out: {}, Err: {}", c.out, c.err);
        if (c.err.find("File Exists") != std::string::npos) logger::Infof("Skip this error, continue...");
    };
    auto v4 = netconf::getRoutesV4(iface, runner);
    if (!v4) logger::Errorf("Failed to get all routes from system: {}", v4.error());
    // A failed listing becomes an empty list here, so the IPv6 part below still gets its turn.
    for (const auto& r : v4 ? *v4 : std::vector<netconf::routeV4>{}) {
        if (skip(r.Destination)) continue;
        auto dest = netconf::ParseNetwork(r.Destination, AF_INET);
        // An empty gateway and one that does not parse both leave this unset. The check below
        // tells them apart: the first is a route without "via", the second refuses the entry.
        auto gateway = r.Gateway.empty() ? std::nullopt : netconf::ParseAddress(r.Gateway);
        if (!validIface || !dest || (!r.Gateway.empty() && !gateway)) {
            invalid(r.Destination);
            continue;
        }
        std::vector<std::string> argv{options.ipTool, "-4", "route", "add", dest->Text()};
        if (gateway) argv.insert(argv.end(), {"via", gateway->Text()});
        argv.insert(argv.end(), {"dev", iface, "metric", "10"});
        runRoute(argv, r.Destination);
    }
    auto v6 = netconf::getRoutesV6(iface, runner);
    if (!v6) logger::Errorf("Failed to get ipv6 routes from system: {}", v6.error());
    for (const auto& r : v6 ? *v6 : std::vector<netconf::routeV6>{}) {
        if (skip(r.Destination)) continue;
        auto dest = netconf::ParseNetwork(r.Destination, AF_INET6);
        if (!validIface || !dest) {
            invalid(r.Destination);
            continue;
        }
        // Unlike the IPv4 copy, this one names no gateway, only the device, and it runs the
        // separate tool from ipForCopiedV6.
        runRoute({options.ipForCopiedV6, "-6", "route", "add", dest->Text(), "dev", iface, "pref", "high"},
                 r.Destination);
    }
}

// Gives the firewall the routed networks and the name servers, each server in the list of its own
// family. An item that is an address of neither family is left out. When the firewall cannot be
// created, the connection carries on without it.
void Tunnel::Impl::splitTunnelFirewall(const Wireguard& w) {
    std::vector<std::string> v4 = split(w.routev4), v6 = split(w.routev6);
    for (const auto& dns : split(w.dns)) {
        const int family = netconf::AddressFamily(dns);
        if (family == AF_INET) v4.push_back(dns);
        if (family == AF_INET6) v6.push_back(dns);
    }
    auto fw =
        netconf::Firewall::NewFirewall(netconf::kFirewallChain, kIfaceName, std::move(v4), std::move(v6));
    if (!fw) {
        logger::Errorf("Failed to create firewall rules: {}", fw.error());
        return;
    }
    firewall = std::move(*fw);
    // Set before Setup runs, so that cleanupFirewall also removes the rules of a set-up that
    // failed halfway.
    firewallActive = true;
    auto setup = firewall->Setup(interrupt.get());
    if (!setup.error) logger::Errorf("Failed to setup firewall rules: {}", setup.error.error());
    if (!setup.added.empty())
        logger::Debugf("Added {} to firewall rules successfully", listText(setup.added));
    if (!setup.failed.empty()) logger::Debugf("Failed to add {} to firewall rules", listText(setup.failed));
}

void Tunnel::Impl::cleanupFirewall() {
    if (!firewallActive) return;
    // Cleared before the work, so a second call does nothing. A cleanup that fails is logged and
    // not tried again.
    firewallActive = false;
    if (auto c = firewall->Cleanup(); !c) logger::Errorf("Failed to cleanup firewall rules: {}", c.error());
}

// Reports nothing to its caller: when `wg-quick up` or the peer's routes fail, it asks the link to
// stop and returns before the later steps.
void Tunnel::Impl::applyWGQuickConf() {
    // A WireGuard interface of our name left by an earlier run goes first.
    auto before = run({options.wgTool, "show", "interfaces"});
    // A failed listing counts as no interface found, and the bring-up goes on.
    const std::string found = before.ok() ? chomp(before.out) : std::string();
    logger::Debugf("Found wg tun interface {} before connecting", found);
    const bool previous = listsOurs(found);
    if (previous) {
        logger::Debugf("Trying to delete the previous wg tun interface {}", kIfaceName);
        auto down = run({options.wgQuickTool, "down", options.configDir + kIfaceName + ".conf"});
        if (!down.ok())
            logger::Errorf("Failed to delete the previous wg tun interface {}", kIfaceName);
        else
            logger::Errorf("Delete the previous wg tun interface {} successfully", kIfaceName);
    }

    const std::vector<std::string> argv{options.wgQuickTool, "up", options.configFile};
    // A stop raised by now is turned into a failed result without running wg-quick, so it takes
    // the same failure path as a command that went wrong.
    auto up =
        stopping.load() ? CommandOutput{-1, {}, {}, kv::Fail("the tunnel is stopping")} : runStoppable(argv);
    // wg-quick echoes the commands it runs on stderr, so text there is normal on success too and
    // both streams are logged together.
    const std::string output = up.out + up.err;
    if (!up.ok()) {
        logger::Errorf("Failed to execute {} command to bring up the interface, the err is {}",
                       commandLine(argv), up.status.error());
        if (!output.empty()) logger::Infof("The output of executing wg-quick is {}", output);
        logger::Debugf("Failed to bring up Wireguard interface");
        if (link) link->RequestStop();
        return;
    }
    if (!output.empty())
        logger::Infof("The output of executing wg-quick is {}", output);
    else
        logger::Errorf("No response of executing wg-quick");

    Wireguard w;
    {
        // Copied under the lock, so that the slow route commands below run without holding `mu`.
        std::lock_guard lock(mu);
        w = *current;
    }
    // The file says "Table = off", so wg-quick adds no routes and traffic enters the tunnel only
    // once these are in.
    if (auto routed = SetUpPeerRoutes(runner, w, options, *interrupt); !routed) {
        logger::Errorf("Failed to set up the routes of the interface {}, the err is {}", kIfaceName,
                       routed.error());
        if (link) link->RequestStop();
        return;
    }
    if (w.tunnelAll) {
        auto real = reportedName();
        // Not fatal: the copy is then called with an empty name, and the bring-up continues.
        if (!real) logger::Errorf("Failed to get real interface name, the err is {}", real.error());
        copySystemRoutes(w, real ? *real : std::string());
    } else {
        splitTunnelFirewall(w);
    }

    {
        std::lock_guard lock(mu);
        connectTime = Clock::now();
    }
    logger::Debugf("Wireguard interface is up successfully");
    if (!link || !link->Connected()) return;  // stopped or replaced meanwhile: Stop takes it down
    const std::chrono::milliseconds period = options.monitorPeriod;
    {
        // Lowered before the thread starts, so that the new monitor does not see a stop left over
        // from an earlier one.
        std::lock_guard lock(monMu);
        monStop = false;
    }
    // Assigning over a jthread that is still joinable requests its stop and joins it, so this line
    // can wait for an earlier monitor. The thread uses `this`, so the Impl must outlive it.
    monitor = std::jthread(
        [this, period] { logger::Guarded("the wireguard monitor", [&] { wgMonitor(period); }); });
}

}  // namespace wireguard
