#include "service/app/request/proxy_rules.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>

#include "common/kv/error.h"
#include "common/kv/ipv4_mapped.h"
#include "service/app/request/client.h"

namespace request {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // Takes unsigned char because std::tolower is undefined for negative values, which a byte of
    // UTF-8 text can be as a plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

bool hasNonAscii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// ASCII form by the IDNA lookup rules; the text unchanged when it cannot be converted.
std::string toAscii(const std::string& host) {
    if (!hasNonAscii(host)) return host;
    char* out = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                       IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
        return host;
    std::string ascii(out);
    idn2_free(out);
    return ascii;
}

struct Ip {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;  // an IPv4 address or its IPv4-mapped IPv6 form
};

std::optional<Ip> parseIp(const std::string& text) {
    Ip ip;
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
        const in6_addr mapped = kv::MapIPv4(v4);
        std::memcpy(ip.bytes.data(), mapped.s6_addr, ip.bytes.size());
        ip.v4 = true;
        return ip;
    }
    if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
        ip.v4 = kv::IsIPv4Mapped(ip.bytes);
        return ip;
    }
    return std::nullopt;
}

bool isLoopback(const Ip& ip) {
    if (ip.v4) return ip.bytes[12] == 127;
    static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes == kLoopback;
}

// "address/prefix", IPv4 or IPv6.
std::optional<ProxyMatcher> parseCidr(const std::string& entry) {
    auto slash = entry.find('/');
    if (slash == std::string::npos) return std::nullopt;
    auto ip = parseIp(entry.substr(0, slash));
    std::string bits = entry.substr(slash + 1);
    // At most three digits are let through, so std::stoi below can neither throw nor overflow.
    if (!ip || bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit))
        return std::nullopt;
    int prefix = std::stoi(bits);
    bool v4Text = entry.find(':') == std::string::npos;
    if (prefix > (v4Text ? 32 : 128)) return std::nullopt;
    ProxyMatcher m;
    m.kind = ProxyMatcher::Kind::Cidr;
    m.ip = ip->bytes;
    m.prefix = v4Text ? prefix + 96 : prefix;
    m.v4 = v4Text;
    return m;
}

bool inNetwork(const ProxyMatcher& m, const Ip& ip) {
    // Keeps the families apart: without it ::/0, with a prefix of 0, would also take in each IPv4
    // address.
    if (m.v4 != ip.v4) return false;
    for (int bit = 0; bit < m.prefix; ++bit) {
        int byte = bit / 8, mask = 0x80 >> (bit % 8);
        if ((m.ip[byte] & mask) != (ip.bytes[byte] & mask)) return false;
    }
    return true;
}

bool matches(const ProxyMatcher& m, const std::string& host, const std::string& port,
             const std::optional<Ip>& ip) {
    switch (m.kind) {
        case ProxyMatcher::Kind::All:
            return true;
        case ProxyMatcher::Kind::Cidr:
            return ip && inNetwork(m, *ip);
        case ProxyMatcher::Kind::Ip:
            return ip && ip->bytes == m.ip && (m.port.empty() || m.port == port);
        case ProxyMatcher::Kind::Domain:
            return (host.ends_with(m.host) || (m.matchHost && host == m.host.substr(1))) &&
                   (m.port.empty() || m.port == port);
    }
    return false;
}

std::string defaultPort(std::string_view scheme) {
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    if (scheme == "socks5") return "1080";
    return {};
}

// An IPv6 host needs its brackets, or splitHostPort would reject the result for having too many
// colons.
std::string joinHostPort(const std::string& host, const std::string& port) {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// A proxy address as "scheme://host:port"; a text without a known scheme is read as http.
std::optional<std::string> parseProxy(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto known = [](const detail::UrlParts& u) {
        return u.scheme == "http" || u.scheme == "https" || u.scheme == "socks5";
    };
    auto first = detail::parseUrl(text);
    std::optional<detail::UrlParts> chosen;
    if (first && known(*first)) {
        chosen = first;
    } else if (auto second = detail::parseUrl("http://" + text)) {
        chosen = second;
    } else {
        chosen = first;
    }
    if (!chosen || chosen->host.empty()) return std::nullopt;
    std::string port = chosen->port.empty() ? defaultPort(chosen->scheme) : chosen->port;
    return chosen->scheme + "://" + joinHostPort(chosen->host, port);
}

}  // namespace

