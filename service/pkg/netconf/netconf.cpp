#include "service/pkg/netconf/netconf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/netconf/values.h"

namespace netconf {
namespace {

// The client addresses and route lists as the host gets them. A client address is the address alone
// (ParseClientAddress: installed with its host prefix; IPv4: an IPv4-mapped text is that address) and
// must be usable (values.h): one that is not refuses the set-up before anything is made. A route of
// the IPv4 list written as a mapped text is that IPv4 route; one of the IPv6 list is dropped (logged),
// as IPv6 has no route for it, and a list left without entries is an empty list, as the session keeps
// an absent one (one empty entry), so that its family's chain still drops what leaves through the
// tunnel. Every other entry stays as it is: the steps refuse what is invalid.
kv::Result<TunnelParams> hostValues(const TunnelParams& p) {
    TunnelParams q = p;
    std::optional<std::vector<IpAddress>> broadcasts;
    struct Client {
        std::string& addr;
        int family;
        const char* name;
    };
    for (const Client& c : {Client{q.ipv4, AF_INET, "IPv4"}, Client{q.ipv6, AF_INET6, "IPv6"}}) {
        if (c.addr.empty()) continue;
        auto a = ParseClientAddress(c.addr, c.family);
        if (!a) continue;  // the address step refuses it
        if (c.family == AF_INET && !broadcasts) broadcasts = LocalBroadcasts();
        auto why = ClientAddressUnusable(*a, broadcasts ? *broadcasts : std::vector<IpAddress>{});
        if (why != Unusable::None) {
            auto text = fmt::format("the client {} address {} is {}", c.name, a->Text(), UnusableText(why));
            logger::Errorf("Refuse the tunnel's addresses: {}", text);
            return kv::Fail(text);
        }
        if (a->Text() != c.addr)
            logger::Debugf("The client {} address {} is installed as {}", c.name, mask::ForLog(c.addr),
                           a->Text());
        c.addr = a->Text();
    }
    for (auto& r : q.routesV4)
        if (CarriesV4Text(r)) r = ParseMemberNetwork(r, AF_INET)->Text();
    std::erase_if(q.routesV6, [](const std::string& r) {
        if (!CarriesV4Text(r)) return false;
        logger::Errorf("Skip the IPv6 route \"{}\": it is the IPv4 network {}", r,
                       ParseMemberNetwork(r)->Text());
        return true;
    });
    if (q.routesV6.empty() && !p.routesV6.empty()) q.routesV6.emplace_back();
    return q;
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

bool TunnelNetwork::stopped(SetupResult& result) {
    if (!interrupt_.Raised()) return false;
    logger::Infoln("The tunnel interface set-up is interrupted by a stop");
    result.outcome = SetupOutcome::Cancelled;
    result.error = kv::Fail(kInterrupted, ECANCELED);
    return true;
}

// The steps in their order; a stop ends the set-up at its next step, and the caller's teardown takes
// back what was made.
SetupResult TunnelNetwork::setUp(const TunnelParams& params) {
    outBuf_.clear();
    errBuf_.clear();
    auto checked = hostValues(params);
    if (!checked) {
        // Nothing is made on the host for an address it cannot use.
        return SetupResult{SetupOutcome::Incomplete, std::unexpected(checked.error())};
    }
    const TunnelParams& p = *checked;
    SetupState st{.p = p};
    if (p.mtu && p.mtu->has_value() && **p.mtu < kMinIPv6Mtu) st.v6Allowed = false;
    if (stopped(st.result) || !makeDevice(st)) return st.result;
    if (!addAddresses(st) || !bringUpLink(st)) return st.result;
    if (!addRoutes(st, p.routesV4, AF_INET) || !addDnsRoutes(st)) return st.result;
    if (st.v6Allowed && !addRoutes(st, p.routesV6, AF_INET6)) return st.result;

    st.result.error = {};
    if (p.tunnelAll) {
        copySystemRoutes(p, st.iface, st.v6Allowed);
        st.result.error = st.lastDnsRoute;
    } else {
        splitTunnelFirewall(p, st.iface, st.result);
    }
    if (stopped(st.result) || !configureDns(st) || stopped(st.result)) return st.result;
    st.result.outcome = SetupOutcome::Complete;
    return st.result;
}

bool TunnelNetwork::makeDevice(SetupState& st) {
    auto opened = options_.openDevice
                      ? options_.openDevice(options_.name)
                      : TunInterface::Open(options_.name, options_.tunDevicePath, options_.offload);
    {
        std::lock_guard lock(mu_);
        device_ = opened ? *opened : nullptr;
    }
    if (!opened) {
        logger::Errorf("Failed to start tun, the error is {}", opened.error());
        st.result.error = std::unexpected(opened.error());
        return false;
    }
    st.result.outcome = SetupOutcome::Incomplete;
    st.iface = (*opened)->Name();
    // From here on the teardown owes a DNS clean (also when the set-up stops before its DNS step). The
    // name servers are those whose queries the tunnel carries, for the routes, the firewall and the
    // resolver alike; the DNS host routes' step drops those whose route could not be made, and names
    // them all.
    const TunnelFamilies carried{.v4 = !st.p.ipv4.empty(), .v6 = !st.p.ipv6.empty() && st.v6Allowed};
    OutsideTunnel outside{.ends = st.p.outside, .local = LocalAddresses(), .broadcasts = LocalBroadcasts()};
    for (const auto* client : {&st.p.ipv4, &st.p.ipv6})
        if (auto a = ParseAddress(*client)) outside.local.push_back(*a);
    auto chosen = ChooseTunnelNameServers(st.p.dnsServers, carried, outside);
    st.leftServers = std::move(chosen.left);
    dnsSetting_ = DNSSetting{std::move(chosen.servers), SearchSuffixes(st.p.suffixes), st.iface};
    dnsActive_ = true;
    logger::Debugf("Interface Name: {}", st.iface);
    return !stopped(st.result);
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

bool TunnelNetwork::configureDns(SetupState& st) {
    logger::Debugf("Adding dns servers {} and suffixes {} for interface {}", listText(dnsSetting_.DNSServers),
                   listText(dnsSetting_.Suffixes), st.iface);
    // A tunnel whose names still go to the local network's resolver is not the connection the user
    // asked for: a failed DNS step fails the set-up like a failed route.
    if (auto d = dns_->WriteDNSConf(dnsSetting_); !d) {
        logger::Errorf("Failed to config DNS server or suffix, the error is {}", d.error());
        st.result.outcome = SetupOutcome::DnsFailed;
        st.result.error = d;
        return false;
    }
    return true;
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
