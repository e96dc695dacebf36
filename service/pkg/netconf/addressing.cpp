// The set-up's steps that go through ip: the interface's addresses, its link and MTU, the tunnel's
// route lists, the DNS host routes and the tunnel-all copy of the host's routes, and the "ip -batch -"
// runs that carry the route lists.
#include "service/pkg/netconf/netconf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <tuple>

#include <fmt/format.h>

#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/netconf/values.h"

namespace netconf {
namespace {

bool inPrivateRange(const IpNetwork& n) {
    const auto& b = n.address.bytes;
    if (n.address.family == AF_INET)
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    return (b[0] & 0xfe) == 0xfc;
}

kv::Error invalidValue(std::string_view what, std::string_view value) {
    return kv::Error(fmt::format("invalid {} \"{}\"", what, mask::ForLog(value, mask::kMaxLogTextOfTwo)));
}

}  // namespace

IpBatchResult RunIpBatch(Runner& runner, std::vector<std::string> ip, const std::vector<std::string>& lines,
                         bool keepGoing, const Interrupt& interrupt) {
    IpBatchResult result;
    result.lines.resize(lines.size());
    if (lines.empty()) return result;
    if (keepGoing) ip.push_back("-force");
    ip.insert(ip.end(), {"-batch", "-"});
    std::string input;
    for (const auto& l : lines) input += l + '\n';
    logger::Debugf("Executing cmd: {} ({} commands)", CommandLine(ip), lines.size());
    auto r = runner.RunInterruptible(ip, input, interrupt);
    result.out = std::move(r.output.out);
    result.err = std::move(r.output.err);
    if (r.ok()) return result;

    // ip names each failed line in a line "Command failed -:N" after its own message. It names
    // none when it ends on an argument it cannot parse: every value is checked before it goes into a
    // batch, and what is left (a gateway or device that every line shares) would fail each line.
    std::string message;
    std::size_t reported = 0;  // lines up to here are accounted for
    bool endsReported = false;
    std::string_view err = result.err;
    while (!err.empty()) {
        auto nl = err.find('\n');
        std::string_view line = err.substr(0, nl);
        err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
        if (line.empty()) continue;
        std::size_t n = 0;
        constexpr std::string_view kFailed = "Command failed -:";
        if (line.starts_with(kFailed)) {
            auto digits = line.substr(kFailed.size());
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc() && end == digits.data() + digits.size() && n > reported &&
                n <= lines.size()) {
                result.lines[n - 1] =
                    kv::Fail(message.empty() ? r.status.error().message : std::move(message));
                if (!result.firstFailed) result.firstFailed = n - 1;
                message.clear();
                reported = n;
                endsReported = true;
                continue;
            }
        }
        if (!message.empty()) message += "; ";
        message += line;
        endsReported = false;
    }
    if (!endsReported) {
        // What ip did not account for: the first line it did not report on when it stops at a
        // failure, every such line when it goes on.
        kv::Error cause(message.empty() ? r.status.error().message : message);
        if (keepGoing || !result.firstFailed) {
            for (std::size_t i = reported; i < lines.size(); ++i) result.lines[i] = std::unexpected(cause);
            if (!result.firstFailed) result.firstFailed = reported;
        }
    }
    return result;
}

TunnelNetwork::BatchResult TunnelNetwork::runBatch(std::vector<std::string> ip,
                                                   const std::vector<std::string>& lines, bool keepGoing) {
    auto result = RunIpBatch(*runner_, std::move(ip), lines, keepGoing, interrupt_);
    outBuf_ += result.out;
    errBuf_ += result.err;
    return result;
}

bool TunnelNetwork::addAddresses(SetupState& st) {
    const auto& p = st.p;
    if (p.ipv4.empty() && p.ipv6.empty()) {
        logger::Debugln("No valid ipv4 address or ipv6 address for tunnel");
        st.result.error = kv::Fail("no valid tunnel ip address");
        return false;
    }
    // A value that is no address of its family is refused before anything runs; ip gets the address
    // as written from its parse.
    auto addAddress = [&](const std::string& addr, int family, const char* flag) -> kv::Result<void> {
        auto n = ParseNetwork(addr, family);
        if (!n) return std::unexpected(invalidValue("address", addr));
        if (family == AF_INET) st.ipv4 = n->address.Text();
        return run({"ip", flag, "address", "add", n->Text(), "dev", st.iface}).status;
    };
    struct Family {
        const std::string& addr;
        int family;
        const char *flag, *name;
    };
    for (const Family& f : {Family{p.ipv4, AF_INET, "-4", "ipv4"}, Family{p.ipv6, AF_INET6, "-6", "ipv6"}}) {
        if (f.addr.empty()) continue;
        logger::Debugf("The {} address is {}", f.name, f.addr);
        auto s = addAddress(f.addr, f.family, f.flag);
        if (stopped(st.result)) return false;
        if (!s) {
            logger::Errorf("Failed to config interface {} address, the error is {}", f.name, s.error());
            st.result.error = s;
            return false;
        }
    }
    return true;
}

