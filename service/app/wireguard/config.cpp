#include "service/app/wireguard/config.h"

#include <arpa/inet.h>

#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/kv/base64.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/netconf/routes.h"
#include "service/pkg/netconf/values.h"

namespace wireguard {

namespace {

constexpr std::uint64_t kMinMtu = 68;
constexpr std::uint64_t kMaxMtu = 65535;
constexpr const char* kTunnelAllV4 = "0.0.0.0/1,128.0.0.0/1";
constexpr const char* kTunnelAllV6 = "::/1,8000::/1";

// A comma list split with repeats dropped (first occurrences kept) and empty items left out.
std::vector<std::string> items(std::string_view s) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;  // views into `s`
    while (true) {
        auto comma = s.find(',');
        std::string_view item = s.substr(0, comma);
        if (!item.empty() && seen.insert(item).second) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& i : list) {
        if (!out.empty()) out += ',';
        out += i;
    }
    return out;
}

std::string joinTwo(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "," + b;
}

// The networks of a comma list of formatted routes.
std::vector<netconf::IpNetwork> networksOf(std::string_view list) {
    std::vector<netconf::IpNetwork> out;
    for (const auto& r : items(list))
        if (auto n = netconf::ParseNetwork(r)) out.push_back(*n);
    return out;
}

std::vector<std::string> texts(const std::vector<netconf::IpNetwork>& networks) {
    std::vector<std::string> out;
    out.reserve(networks.size());
    for (const auto& n : networks) out.push_back(n.Text());
    return out;
}

// The value, cut for the log line that reports the refusal (mask::ForLog).
kv::Error invalid(std::string_view what, std::string_view value) {
    return kv::Error(fmt::format("invalid {} \"{}\"", what, mask::ForLog(value)));
}

// A WireGuard key: Base64 of exactly 32 bytes, nothing else (no line break, no blank), written as the
// re-encoding of its bytes. The value never goes into the error text: one of the keys is private.
kv::Result<std::string> formatKey(std::string_view what, std::string_view key) {
    auto formatted = netconf::WireGuardKey(key);
    if (!formatted) return kv::Fail(fmt::format("invalid {}: not Base64 of 32 bytes", what));
    return std::move(*formatted);
}

// Every item of `list` an address of `family` (a route of it when `cidr`: netconf::ParseRoute), each
// as its parse (an address as a network without a prefix; texts writes them), an IPv4-mapped IPv6
// text as that IPv4 address (netconf's member values); repeats (after formatting: the network's
// IpNetwork::Key) dropped. In a list of IPv6 alone a mapped
// item has no place: it is dropped with a log line.
kv::Result<std::vector<netconf::IpNetwork>> formatList(std::string_view what,
                                                       const std::vector<std::string>& list, int family,
                                                       bool cidr) {
    std::vector<netconf::IpNetwork> out;
    std::unordered_set<std::string> seen;
    for (const auto& i : list) {
        if (family == AF_INET6 && netconf::CarriesV4Text(i)) {
            logger::Errorf("Skip the {} entry \"{}\": it is the IPv4 address {}", what, i,
                           netconf::ParseMemberNetwork(i)->Text());
            continue;
        }
        std::optional<netconf::IpNetwork> n;
        if (cidr) {
            n = netconf::ParseRoute(i, family);
        } else if (auto a = netconf::ParseMemberAddress(i, family)) {
            n = netconf::IpNetwork{*a, std::nullopt};
        }
        if (!n) return std::unexpected(invalid(what, i));
        if (seen.insert(n->Key()).second) out.push_back(*n);
    }
    return out;
}

// A client address of `family`: empty, or the address alone written from its parse, which wg-quick
// installs with its host prefix (netconf::ParseClientAddress; IPv4: an IPv4-mapped text is that
// address). It must be one the host can use (netconf::ClientAddressUnusable).
kv::Result<std::string> formatClientAddress(std::string_view what, const std::string& text, int family,
                                            const std::vector<netconf::IpAddress>& broadcasts) {
    if (text.empty()) return std::string();
    auto a = netconf::ParseClientAddress(text, family);
    if (!a) return std::unexpected(invalid(what, text));
    if (auto why = netconf::ClientAddressUnusable(*a, broadcasts); why != netconf::Unusable::None)
        return kv::Fail(
            fmt::format("unusable {} \"{}\": {}", what, mask::ForLog(text), netconf::UnusableText(why)));
    return a->Text();
}

}  // namespace

