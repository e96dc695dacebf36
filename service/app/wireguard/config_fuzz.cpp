// libFuzzer target: whatever the appliance puts into the VPN parameters (every byte in every field, NUL
// included), a configuration file that the writer accepts has exactly its own lines: [Interface],
// [Peer] and their fixed keys, each with a value that parses back to itself as a value of its kind
// and that was allowed (the formatted form of what was given). No line break, "#" or extra key can
// come in through a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/app/wireguard/config.h"
#include "service/pkg/netconf/values.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A length byte, then that many bytes (cut short at the end of the input).
std::string field(std::string_view& in) {
    if (in.empty()) return {};
    std::size_t n = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n = std::min(n, in.size());
    std::string f(in.substr(0, n));
    in.remove_prefix(n);
    return f;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return out;
}

// The formatted forms of a comma list's entries that parse.
std::set<std::string> formatted(std::string_view list) {
    std::set<std::string> out;
    for (auto item : split(list, ',')) {
        if (auto n = netconf::ParseNetwork(item)) out.insert(n->Text());
        if (auto d = netconf::DnsName(item)) out.insert(*d);
    }
    return out;
}

bool ownNetwork(std::string_view t) {
    auto n = netconf::ParseNetwork(t);
    return n && n->Text() == t;
}

bool ownNumber(std::string_view t, std::int64_t min, std::int64_t max) {
    auto v = netconf::ParseInteger(t, min, max);
    return v && std::to_string(*v) == t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    tunnel::VpnParams p;
    p.clientPrivateKey = field(in);
    p.serverPublicKey = field(in);
    p.clientIPv4 = field(in);
    p.clientIPv6 = field(in);
    p.allowedIPsv4 = field(in);
    p.allowedIPsv6 = field(in);
    p.dns = field(in);
    p.domainSuffixes = field(in);
    const std::string host = field(in);
    const std::string numbers = field(in);  // port, keep-alive, flags and mtu, a byte or two each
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
    check(!ini.empty() && ini.back() == '\n');
    auto lines = split(ini, '\n');
    lines.pop_back();
    static const char* const kKeys[] = {
        "[Interface]", "PrivateKey",         "Address", "DNS", "MTU", "", "[Peer]", "PublicKey", "AllowedIps",
        "Endpoint",    "PersistentKeepalive"};
    std::size_t expect = 0;
    for (auto line : lines) {
        if (expect == 4 && w->mtu.empty()) ++expect;  // no MTU key
        check(expect < std::size(kKeys));
        const std::string_view key = kKeys[expect++];
        if (key.empty() || key.front() == '[') {
            check(line == key);
            continue;
        }
        const std::string prefix = std::string(key) + " = ";
        check(line.starts_with(prefix));
        const std::string_view value = line.substr(prefix.size());
        if (key == "PrivateKey" || key == "PublicKey") {
            check(netconf::WireGuardKey(value) == std::string(value));
        } else if (key == "MTU") {
            check(ownNumber(value, 68, 65535));
        } else if (key == "PersistentKeepalive") {
            check(ownNumber(value, 0, 65535));
        } else if (key == "Endpoint") {
            const auto colon = value.rfind(':');
            check(colon != std::string_view::npos && ownNumber(value.substr(colon + 1), 1, 65535));
            auto a = netconf::ParseAddress(value.substr(0, colon));
            check(a && a->Text() == value.substr(0, colon) && netconf::ParseAddress(host) == a);
        } else if (!value.empty()) {
            for (auto item : split(value, ',')) {
                const std::string i(item);
                if (key == "Address") {
                    check(ownNetwork(item) && addresses.count(i));
                } else if (key == "DNS") {
                    check(dns.count(i) && (ownNetwork(item) || netconf::DnsName(item) == i));
                } else {  // AllowedIps: the routes, then the IPv4 name servers ("/32" after the last)
                    check(ownNetwork(item));
                    const std::string server = i.ends_with("/32") ? i.substr(0, i.size() - 3) : i;
                    check(routes.count(i) || servers.count(server));
                }
            }
        }
    }
    check(expect == std::size(kKeys));
    return 0;
}