bool TunnelNetwork::bringUpLink(SetupState& st) {
    const auto& p = st.p;
    std::vector<std::string> link{"ip", "link", "set", st.iface, "up"};
    if (!p.mtu) {
        logger::Errorf("Failed to get setting config, the err is {}", p.mtu.error());
    } else if (p.mtu->has_value()) {
        std::uint64_t mtu = **p.mtu;
        link = {"ip", "link", "set", st.iface, "mtu", std::to_string(mtu), "up"};
        if (!st.v6Allowed) logger::Debugf("MTU is {}, skip ipv6 routes if possible", mtu);
    }
    auto r = run(link);
    if (stopped(st.result)) return false;
    if (!r.ok()) {
        logger::Errorf("Failed to bring up interface {}, the error is {}", st.iface, r.status.error());
        st.result.error = r.status;
        return false;
    }
    return true;
}

// The routes of one family, up to the first empty entry, in one batch that ends at the first
// failure; a value that is no route of the family ends the list as a failed route would. The routes go
// in as RouteDestinations gives them (the whole address space as its two halves, a destination that
// this list or a name server's host route gave already once), and a failed destination is a failure of
// its entry; the kernel drops them with the device like every other route.
bool TunnelNetwork::addRoutes(SetupState& st, const std::vector<std::string>& routes, int family) {
    const auto& iface = st.iface;
    auto routeFailed = [&](const char* which, const std::string& route, const kv::Error& e) {
        logger::Errorf("Failed to config interface {} {} route {}, the error is {}", iface, which,
                       mask::ForLog(route, mask::kMaxLogTextOfTwo), e);
        logger::Debugf("Out: {}, Err: {}", outBuf_, errBuf_);
        st.result.outcome = SetupOutcome::RouteFailed;
        st.result.error = std::unexpected(e);
    };
    const bool v4 = family == AF_INET;
    std::vector<IpNetwork> networks;
    std::optional<std::size_t> invalid;
    // One line for the list: a line per entry would be 500,000 lines for a long list, which rotate
    // the log away.
    logger::Debugf("Adding {} {} routes for interface {}",
                   std::find(routes.begin(), routes.end(), std::string()) - routes.begin(), v4 ? "v4" : "v6",
                   iface);
    for (std::size_t i = 0; i < routes.size() && !routes[i].empty(); ++i) {
        if (i % kStopCheckEvery == 0 && stopped(st.result)) return false;
        auto route = ParseNetwork(routes[i], family);
        if (!route) {
            invalid = i;
            break;
        }
        networks.push_back(*route);
    }
    std::vector<std::size_t> of;  // the entry of each line
    std::vector<std::string> lines;
    for (const auto& dest : RouteDestinations(networks, st.routed, &of))
        lines.push_back(v4 ? fmt::format("route add {} via {} dev {}", dest, st.ipv4, iface)
                           : fmt::format("route add {} dev {} pref high", dest, iface));
    auto batch = runBatch({"ip", v4 ? "-4" : "-6"}, lines, false);
    if (stopped(st.result)) return false;
    if (batch.firstFailed) {
        routeFailed(v4 ? "ipv4" : "ipv6", routes[of[*batch.firstFailed]],
                    batch.lines[*batch.firstFailed].error());
        return false;
    }
    if (invalid) {
        routeFailed(v4 ? "ipv4" : "ipv6", routes[*invalid], invalidValue("route", routes[*invalid]));
        return false;
    }
    return true;
}

