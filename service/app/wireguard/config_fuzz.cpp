// libFuzzer target: whatever the appliance puts into the VPN parameters (every byte in every field, NUL
// included), a configuration file that the writer accepts has exactly its own lines: [Interface],
// [Peer] and their fixed keys, each with a value that parses back to itself as a value of its kind
// and that was allowed (the formatted form of what was given). No line break, "#" or extra key can
// come in through a value, and no address goes in as an IPv6 text that carries an IPv4 address.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/app/wireguard/config.h"
#include "service/pkg/netconf/fuzz_input.h"
#include "service/pkg/netconf/values.h"

namespace {

using netconf::fuzz::Check;
using netconf::fuzz::Split;

// The formatted forms of a comma list's entries that parse.
std::set<std::string> formatted(std::string_view list) {
    std::set<std::string> out;
    for (auto item : Split(list, ',')) {
        if (auto n = netconf::ParseMemberNetwork(item)) out.insert({n->Text(), n->Masked().Text()});
        for (int family : {AF_INET, AF_INET6})
            if (auto a = netconf::ParseClientAddress(item, family)) out.insert(a->Text());
        if (auto d = netconf::DnsName(item)) out.insert(*d);
    }
    return out;
}

bool ownNetwork(std::string_view t) {
    auto n = netconf::ParseNetwork(t);
    return n && n->Text() == t && !netconf::CarriesV4Text(t);
}

bool ownNumber(std::string_view t, std::int64_t min, std::int64_t max) {
    auto v = netconf::ParseInteger(t, min, max);
    return v && std::to_string(*v) == t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    netconf::fuzz::Fields in{std::string_view(reinterpret_cast<const char*>(data), size)};
    tunnel::VpnParams p;
    p.clientPrivateKey = in.Next();
    p.serverPublicKey = in.Next();
    p.clientIPv4 = in.Next();
    p.clientIPv6 = in.Next();
    p.allowedIPsv4 = in.Next();
    p.allowedIPsv6 = in.Next();
    p.dns = in.Next();
    p.domainSuffixes = in.Next();
    const std::string host = in.Next();
    const std::string numbers = in.Next();  // port, keep-alive, flags and mtu, a byte or two each
    auto byte = [&](std::size_t i) {
        return i < numbers.size() ? static_cast<unsigned char>(numbers[i]) : 0u;
    };
    p.serverPort = static_cast<std::int64_t>(byte(0) << 8 | byte(1)) * (byte(6) & 1 ? 2 : 1);
    p.persistentKeepAlive = static_cast<std::int64_t>(byte(2) << 8 | byte(3)) - (byte(6) & 2 ? 1 : 0);
    p.krTunnelAll = byte(6) & 4 ? 1 : 0;
    std::optional<std::uint64_t> mtu;
    if (byte(6) & 8) mtu = static_cast<std::uint64_t>(byte(4) << 8 | byte(5));
    auto w = wireguard::NewWireguard(p, host, mtu);
    if (!w) return 0;

    const auto addresses = formatted(p.clientIPv4 + "," + p.clientIPv6);
    const auto routes =
        formatted(p.allowedIPsv4 + "," + p.allowedIPsv6 + ",0.0.0.0/1,128.0.0.0/1,::/1,8000::/1");
    const auto dns = formatted(p.dns + "," + p.domainSuffixes);
    const auto servers = formatted(p.dns);

    const std::string ini = wireguard::BuildIni(*w);
    Check(!ini.empty() && ini.back() == '\n');
    auto lines = Split(ini, '\n');
    lines.pop_back();
    static const char* const kKeys[] = {"[Interface]", "PrivateKey", "Address",  "DNS",
                                        "MTU",         "Table",      "",         "[Peer]",
                                        "PublicKey",   "AllowedIps", "Endpoint", "PersistentKeepalive"};
    std::size_t expect = 0;
    for (auto line : lines) {
        if (expect == 4 && w->mtu.empty()) ++expect;                    // no MTU key
        if (expect == 9 && !wireguard::AllowedIpsInFile(*w)) ++expect;  // the list goes to the device
        Check(expect < std::size(kKeys));
        const std::string_view key = kKeys[expect++];
        if (key.empty() || key.front() == '[') {
            Check(line == key);
            continue;
        }
        const std::string prefix = std::string(key) + " = ";
        Check(line.starts_with(prefix));
        const std::string_view value = line.substr(prefix.size());
        if (key == "PrivateKey" || key == "PublicKey") {
            Check(netconf::WireGuardKey(value) == std::string(value));
        } else if (key == "Table") {
            Check(value == "off");
        } else if (key == "MTU") {
            Check(ownNumber(value, 68, 65535));
        } else if (key == "PersistentKeepalive") {
            Check(ownNumber(value, 0, 65535));
        } else if (key == "Endpoint") {
            const auto colon = value.rfind(':');
            Check(colon != std::string_view::npos && ownNumber(value.substr(colon + 1), 1, 65535));
            auto a = netconf::ParseAddress(value.substr(0, colon));
            Check(a && a->Text() == value.substr(0, colon) && netconf::ParseAddress(host) == a);
        } else if (!value.empty()) {
            for (auto item : Split(value, ',')) {
                const std::string i(item);
                if (key == "Address") {
                    Check(ownNetwork(item) && addresses.count(i));
                } else if (key == "DNS") {
                    Check(dns.count(i) && (ownNetwork(item) || netconf::DnsName(item) == i));
                } else {  // AllowedIps: the routes, the IPv4 name servers ("/32" after the last), the IPv6
                          // ones /128
                    Check(ownNetwork(item));
                    const auto slash = i.rfind('/');
                    const std::string server =
                        i.ends_with("/32") || i.ends_with("/128") ? i.substr(0, slash) : i;
                    Check(routes.count(i) || servers.count(server));
                }
            }
        }
    }
    Check(expect == std::size(kKeys));
    return 0;
}