std::string findIpv4DNSServers(std::string_view list) {
    std::vector<std::string> out;
    for (auto& i : items(list))
        if (netconf::AddressFamily(i) == AF_INET) out.push_back(std::move(i));
    return join(out);
}

kv::Result<Wireguard> NewWireguard(const tunnel::VpnParams& p, const std::string& host,
                                   std::optional<std::uint64_t> mtu, const std::vector<std::string>& ends) {
    Wireguard w;
    if (mtu) {
        if (*mtu < kMinMtu || *mtu > kMaxMtu) return kv::Fail(fmt::format("invalid mtu {}", *mtu));
        if (*mtu < netconf::kMinIPv6Mtu) logger::Debugf("MTU is {}, skip ipv6 routes if possible", *mtu);
        w.mtu = std::to_string(*mtu);
    }
    const bool v6Routes = !mtu || *mtu >= netconf::kMinIPv6Mtu;

    // Every value below goes into the file as written from its parse, never as received.
    auto privateKey = formatKey("clientPrivateKey", p.clientPrivateKey);
    if (!privateKey) return std::unexpected(privateKey.error());
    auto publicKey = formatKey("serverPublicKey", p.serverPublicKey);
    if (!publicKey) return std::unexpected(publicKey.error());
    w.clientPrivateKey = std::move(*privateKey);
    w.serverPublicKey = std::move(*publicKey);

    const auto broadcasts =
        p.clientIPv4.empty() ? std::vector<netconf::IpAddress>{} : netconf::LocalBroadcasts();
    auto ipv4 = formatClientAddress("clientIPv4", p.clientIPv4, AF_INET, broadcasts);
    if (!ipv4) return std::unexpected(ipv4.error());
    auto ipv6 = formatClientAddress("clientIPv6", p.clientIPv6, AF_INET6, broadcasts);
    if (!ipv6) return std::unexpected(ipv6.error());
    w.clientIpv4 = std::move(*ipv4);
    w.clientIpv6 = std::move(*ipv6);
    w.clientAddress = joinTwo(w.clientIpv4, w.clientIpv6);
    if (w.clientAddress.empty()) logger::Errorf("{}", kErrNoClientAddress);

    w.tunnelAll = p.krTunnelAll == 1;
    w.routeAllTraffic = p.krRouteAllTrafficInTunnel == 1;
    auto v4 = formatList("allowedIPsv4", items(p.allowedIPsv4), AF_INET, true);
    if (!v4) return std::unexpected(v4.error());
    auto v6 = formatList("allowedIPsv6", v6Routes ? items(p.allowedIPsv6) : std::vector<std::string>{},
                         AF_INET6, true);
    if (!v6) return std::unexpected(v6.error());
    w.routev4 = join(texts(*v4));
    w.routev6 = join(texts(*v6));
    if (w.tunnelAll) {
        if (!w.routev4.empty()) {
            w.routev4 = kTunnelAllV4;
            *v4 = networksOf(w.routev4);
        }
        if (!w.routev6.empty()) {
            w.routev6 = kTunnelAllV6;
            *v6 = networksOf(w.routev6);
        }
    }

    // Every server is checked; those the tunnel carries are the one list of the DNS line, AllowedIps and
    // the firewall: an IPv6 one only while the MTU leaves room for IPv6 (AllowedIps makes the route of
    // either family, with or without a client address of it), and none that the tunnel cannot reach
    // (the appliance or its proxy, whose host route an AllowedIps /32 would clash with, the host's own
    // addresses and the others ChooseTunnelNameServers names).
    auto checked = formatList("dns", items(p.dns), 0, false);
    if (!checked) return std::unexpected(checked.error());
    netconf::OutsideTunnel outside{
        .ends = ends, .local = netconf::LocalAddresses(), .broadcasts = netconf::LocalBroadcasts()};
    outside.ends.push_back(host);
    for (const auto* client : {&w.clientIpv4, &w.clientIpv6})
        if (auto a = netconf::ParseAddress(*client)) outside.local.push_back(*a);
    const auto servers = netconf::TunnelNameServers(texts(*checked), {.v4 = true, .v6 = v6Routes}, outside);
    std::vector<std::string> suffixes;
    netconf::SkippedEntries skipped("DNS suffixes");
    for (const auto& s : items(p.domainSuffixes)) {
        auto name = netconf::DnsName(s);
        if (!name && netconf::AddressLikeName(s)) {
            // wg-quick would take it for a name server outside the tunnel: it is no suffix.
            skipped.Skip(netconf::SkippedEntries::Why::AddressSuffix, s);
            continue;
        }
        if (!name) return std::unexpected(invalid("domainSuffixes", s));
        suffixes.push_back(std::move(*name));
    }
    w.dns = join(servers);
    w.dnsSuffix = join(suffixes);

    // The routes as AllowedIps and the interface's routes, as netconf::RouteDestinations gives them:
    // the whole address space of a family as its two halves, a destination that `routed` holds already
    // (a second spelling of a network, a route of the other list) once. The halves are two plain routes
    // of the interface, which go with it (wg-quick, if it added the routes, would send a "/0" through
    // a routing table and policy rules of its own). The firewall and the status keep the entry whole.
    netconf::RouteSet routed;
    w.destinations4 = netconf::RouteDestinations(*v4, routed);
    w.destinations6 = netconf::RouteDestinations(*v6, routed);
    w.allowedIPs = joinTwo(join(w.destinations4), join(w.destinations6));
    // The name servers go in too, so that their queries go through the tunnel: the IPv4 ones joined with
    // "/32" once at the end, each IPv6 one as /128; one that a route list gave already goes in once.
    // Their routes come first: wg-quick has given them to the resolver when the routes go in.
    std::vector<std::string> hosts4, hosts6, first4, first6;
    for (const auto& server : servers) {
        auto a = netconf::ParseAddress(server);
        if (!a || !routed.Insert(netconf::IpNetwork{*a, std::nullopt})) continue;
        const bool four = a->family == AF_INET;
        (four ? hosts4 : hosts6).push_back(server);
        (four ? first4 : first6).push_back(server + (four ? "/32" : "/128"));
    }
    w.destinations4.insert(w.destinations4.begin(), first4.begin(), first4.end());
    w.destinations6.insert(w.destinations6.begin(), first6.begin(), first6.end());
    if (!hosts4.empty()) w.allowedIPs = joinTwo(w.allowedIPs, join(hosts4) + "/32");
    for (const auto& server : hosts6) w.allowedIPs = joinTwo(w.allowedIPs, server + "/128");

    if (!netconf::ParseAddress(host)) return std::unexpected(invalid("server address", host));
    auto endpoint = netconf::ParseEndpoint(host, p.serverPort);
    if (!endpoint) return kv::Fail(fmt::format("invalid serverPort {}", p.serverPort));
    w.endpoint = endpoint->Text();

    auto keepalive = netconf::InRange(p.persistentKeepAlive, 0, 65535);
    if (!keepalive) return kv::Fail(fmt::format("invalid persistentKeepAlive {}", p.persistentKeepAlive));
    w.persistentKeepalive = std::to_string(*keepalive);
    return w;
}

bool AllowedIpsInFile(const Wireguard& w) {
    return w.allowedIPs.size() <= kMaxFileAllowedIps;
}

std::string BuildIni(const Wireguard& w) {
    std::string out = "[Interface]\n";
    out += "PrivateKey = " + w.clientPrivateKey + "\n";
    out += "Address = " + w.clientAddress + "\n";
    out += "DNS = " + joinTwo(w.dns, w.dnsSuffix) + "\n";
    if (!w.mtu.empty()) out += "MTU = " + w.mtu + "\n";
    out += "Table = off\n";
    out += "\n[Peer]\n";
    out += "PublicKey = " + w.serverPublicKey + "\n";
    if (AllowedIpsInFile(w)) out += "AllowedIps = " + w.allowedIPs + "\n";
    out += "Endpoint = " + w.endpoint + "\n";
    out += "PersistentKeepalive = " + w.persistentKeepalive + "\n";
    return out;
}

std::string PeerAllowedIps(const Wireguard& w) {
    return "[Peer]\nPublicKey = " + w.serverPublicKey + "\nAllowedIPs = " + w.allowedIPs + "\n";
}

}  // namespace wireguard