// DNS host routes: one batch per family that goes on past a failure; a failed one is logged and kept
// in lastDnsRoute, it does not end the set-up. Every server of the list is one the tunnel carries
// (ChooseTunnelNameServers); one whose host route a route list gave already gets no second one. A
// server whose host route failed is not routed into the tunnel: it leaves the list before the firewall
// and the resolver get it, and is named with the others left out in their one log line.
bool TunnelNetwork::addDnsRoutes(SetupState& st) {
    const auto& iface = st.iface;
    const auto& servers = dnsSetting_.DNSServers;
    std::vector<std::optional<kv::Result<void>>> status(servers.size());
    std::vector<std::string> lines4, lines6;
    std::vector<std::size_t> of4, of6;  // the entry of each line
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& dns = servers[i];
        logger::Debugf("Adding {} DNS route {} for interface {}", i, dns, iface);
        auto address = ParseAddress(dns);
        if (!address || !st.routed.Insert(IpNetwork{*address, std::nullopt})) {
            logger::Debugf("The DNS server {} is routed into the tunnel already", dns);
            continue;
        }
        if (address->family == AF_INET) {
            lines4.push_back(fmt::format("route add {}/32 via {} dev {}", dns, st.ipv4, iface));
            of4.push_back(i);
        } else {
            lines6.push_back(fmt::format("route add {}/128 dev {}", dns, iface));
            of6.push_back(i);
        }
    }
    for (auto [ip, lines, of] : {std::tuple{"-4", &lines4, &of4}, std::tuple{"-6", &lines6, &of6}}) {
        auto batch = runBatch({"ip", ip}, *lines, true);
        if (stopped(st.result)) return false;
        for (std::size_t k = 0; k < of->size(); ++k) status[(*of)[k]] = std::move(batch.lines[k]);
    }
    std::vector<std::string> routedServers;
    for (std::size_t i = 0; i < status.size(); ++i) {
        if (status[i]) st.lastDnsRoute = *status[i];
        if (!status[i] || *status[i]) {
            routedServers.push_back(servers[i]);
            continue;
        }
        logger::Errorf("Failed to config interface {} route for DNS {}, the error is {}", iface, servers[i],
                       status[i]->error());
        logger::Debugf("Out: {}, Err: {}", outBuf_, errBuf_);
        st.leftServers.push_back(servers[i]);
    }
    dnsSetting_.DNSServers = std::move(routedServers);
    LogLeftOutNameServers(st.leftServers);
    return true;
}

void TunnelNetwork::copySystemRoutes(const TunnelParams& p, const std::string& iface, bool v6Allowed) {
    logger::Debugln("Tunnel all mode, adding routes from existing interface to tun interface");
    auto v4 = getRoutesV4(iface, *runner_);
    if (!v4) logger::Errorf("Failed to get all routes from system: {}", v4.error());
    auto skip = [&](const std::string& dest) {
        if (p.routeAllTraffic) return false;
        auto n = ParseNetwork(dest, 0, true);
        if (!n) {
            logger::Errorf("Failed to parse CIDR '{}', the error is {}, skip this error", dest,
                           invalidValue("CIDR address", dest));
            return true;
        }
        return inPrivateRange(*n);
    };
    auto failed = [&](const std::string& what, const kv::Error& e) {
        logger::Errorf("Failed to config interface {} route {}, the error is {}", iface, what, e);
        logger::Debugf("Out: {}, Err: {}", outBuf_, errBuf_);
        if (errBuf_.find("File Exists") != std::string::npos) logger::Infoln("Skip this error, continue...");
    };
    // One batch per family that goes on past a failure. A value ip could not parse would end the
    // whole batch, so such a route fails here without being run.
    auto copy = [&](std::vector<std::string> ip,
                    const std::vector<std::pair<std::string, std::string>>& routes) {
        std::vector<std::string> lines;
        std::vector<std::size_t> of;
        for (std::size_t i = 0; i < routes.size(); ++i) {
            if (routes[i].second.empty()) {
                failed(routes[i].first, invalidValue("route", routes[i].first));
                continue;
            }
            lines.push_back(routes[i].second);
            of.push_back(i);
        }
        auto batch = runBatch(std::move(ip), lines, true);
        if (interrupt_.Raised()) return;
        for (std::size_t k = 0; k < lines.size(); ++k)
            if (!batch.lines[k]) failed(routes[of[k]].first, batch.lines[k].error());
    };
    std::vector<std::pair<std::string, std::string>> routes;  // what a failure names, the batch line
    for (const auto& r : v4 ? *v4 : std::vector<routeV4>{}) {
        if (skip(r.Destination)) continue;
        // The listing's words go into the batch only as written from their parse.
        auto dest = ParseNetwork(r.Destination, AF_INET);
        auto gateway = r.Gateway.empty() ? std::optional<IpAddress>() : ParseAddress(r.Gateway);
        std::string line;
        if (dest && (r.Gateway.empty() || gateway)) {
            line = "route add " + dest->Text();
            if (gateway) line += " via " + gateway->Text();
            line += " dev " + iface + " metric 10";
        }
        routes.emplace_back(r.Destination, line);
    }
    copy({"ip", "-4"}, routes);
    if (!v6Allowed || interrupt_.Raised()) return;
    auto v6 = getRoutesV6(iface, *runner_);
    if (!v6) logger::Errorf("Failed to get ipv6 routes from system: {}", v6.error());
    routes.clear();
    for (const auto& r : v6 ? *v6 : std::vector<routeV6>{}) {
        if (skip(r.Destination)) continue;
        auto dest = ParseNetwork(r.Destination, AF_INET6);
        routes.emplace_back(
            ToString(r), dest ? "route add " + dest->Text() + " dev " + iface + " pref high" : std::string());
    }
    copy({options_.ipForCopiedV6, "-6"}, routes);
}

}  // namespace netconf