// Entries are tried from the most specific form to the least: "*", the shorthand, a network, an
// address, then a name. Anything not recognised earlier becomes a domain entry, so a malformed
// network is not reported as an error.
ProxyConfig::ProxyConfig(const ProxyRules& rules)
    : plainProxyURL_(parseProxy(rules.PlainProxy)), secureProxyURL_(parseProxy(rules.SecureProxy)) {
    std::string_view list(rules.NoProxy);
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = lower(trimSpace(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") {
            // A default ProxyMatcher is of kind All. It goes into both lists because UseProxy
            // consults the first for addresses only; entries read before or after it no longer
            // matter.
            ipMatchers_ = {ProxyMatcher{}};
            domainMatchers_ = {ProxyMatcher{}};
            return;
        }
        // "10.*" and "192.168.1.*" are shorthands for IPv4 networks.
        if (entry.ends_with("*")) {
            auto dots = std::count(entry.begin(), entry.end(), '.');
            for (auto i = dots; i < 3; ++i) entry += ".*";
            std::replace(entry.begin(), entry.end(), '*', '0');
            entry += "/" + std::to_string(8 * dots);
        }
        if (auto cidr = parseCidr(entry)) {
            ipMatchers_.push_back(*cidr);
            continue;
        }
        std::string host, port;
        // A bare IPv6 address such as "2001:db8::1" fails to split because of its colons and is
        // taken whole in the else branch, with no port, so it matches on any port.
        if (auto split = detail::splitHostPort(entry)) {
            host = split->first;
            port = split->second;
            if (host.empty()) continue;
        } else {
            host = entry;
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
        }
        if (auto ip = parseIp(host)) {
            ProxyMatcher m;
            m.kind = ProxyMatcher::Kind::Ip;
            m.ip = ip->bytes;
            m.port = port;
            ipMatchers_.push_back(m);
            continue;
        }
        ProxyMatcher m;
        m.kind = ProxyMatcher::Kind::Domain;
        // "*.example.com" and ".example.com" both become ".example.com" and cover subdomains only.
        // "example.com" gets the dot added and matchHost set, so it covers itself too.
        if (host.starts_with("*.")) host = host.substr(1);
        if (!host.starts_with(".")) {
            host = "." + host;
            m.matchHost = true;
        }
        m.host = toAscii(host);
        m.port = port;
        domainMatchers_.push_back(m);
    }
}

// True for an empty address and when nothing matches. False, meaning direct, for localhost,
// loopback addresses and text that does not split into host and port.
bool ProxyConfig::UseProxy(std::string_view addr) const {
    if (addr.empty()) return true;
    std::string a(addr);
    // An address without a port is judged as port 443, so a bypass entry such as "example.com:443"
    // applies to plain "example.com".
    if ((a.front() == '[' && a.back() == ']') || a.find(':') == std::string::npos) a += ":443";
    auto split = detail::splitHostPort(a);
    if (!split) return false;
    auto [host, port] = *split;
    // Loopback is decided before the lists, so no setting can send local traffic to the proxy.
    if (lower(host) == "localhost") return false;
    auto ip = parseIp(host);
    if (ip && isLoopback(*ip)) return false;
    host = lower(trimSpace(host));
    if (ip) {
        for (const auto& m : ipMatchers_)
            if (matches(m, host, port, ip)) return false;
    }
    // Addresses are tried here as well: a domain entry compares text, whatever the host looks
    // like.
    for (const auto& m : domainMatchers_)
        if (matches(m, host, port, ip)) return false;
    return true;
}

std::optional<std::string> ProxyConfig::ProxyForURL(std::string_view url) const {
    auto parts = detail::parseUrl(url);
    if (!parts) return std::nullopt;
    const std::optional<std::string>* proxy = nullptr;
    if (parts->scheme == "https")
        proxy = &secureProxyURL_;
    else if (parts->scheme == "http")
        proxy = &plainProxyURL_;
    // Two cases end here: a scheme other than http and https, which has no proxy at all, and a
    // proxy address that parseProxy could not read.
    if (!proxy || !*proxy) return std::nullopt;
    std::string port = parts->port.empty() ? defaultPort(parts->scheme) : parts->port;
    // The host is converted as the domain entries were, so an internationalised name can match its
    // entry. The port is filled in from the scheme first, since entries may name one.
    if (!UseProxy(joinHostPort(toAscii(parts->host), port))) return std::nullopt;
    return **proxy;
}

// ---- the URL and address texts the rules read ----

namespace detail {

std::optional<UrlParts> parseUrl(std::string_view url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u) return std::nullopt;
    std::string text(url);
    // The flag lets libcurl accept schemes it cannot transfer itself; the callers look at the
    // scheme and decide.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto get = [&](CURLUPart part) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    UrlParts parts;
    parts.scheme = lower(get(CURLUPART_SCHEME).value_or(""));
    // libcurl returns an IPv6 host in brackets. They are taken off so that parseIp can read it and
    // joinHostPort does not add a second pair.
    parts.host = get(CURLUPART_HOST).value_or("");
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.port = get(CURLUPART_PORT).value_or("");
    return parts;
}

// Undoes joinHostPort: "[::1]:443" gives "::1" and "443". The port is not checked to be a number,
// and an empty host or port is passed on, so callers that mind must test for it.
kv::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
    auto fail = [&](const char* why) { return kv::Fail(fmt::format("address {}: {}", addr, why)); };
    if (!addr.empty() && addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        if (close + 1 == addr.size()) return fail("missing port in address");
        if (addr[close + 1] != ':') return fail("missing port in address");
        std::string_view rest = addr.substr(close + 2);
        if (rest.find(':') != std::string_view::npos) return fail("too many colons in address");
        return std::pair{std::string(addr.substr(1, close - 1)), std::string(rest)};
    }
    // Splitting at the last colon and then refusing another one before it rejects a bare IPv6
    // address, where host and port could not be told apart.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
    return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace detail

}  // namespace request
