// Server address parsing for Add, Edit and the probe.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "service/app/profile/profile.h"

namespace profile {
namespace {

constexpr std::string_view kNoIPv4 = "failed to parse ipv4 address";
constexpr std::string_view kNoIP = "failed to parse ip address";
constexpr std::string_view kNoIPv6 = "failed to parse ipv6 address";
constexpr std::string_view kInvalidIPv6 = "invalid ipv6 address";

// The text goes to binary form and back, so the result has one canonical spelling:
// "2001:DB8:0:0::1" comes back as "2001:db8::1". A nullopt only means that the text is no literal;
// hostAddress then treats it as a name.
std::optional<std::string> literalAddress(const std::string& text) {
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr) {
        return std::string(out);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr) {
        return std::string(out);
    }
    return std::nullopt;
}

// The first address the system resolver gives for `host`.
kv::Result<std::string> resolve(const std::string& host, std::string_view noAddress) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // For EAI_SYSTEM the real cause is in errno, while gai_strerror would give only a general
        // text.
        if (rc == EAI_SYSTEM) return kv::FailErrno(fmt::format("lookup {}", host), errno);
        return kv::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    }
    // Takes ownership only after the rc check, as there is no list to free on failure. From here
    // each return, also those inside the loop, frees the list.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    char out[INET6_ADDRSTRLEN] = {};
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, out, sizeof out) != nullptr) return std::string(out);
        } else if (a->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (inet_ntop(AF_INET6, &sin6->sin6_addr, out, sizeof out) != nullptr) return std::string(out);
        }
    }
    // Reached when no entry is IPv4 or IPv6 or none could be written as text; the caller chooses
    // the wording.
    return kv::Fail(std::string(noAddress));
}

kv::Result<std::string> hostAddress(std::string_view host, std::string_view noAddress) {
    // inet_pton and getaddrinfo need a terminating NUL, which a string_view does not promise.
    std::string text(host);
    if (auto literal = literalAddress(text)) return *literal;
    return resolve(text, noAddress);
}

kv::Error addressError(std::string_view hostport, std::string_view why) {
    return kv::Error(fmt::format("address {}: {}", hostport, why));
}

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port" or "[host]:port"; the host may be empty, the port is taken as text.
kv::Result<HostPort> splitHostPort(std::string_view hostport) {
    // The last colon is the one before the port: in "[2001:db8::1]:8443" the earlier ones belong
    // to the address.
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(addressError(hostport, "missing port in address"));
    std::string_view host;
    std::size_t afterOpen = 0;
    std::size_t afterClose = 0;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected(addressError(hostport, "missing ']' in address"));
        }
        // The port's colon must directly follow the bracket. In "[2001:db8::1]:80:1" the bracket
        // is at 12 and the last colon at 16; a colon at 13 means too many colons. In
        // "[2001:db8::1]" nothing follows the bracket, so the port is missing.
        if (close + 1 != colon) {
            if (close + 1 < hostport.size() && hostport[close + 1] == ':') {
                return std::unexpected(addressError(hostport, "too many colons in address"));
            }
            return std::unexpected(addressError(hostport, "missing port in address"));
        }
        host = hostport.substr(1, close - 1);
        // The searches below start behind the enclosing pair, so only a second bracket is refused.
        // Without an enclosing pair both offsets stay 0 and any bracket is refused.
        afterOpen = 1;
        afterClose = close + 1;
    } else {
        host = hostport.substr(0, colon);
        // An unbracketed "::1:80" could be read in two ways, so it is refused.
        if (host.find(':') != std::string_view::npos) {
            return std::unexpected(addressError(hostport, "too many colons in address"));
        }
    }
    if (hostport.find('[', afterOpen) != std::string_view::npos) {
        return std::unexpected(addressError(hostport, "unexpected '[' in address"));
    }
    if (hostport.find(']', afterClose) != std::string_view::npos) {
        return std::unexpected(addressError(hostport, "unexpected ']' in address"));
    }
    return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

// A decimal port of 1 to 65535.
kv::Result<std::uint16_t> parsePort(std::string_view text) {
    // Empty text starts out as false, and a sign or a space fails the digit test, so "" and "+80"
    // are both invalid syntax.
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (!digits) return kv::Fail(fmt::format("failed to parse port: parsing \"{}\": invalid syntax", text));
    unsigned long value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit, so value stays at or below 655359 and cannot wrap, however
        // long the text is. "70000" passes as 7000 and is refused at the fifth digit; leading
        // zeros are accepted.
        if (value > 65535) {
            return kv::Fail(fmt::format("failed to parse port: parsing \"{}\": value out of range", text));
        }
    }
    if (value == 0) return kv::Fail("invalid port number");
    return static_cast<std::uint16_t>(value);
}

kv::Result<ServerAddress> withPort(std::string_view server, std::string_view noAddress) {
    auto split = splitHostPort(server);
    if (!split) return std::unexpected(kv::Wrap("splithostport failed", split.error()));
    // The port is checked before the host, so a bad port fails without waiting for a lookup.
    auto port = parsePort(split->port);
    if (!port) return std::unexpected(port.error());
    auto ip = hostAddress(split->host, noAddress);
    if (!ip) return std::unexpected(ip.error());
    return ServerAddress{*ip, *port};
}

kv::Result<ServerAddress> parseIPv4AddrPort(std::string_view server) {
    if (server.find(':') != std::string_view::npos) return withPort(server, kNoIP);
    auto ip = hostAddress(server, kNoIPv4);
    if (!ip) return std::unexpected(ip.error());
    return ServerAddress{*ip, std::nullopt};
}

kv::Result<ServerAddress> parseIPv6AddrPort(std::string_view server) {
    if (server.find("]:") != std::string_view::npos && server.find('[') != std::string_view::npos) {
        return withPort(server, kNoIPv6);
    }
    // A bare "2001:db8::1" is refused even though it is a valid literal; IPv6 needs its brackets
    // with or without a port.
    if (server.find('[') == std::string_view::npos || server.find(']') == std::string_view::npos) {
        return kv::Fail(std::string(kInvalidIPv6));
    }
    std::string_view host = server;
    if (host.starts_with('[')) host.remove_prefix(1);
    if (host.ends_with(']')) host.remove_suffix(1);
    auto ip = hostAddress(host, kNoIPv6);
    if (!ip) return std::unexpected(ip.error());
    return ServerAddress{*ip, std::nullopt};
}

}  // namespace

kv::Result<ServerAddress> ParseIPPort(std::string_view server) {
    std::size_t colons = 0;
    for (char c : server) colons += c == ':' ? 1 : 0;
    return colons > 1 ? parseIPv6AddrPort(server) : parseIPv4AddrPort(server);
}

}  // namespace profile
