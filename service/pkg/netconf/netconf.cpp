#include "service/pkg/netconf/netconf.h"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/pkg/logger/logger.h"

namespace netconf {
namespace {

constexpr std::uint64_t kMinIPv6Mtu = 1280;

bool inPrivateRange(const std::string& cidr) {
    std::string addr = cidr.substr(0, cidr.find('/'));
    unsigned char b[16];
    if (inet_pton(AF_INET, addr.c_str(), b) == 1)
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    if (inet_pton(AF_INET6, addr.c_str(), b) == 1) return (b[0] & 0xfe) == 0xfc;
    return false;
}

kv::Error invalidValue(std::string_view what, std::string_view value) {
    return kv::Error(fmt::format("invalid {} {:?}", what, value));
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

CommandResult TunnelNetwork::runRoute(const std::vector<std::string>& argv) {
    logger::Debugf("Executing cmd: {}", CommandLine(argv));
    auto r = runner_->Run(argv);
    outBuf_ += r.output.out;
    errBuf_ += r.output.err;
    return r;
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
    dnsSetting_ = DNSSetting{p.dnsServers, p.suffixes, iface};
    dnsActive_ = true;
    logger::Debugf("Interface Name: {}", iface);

    if (p.ipv4.empty() && p.ipv6.empty()) {
        logger::Debugln("No valid ipv4 address or ipv6 address for tunnel");
        result.error = kv::Fail("no valid tunnel ip address");
        return result;
    }
    // The address itself goes to ip unchanged; a value that is no address of its family is refused
    // before it reaches the command line.
    auto addAddress = [&](const std::string& addr, int family, const char* flag) -> kv::Result<void> {
        if (!ValidAddress(addr, family, true)) return std::unexpected(invalidValue("address", addr));
        return runner_->Run({"ip", flag, "address", "add", addr, "dev", iface}).status;
    };
    if (!p.ipv4.empty()) {
        logger::Debugf("The ipv4 address is {}", p.ipv4);
        if (auto s = addAddress(p.ipv4, AF_INET, "-4"); !s) {
            logger::Errorf("Failed to config interface ipv4 address, the error is {}", s.error());
            result.error = s;
            return result;
        }
    }
    if (!p.ipv6.empty()) {
        logger::Debugf("The ipv6 address is {}", p.ipv6);
        if (auto s = addAddress(p.ipv6, AF_INET6, "-6"); !s) {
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
    if (auto r = runner_->Run(link); !r.ok()) {
        logger::Errorf("Failed to bring up interface {}, the error is {}", iface, r.status.error());
        result.error = r.status;
        return result;
    }

    auto routeFailed = [&](const char* family, const std::string& route, const kv::Error& e) {
        logger::Errorf("Failed to config interface {} {} route {}, the error is {}", iface, family, route, e);
        logger::Debugf("Out: {}, Err: {}", outBuf_, errBuf_);
        result.outcome = SetupOutcome::RouteFailed;
        result.error = std::unexpected(e);
    };
    for (std::size_t i = 0; i < p.routesV4.size() && !p.routesV4[i].empty(); ++i) {
        const auto& route = p.routesV4[i];
        logger::Debugf("Adding {} v4 route {} for interface {}", i, route, iface);
        if (!ValidAddress(route, AF_INET, true)) {
            routeFailed("ipv4", route, invalidValue("route", route));
            return result;
        }
        auto r = runRoute({"ip", "-4", "route", "add", route, "via", p.ipv4, "dev", iface});
        if (!r.ok()) {
            routeFailed("ipv4", route, r.status.error());
            return result;
        }
    }

    kv::Result<void> lastDnsRoute;
    for (std::size_t i = 0; i < p.dnsServers.size() && !p.dnsServers[i].empty(); ++i) {
        const auto& dns = p.dnsServers[i];
        logger::Debugf("Adding {} DNS route {} for interface {}", i, dns, iface);
        int family = AddressFamily(dns);
        std::vector<std::string> argv;
        if (family == AF_INET && !p.ipv4.empty()) {
            argv = {"ip", "-4", "route", "add", dns + "/32", "via", p.ipv4, "dev", iface};
        } else if (family != AF_INET && !p.ipv6.empty() && v6Allowed) {
            argv = {"ip", "-6", "route", "add", dns + "/128", "dev", iface};
        } else {
            logger::Errorln("There could be no ipv4Address or ipv6Address");
            continue;
        }
        kv::Result<void> status;
        if (family == 0)
            status = std::unexpected(invalidValue("DNS server", dns));
        else
            status = runRoute(argv).status;
        lastDnsRoute = status;
        if (!status) {
            logger::Errorf("Failed to config interface {} route for DNS {}, the error is {}", iface, dns,
                           status.error());
            logger::Debugf("Out: {}, Err: {}", outBuf_, errBuf_);
        }
    }

    if (v6Allowed) {
        for (std::size_t i = 0; i < p.routesV6.size() && !p.routesV6[i].empty(); ++i) {
            const auto& route = p.routesV6[i];
            logger::Debugf("Adding {} v6 route {} for interface {}", i, route, iface);
            if (!ValidAddress(route, AF_INET6, true)) {
                routeFailed("ipv6", route, invalidValue("route", route));
                return result;
            }
            auto r = runRoute({"ip", "-6", "route", "add", route, "dev", iface, "pref", "high"});
            if (!r.ok()) {
                routeFailed("ipv6", route, r.status.error());
                return result;
            }
        }
    }

    result.error = {};
    if (p.tunnelAll) {
        copySystemRoutes(p, iface, v6Allowed);
        result.error = lastDnsRoute;
    } else {
        splitTunnelFirewall(p, iface, result);
    }

    logger::Debugf("Adding dns servers {} and suffixes {} for interface {}", listText(p.dnsServers),
                   listText(p.suffixes), iface);
    // A tunnel whose names still go to the local network's resolver is not the connection the user
    // asked for: a failed DNS step fails the set-up like a failed route.
    if (auto d = dns_->WriteDNSConf(dnsSetting_); !d) {
        logger::Errorf("Failed to config DNS server or suffix, the error is {}", d.error());
        result.outcome = SetupOutcome::DnsFailed;
        result.error = d;
        return result;
    }
    result.outcome = SetupOutcome::Complete;
    return result;
}

void TunnelNetwork::copySystemRoutes(const TunnelParams& p, const std::string& iface, bool v6Allowed) {
    logger::Debugln("Tunnel all mode, adding routes from existing interface to tun interface");
    auto v4 = getRoutesV4(iface, *runner_);
    if (!v4) logger::Errorf("Failed to get all routes from system: {}", v4.error());
    auto skip = [&](const std::string& dest) {
        if (p.routeAllTraffic) return false;
        if (!ValidAddress(dest, 0, true) || dest.find('/') == std::string::npos) {
            logger::Errorf("Failed to parse CIDR '{}', the error is {}, skip this error", dest,
                           invalidValue("CIDR address", dest));
            return true;
        }
        return inPrivateRange(dest);
    };
    auto failed = [&](const std::string& what, const kv::Error& e) {
        logger::Errorf("Failed to config interface {} route {}, the error is {}", iface, what, e);
        logger::Debugf("Out: {}, Err: {}", outBuf_, errBuf_);
        if (errBuf_.find("File Exists") != std::string::npos) logger::Infoln("Skip this error, continue...");
    };
    for (const auto& r : v4 ? *v4 : std::vector<routeV4>{}) {
        if (skip(r.Destination)) continue;
        std::vector<std::string> argv{"ip", "-4", "route", "add", r.Destination};
        if (!r.Gateway.empty()) argv.insert(argv.end(), {"via", r.Gateway});
        argv.insert(argv.end(), {"dev", iface, "metric", "10"});
        if (auto c = runRoute(argv); !c.ok()) failed(r.Destination, c.status.error());
    }
    if (!v6Allowed) return;
    auto v6 = getRoutesV6(iface, *runner_);
    if (!v6) logger::Errorf("Failed to get ipv6 routes from system: {}", v6.error());
    for (const auto& r : v6 ? *v6 : std::vector<routeV6>{}) {
        if (skip(r.Destination)) continue;
        auto c = runRoute(
            {options_.ipForCopiedV6, "-6", "route", "add", r.Destination, "dev", iface, "pref", "high"});
        if (!c.ok()) failed(ToString(r), c.status.error());
    }
}

void TunnelNetwork::splitTunnelFirewall(const TunnelParams& p, const std::string& iface,
                                        SetupResult& result) {
    std::vector<std::string> v4 = p.routesV4, v6 = p.routesV6;
    for (const auto& dns : p.dnsServers) {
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
    auto setup = firewall_->Setup();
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
