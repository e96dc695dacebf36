#include "service/pkg/netconf/netconf.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/values.h"

namespace netconf {
namespace {

constexpr std::uint64_t kMinIPv6Mtu = 1280;

bool inPrivateRange(const IpNetwork& n) {
    const auto& b = n.address.bytes;
    if (n.address.family == AF_INET)
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    return (b[0] & 0xfe) == 0xfc;
}

kv::Error invalidValue(std::string_view what, std::string_view value) {
    return kv::Error(fmt::format("invalid {} {:?}", what, value));
}

// The name servers and search suffixes as the host gets them: every entry written from its parse. An
// invalid entry is dropped (and logged), the others stay; an empty one stays, as it ends a list for
// some of the steps.
std::vector<std::string> formatServers(const std::vector<std::string>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers) {
        if (s.empty()) {
            out.emplace_back();
        } else if (auto a = ParseAddress(s)) {
            out.push_back(a->Text());
        } else {
            logger::Errorf("Skip invalid DNS server {:?}", s);
        }
    }
    return out;
}

std::vector<std::string> formatSuffixes(const std::vector<std::string>& suffixes) {
    std::vector<std::string> out;
    for (const auto& s : suffixes) {
        if (s.empty()) {
            out.emplace_back();
        } else if (auto n = DnsName(s)) {
            out.push_back(std::move(*n));
        } else {
            logger::Errorf("Skip invalid DNS suffix {:?}", s);
        }
    }
    return out;
}

// "[a b c]", the way a list prints in the logs.
std::string listText(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

TunnelNetwork::TunnelNetwork() : TunnelNetwork(SystemRunner(), Resolver(), Options{}) {}

TunnelNetwork::TunnelNetwork(Runner& runner, DnsConfigurer& dns, Options options)
    : runner_(&runner), dns_(&dns), options_(std::move(options)) {}

TunnelNetwork::~TunnelNetwork() {
    (void)disconnectTunIf();
}

std::shared_ptr<TunInterface> TunnelNetwork::Device() const {
    std::lock_guard lock(mu_);
    return device_;
}

CommandResult TunnelNetwork::run(const std::vector<std::string>& argv) {
    return runner_->RunInterruptible(argv, {}, interrupt_);
}

void TunnelNetwork::Cancel() {
    interrupt_.Raise();
}

TunnelNetwork::BatchResult TunnelNetwork::runBatch(std::vector<std::string> ip,
                                                   const std::vector<std::string>& lines, bool keepGoing) {
    BatchResult result;
    result.lines.resize(lines.size());
    if (lines.empty()) return result;
    if (keepGoing) ip.push_back("-force");
    ip.insert(ip.end(), {"-batch", "-"});
    std::string input;
    for (const auto& l : lines) input += l + '\n';
    logger::Debugf("Executing cmd: {} ({} commands)", CommandLine(ip), lines.size());
    auto r = runner_->RunInterruptible(ip, input, interrupt_);
    outBuf_ += r.output.out;
    errBuf_ += r.output.err;
    if (r.ok()) return result;

    // ip names each failed line in a line "Command failed -:N" after its own message. It names
    // none when it ends on an argument it cannot parse: every value is checked before it goes into a
    // batch, and what is left (a gateway or device that every line shares) would fail each line.
    std::string message;
    std::size_t reported = 0;  // lines up to here are accounted for
    bool endsReported = false;
    std::string_view err = r.output.err;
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
            if (ec == std::errc() && end == digits.data() + digits.size() && n > reported && n <= lines.size()) {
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

SetupResult TunnelNetwork::connectTunIf(const TunnelParams& p) {
    (void)disconnectTunIf();  // a second set-up on this object starts from a clean host
    SetupResult result = setUp(p);
    if (result.outcome != SetupOutcome::Complete && result.outcome != SetupOutcome::DeviceFailed) {
        // A half-made interface would carry traffic nobody reports or stops: the failed set-up takes
        // back what it did (the addresses and routes go with the device).
        logger::Debugln("Tunnel interface set-up failed, removing the interface");
        (void)disconnectTunIf();
    }
    return result;
}

SetupResult TunnelNetwork::setUp(const TunnelParams& p) {
    SetupResult result;
    outBuf_.clear();
    errBuf_.clear();
    // A stop ends the set-up at its next step; the caller's teardown takes back what was made.
    auto cancelled = [&] {
        if (!interrupt_.Raised()) return false;
        logger::Infoln("The tunnel interface set-up is interrupted by a stop");
        result.outcome = SetupOutcome::Cancelled;
        result.error = kv::Fail(kInterrupted, ECANCELED);
        return true;
    };
    if (cancelled()) return result;

    auto opened = options_.openDevice
                      ? options_.openDevice(options_.name)
                      : TunInterface::Open(options_.name, options_.tunDevicePath, options_.offload);
    {
        std::lock_guard lock(mu_);
        device_ = opened ? *opened : nullptr;
    }
    if (!opened) {
        logger::Errorf("Failed to start tun, the error is {}", opened.error());
        result.error = std::unexpected(opened.error());
        return result;
    }
    result.outcome = SetupOutcome::Incomplete;
    const std::string iface = (*opened)->Name();
    // From here on the teardown owes a DNS clean (also when the set-up stops before its DNS step).
    dnsSetting_ = DNSSetting{formatServers(p.dnsServers), formatSuffixes(p.suffixes), iface};
    const auto& servers = dnsSetting_.DNSServers;
    dnsActive_ = true;
    logger::Debugf("Interface Name: {}", iface);
    if (cancelled()) return result;

    if (p.ipv4.empty() && p.ipv6.empty()) {
        logger::Debugln("No valid ipv4 address or ipv6 address for tunnel");
        result.error = kv::Fail("no valid tunnel ip address");
        return result;
    }
    // A value that is no address of its family is refused before anything runs; ip gets the address
    // as written from its parse.
    std::string ipv4;  // the client's IPv4 address (without a prefix) as the route lines name it
    auto addAddress = [&](const std::string& addr, int family, const char* flag) -> kv::Result<void> {
        auto n = ParseNetwork(addr, family);
        if (!n) return std::unexpected(invalidValue("address", addr));
        if (family == AF_INET) ipv4 = n->address.Text();
        return run({"ip", flag, "address", "add", n->Text(), "dev", iface}).status;
    };
    if (!p.ipv4.empty()) {
        logger::Debugf("The ipv4 address is {}", p.ipv4);
        auto s = addAddress(p.ipv4, AF_INET, "-4");
        if (cancelled()) return result;
        if (!s) {
            logger::Errorf("Failed to config interface ipv4 address, the error is {}", s.error());
            result.error = s;
            return result;
        }
    }
    if (!p.ipv6.empty()) {
        logger::Debugf("The ipv6 address is {}", p.ipv6);
        auto s = addAddress(p.ipv6, AF_INET6, "-6");
        if (cancelled()) return result;
        if (!s) {
            logger::Errorf("Failed to config interface ipv6 address, the error is {}", s.error());
            result.error = s;
            return result;
        }
    }

    std::vector<std::string> link{"ip", "link", "set", iface, "up"};
    bool v6Allowed = true;
    if (!p.mtu) {
        logger::Errorf("Failed to get setting config, the err is {}", p.mtu.error());
    } else if (p.mtu->has_value()) {
        std::uint64_t mtu = **p.mtu;
        link = {"ip", "link", "set", iface, "mtu", std::to_string(mtu), "up"};
        if (mtu < kMinIPv6Mtu) {
            v6Allowed = false;
            logger::Debugf("MTU is {}, skip ipv6 routes if possible", mtu);
        }
    }
    {
        auto r = run(link);
        if (cancelled()) return result;
        if (!r.ok()) {
            logger::Errorf("Failed to bring up interface {}, the error is {}", iface, r.status.error());
            result.error = r.status;
            return result;
        }
    }

    auto routeFailed = [&](const char* family, const std::string& route, const kv::Error& e) {
        logger::Errorf("Failed to config interface {} {} route {}, the error is {}", iface, family, route, e);
        logger::Debugf("Out: {}, Err: {}", outBuf_, errBuf_);
        result.outcome = SetupOutcome::RouteFailed;
        result.error = std::unexpected(e);
    };
    // The routes of one family, up to the first empty entry, in one batch that ends at the first
    // failure; a value that is no route of the family ends the list as a failed route would.
    auto addRoutes = [&](const std::vector<std::string>& routes, int family) -> bool {
        const bool v4 = family == AF_INET;
        std::vector<std::string> lines;
        std::optional<std::size_t> invalid;
        for (std::size_t i = 0; i < routes.size() && !routes[i].empty(); ++i) {
            logger::Debugf("Adding {} {} route {} for interface {}", i, v4 ? "v4" : "v6", routes[i], iface);
            auto route = ParseNetwork(routes[i], family);
            if (!route) {
                invalid = i;
                break;
            }
            lines.push_back(v4 ? fmt::format("route add {} via {} dev {}", route->Text(), ipv4, iface)
                               : fmt::format("route add {} dev {} pref high", route->Text(), iface));
        }
        auto batch = runBatch({"ip", v4 ? "-4" : "-6"}, lines, false);
        if (cancelled()) return false;
        if (batch.firstFailed) {
            routeFailed(v4 ? "ipv4" : "ipv6", routes[*batch.firstFailed],
                        batch.lines[*batch.firstFailed].error());
            return false;
        }
        if (invalid) {
            routeFailed(v4 ? "ipv4" : "ipv6", routes[*invalid], invalidValue("route", routes[*invalid]));
            return false;
        }
        return true;
    };
    if (!addRoutes(p.routesV4, AF_INET)) return result;

    // DNS host routes: one batch per family that goes on past a failure.
    kv::Result<void> lastDnsRoute;
    {
        // Only formatted addresses are left in the list (formatServers).
        std::vector<std::optional<kv::Result<void>>> status(servers.size());
        std::vector<std::string> lines4, lines6;
        std::vector<std::size_t> of4, of6;  // the entry of each line
        for (std::size_t i = 0; i < servers.size() && !servers[i].empty(); ++i) {
            const auto& dns = servers[i];
            logger::Debugf("Adding {} DNS route {} for interface {}", i, dns, iface);
            int family = AddressFamily(dns);
            if (family == AF_INET && !p.ipv4.empty()) {
                lines4.push_back(fmt::format("route add {}/32 via {} dev {}", dns, ipv4, iface));
                of4.push_back(i);
            } else if (family == AF_INET6 && !p.ipv6.empty() && v6Allowed) {
                lines6.push_back(fmt::format("route add {}/128 dev {}", dns, iface));
                of6.push_back(i);
            } else {
                logger::Errorln("There could be no ipv4Address or ipv6Address");
            }
        }
        for (auto [ip, lines, of] : {std::tuple{"-4", &lines4, &of4}, std::tuple{"-6", &lines6, &of6}}) {
            auto batch = runBatch({"ip", ip}, *lines, true);
            if (cancelled()) return result;
            for (std::size_t k = 0; k < of->size(); ++k) status[(*of)[k]] = std::move(batch.lines[k]);
        }
        for (std::size_t i = 0; i < status.size(); ++i) {
            if (!status[i]) continue;
            lastDnsRoute = *status[i];
            if (!lastDnsRoute) {
                logger::Errorf("Failed to config interface {} route for DNS {}, the error is {}", iface,
                               servers[i], lastDnsRoute.error());
                logger::Debugf("Out: {}, Err: {}", outBuf_, errBuf_);
            }
        }
    }

    if (v6Allowed && !addRoutes(p.routesV6, AF_INET6)) return result;

    result.error = {};
    if (p.tunnelAll) {
        copySystemRoutes(p, iface, v6Allowed);
        result.error = lastDnsRoute;
    } else {
        splitTunnelFirewall(p, iface, result);
    }
    if (cancelled()) return result;

    logger::Debugf("Adding dns servers {} and suffixes {} for interface {}", listText(servers),
                   listText(dnsSetting_.Suffixes), iface);
    // A tunnel whose names still go to the local network's resolver is not the connection the user
    // asked for: a failed DNS step fails the set-up like a failed route.
    if (auto d = dns_->WriteDNSConf(dnsSetting_); !d) {
        logger::Errorf("Failed to config DNS server or suffix, the error is {}", d.error());
        result.outcome = SetupOutcome::DnsFailed;
        result.error = d;
        return result;
    }
    if (cancelled()) return result;
    result.outcome = SetupOutcome::Complete;
    return result;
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
    auto copy = [&](std::vector<std::string> ip, const std::vector<std::pair<std::string, std::string>>& routes) {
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

void TunnelNetwork::splitTunnelFirewall(const TunnelParams& p, const std::string& iface,
                                        SetupResult& result) {
    std::vector<std::string> v4 = p.routesV4, v6 = p.routesV6;
    for (const auto& dns : dnsSetting_.DNSServers) {
        int family = AddressFamily(dns);
        if (family == AF_INET) v4.push_back(dns);
        if (family == AF_INET6) v6.push_back(dns);
    }
    auto fw = Firewall::NewFirewall(kFirewallChain, iface, std::move(v4), std::move(v6), *runner_);
    if (!fw) {
        firewall_.reset();
        logger::Errorf("Failed to create firewall rules: {}", fw.error());
        result.error = std::unexpected(fw.error());
        return;
    }
    firewall_ = std::move(*fw);
    firewallActive_ = true;
    auto setup = firewall_->Setup(&interrupt_);
    if (interrupt_.Raised()) return;
    if (!setup.error) {
        logger::Errorf("Failed to setup firewall rules: {}", setup.error.error());
        return;
    }
    if (!setup.added.empty())
        logger::Debugf("Added {} to firewall rules successfully", listText(setup.added));
    if (!setup.failed.empty()) logger::Debugf("Failed to add {} to firewall rules", listText(setup.failed));
}

kv::Result<void> TunnelNetwork::disconnectTunIf() {
    auto device = Device();
    if (!device || device->Closed()) return {};  // nothing of ours is left on the host
    if (dnsActive_) {
        dnsActive_ = false;
        if (auto d = dns_->CleanDNSConf(dnsSetting_); !d)
            logger::Errorf("Failed to revert DNS server or suffix, the error is {}", d.error());
    }
    if (firewallActive_) {
        firewallActive_ = false;
        if (auto c = firewall_->Cleanup(); !c)
            logger::Errorf("Failed to cleanup firewall rules: {}", c.error());
    }
    if (auto c = device->Close(); !c) {
        logger::Errorf("Failed to close sslvpn tun interface, the err is {}", c.error());
        return c;
    }
    logger::Debugln("Tun is closed successfully");
    return {};
}

}  // namespace netconf
