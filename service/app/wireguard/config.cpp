#include "service/app/wireguard/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/kv/base64.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/routes.h"

namespace wireguard {

namespace {

constexpr std::uint64_t kMinIPv6Mtu = 1280;
constexpr std::uint64_t kMinMtu = 68;
constexpr std::uint64_t kMaxMtu = 65535;
constexpr const char* kTunnelAllV4 = "0.0.0.0/1,128.0.0.0/1";
constexpr const char* kTunnelAllV6 = "::/1,8000::/1";

// A comma list split with repeats dropped (first occurrences kept) and empty items left out.
std::vector<std::string> items(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
        auto comma = s.find(',');
        std::string item(s.substr(0, comma));
        if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end())
            out.push_back(std::move(item));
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

kv::Error invalid(std::string_view what, std::string_view value) {
    return kv::Error(fmt::format("invalid {} {:?}", what, value));
}

// A WireGuard key: Base64 of exactly 32 bytes, nothing else (no line break, no blank). The value never
// goes into the error text: one of the keys is private.
kv::Result<void> checkKey(std::string_view what, std::string_view key) {
    const bool plain = key.size() == 44 && key.find_first_of("\r\n") == std::string_view::npos;
    auto bytes = plain ? kv::Base64Decode(key) : kv::Result<std::string>(kv::Fail("not Base64"));
    if (!bytes || bytes->size() != 32)
        return kv::Fail(fmt::format("invalid {}: not Base64 of 32 bytes", what));
    return {};
}

// Every item of `list` an address of `family` (with a prefix when `cidr`).
kv::Result<void> checkList(std::string_view what, const std::vector<std::string>& list, int family,
                           bool cidr) {
    for (const auto& i : list)
        if (!netconf::ValidAddress(i, family, cidr)) return std::unexpected(invalid(what, i));
    return {};
}

}  // namespace

std::string findIpv4DNSServers(std::string_view list) {
    std::vector<std::string> out;
    while (true) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        if (item.find('.') != std::string_view::npos) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return join(out);
}

kv::Result<Wireguard> NewWireguard(const tunnel::VpnParams& p, const std::string& host,
                                   std::optional<std::uint64_t> mtu) {
    Wireguard w;
    if (mtu) {
        if (*mtu < kMinMtu || *mtu > kMaxMtu) return kv::Fail(fmt::format("invalid mtu {}", *mtu));
        if (*mtu < kMinIPv6Mtu) logger::Debugf("MTU is {}, skip ipv6 routes if possible", *mtu);
        w.mtu = std::to_string(*mtu);
    }
    const bool v6Routes = !mtu || *mtu >= kMinIPv6Mtu;

    if (auto r = checkKey("clientPrivateKey", p.clientPrivateKey); !r) return std::unexpected(r.error());
    if (auto r = checkKey("serverPublicKey", p.serverPublicKey); !r) return std::unexpected(r.error());
    w.clientPrivateKey = p.clientPrivateKey;
    w.serverPublicKey = p.serverPublicKey;

    if (!p.clientIPv4.empty() && !netconf::ValidAddress(p.clientIPv4, AF_INET, true))
        return std::unexpected(invalid("clientIPv4", p.clientIPv4));
    if (!p.clientIPv6.empty() && !netconf::ValidAddress(p.clientIPv6, AF_INET6, true))
        return std::unexpected(invalid("clientIPv6", p.clientIPv6));
    w.clientIpv4 = p.clientIPv4;
    w.clientIpv6 = p.clientIPv6;
    w.clientAddress = joinTwo(w.clientIpv4, w.clientIpv6);
    if (w.clientAddress.empty()) logger::Errorf("{}", kErrNoClientAddress);

    w.tunnelAll = p.krTunnelAll == 1;
    w.routeAllTraffic = p.krRouteAllTrafficInTunnel == 1;
    auto v4 = items(p.allowedIPsv4);
    auto v6 = v6Routes ? items(p.allowedIPsv6) : std::vector<std::string>{};
    if (auto r = checkList("allowedIPsv4", v4, AF_INET, true); !r) return std::unexpected(r.error());
    if (auto r = checkList("allowedIPsv6", v6, AF_INET6, true); !r) return std::unexpected(r.error());
    w.routev4 = join(v4);
    w.routev6 = join(v6);
    if (w.tunnelAll) {
        if (!w.routev4.empty()) w.routev4 = kTunnelAllV4;
        if (!w.routev6.empty()) w.routev6 = kTunnelAllV6;
    }

    auto servers = items(p.dns);
    auto suffixes = items(p.domainSuffixes);
    if (auto r = checkList("dns", servers, 0, false); !r) return std::unexpected(r.error());
    for (const auto& s : suffixes)
        if (!netconf::ValidSuffix(s)) return std::unexpected(invalid("domainSuffixes", s));
    w.dns = join(servers);
    w.dnsSuffix = join(suffixes);

    w.allowedIPs = joinTwo(w.routev4, w.routev6);
    if (auto v4Servers = findIpv4DNSServers(w.dns); !v4Servers.empty()) {
        if (!w.allowedIPs.empty()) w.allowedIPs += ',';
        w.allowedIPs += v4Servers + "/32";
    }

    if (netconf::AddressFamily(host) == 0) return std::unexpected(invalid("server address", host));
    if (p.serverPort < 1 || p.serverPort > 65535)
        return kv::Fail(fmt::format("invalid serverPort {}", p.serverPort));
    w.endpoint = fmt::format("{}:{}", host, p.serverPort);

    if (p.persistentKeepAlive < 0 || p.persistentKeepAlive > 65535)
        return kv::Fail(fmt::format("invalid persistentKeepAlive {}", p.persistentKeepAlive));
    w.persistentKeepalive = std::to_string(p.persistentKeepAlive);
    return w;
}

std::string BuildIni(const Wireguard& w) {
    std::string out = "[Interface]\n";
    out += "PrivateKey = " + w.clientPrivateKey + "\n";
    out += "Address = " + w.clientAddress + "\n";
    out += "DNS = " + joinTwo(w.dns, w.dnsSuffix) + "\n";
    if (!w.mtu.empty()) out += "MTU = " + w.mtu + "\n";
    out += "\n[Peer]\n";
    out += "PublicKey = " + w.serverPublicKey + "\n";
    out += "AllowedIps = " + w.allowedIPs + "\n";
    out += "Endpoint = " + w.endpoint + "\n";
    out += "PersistentKeepalive = " + w.persistentKeepalive + "\n";
    return out;
}

}  // namespace wireguard
