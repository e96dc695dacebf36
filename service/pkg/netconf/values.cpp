#include "service/pkg/netconf/values.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/kv/base64.h"

namespace netconf {
namespace {

bool addressChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string IpAddress::Text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family != AF_INET && family != AF_INET6) return {};
    if (inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

bool IpAddress::V4Mapped() const {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return family == AF_INET6 && std::equal(kMapped, kMapped + 12, bytes.begin());
}

std::string IpNetwork::Text() const {
    std::string text = address.Text();
    if (prefix) text += fmt::format("/{}", *prefix);
    return text;
}

unsigned IpNetwork::Bits() const {
    return prefix ? *prefix : (address.family == AF_INET ? 32u : 128u);
}

std::optional<IpAddress> ParseAddress(std::string_view text, int family) {
    if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), addressChar)) return std::nullopt;
    char s[kMaxAddressText + 1] = {};
    std::memcpy(s, text.data(), text.size());  // every byte checked: no NUL inside
    IpAddress a;
    if ((family == 0 || family == AF_INET) && inet_pton(AF_INET, s, a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if ((family == 0 || family == AF_INET6) && inet_pton(AF_INET6, s, a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

std::optional<IpNetwork> ParseNetwork(std::string_view text, int family, bool needPrefix) {
    if (text.empty() || text.size() > kMaxNetworkText) return std::nullopt;
    IpNetwork n;
    std::string_view addr = text;
    const auto slash = text.find('/');
    if (slash != std::string_view::npos) {
        addr = text.substr(0, slash);
        std::string_view bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), digit))
            return std::nullopt;
        unsigned value = 0;
        std::from_chars(bits.data(), bits.data() + bits.size(), value);
        n.prefix = value;
    } else if (needPrefix) {
        return std::nullopt;
    }
    auto a = ParseAddress(addr, family);
    if (!a) return std::nullopt;
    n.address = *a;
    if (n.prefix && *n.prefix > (a->family == AF_INET ? 32u : 128u)) return std::nullopt;
    return n;
}

std::optional<std::string> DnsName(std::string_view text) {
    if (text.empty() || text.size() > kMaxDnsName + 1) return std::nullopt;
    std::string_view name = text;
    if (name.back() == '.') name.remove_suffix(1);  // a fully qualified name
    if (name.empty() || name.size() > kMaxDnsName || name.front() == '-') return std::nullopt;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return std::nullopt;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '_';
        if (!ok || ++label > kMaxDnsLabel) return std::nullopt;
    }
    if (label == 0) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> WireGuardKey(std::string_view text) {
    constexpr std::size_t kKeyText = 44;  // Base64 of 32 bytes
    if (text.size() != kKeyText) return std::nullopt;
    const bool alphabet = std::all_of(text.begin(), text.end() - 1, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '+' || c == '/';
    });
    if (!alphabet || text.back() != '=') return std::nullopt;
    auto bytes = kv::Base64Decode(text);
    if (!bytes) return std::nullopt;
    std::optional<std::string> key;
    if (bytes->size() == 32) key = kv::Base64Encode(*bytes);
    explicit_bzero(bytes->data(), bytes->size());  // a private key's bytes
    return key;
}

std::optional<std::int64_t> InRange(std::int64_t value, std::int64_t min, std::int64_t max) {
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max) {
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), digit))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return InRange(static_cast<std::int64_t>(value), min, max);
}

std::string Endpoint::Text() const {
    return fmt::format("{}:{}", host.Text(), port);
}

std::optional<Endpoint> ParseEndpoint(std::string_view host, std::int64_t port) {
    auto h = ParseAddress(host);
    auto p = InRange(port, 1, 65535);
    if (!h || !p) return std::nullopt;
    return Endpoint{*h, static_cast<std::uint16_t>(*p)};
}

bool ValidInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 15 || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '_' || c == '-' ||
               c == '.';
    });
}

}  // namespace netconf
