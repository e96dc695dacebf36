/*
 * Turns an address text into 16 address bytes and an optional port. parseIPPort chooses a reader
 * by the number of colons; the reader either has withPort split off the port or takes the whole
 * text as the host. resolveHost then tries the host as a literal and after that as a name, and the
 * look-up's answer goes through the literal reader again, so both ways end in the same byte form.
 * A text without a port leaves the port empty.
 */
#include "service/app/tunnel/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "service/pkg/netconf/values.h"

namespace tunnel {
namespace {

// An IP literal, checked whole (a NUL or anything else an address cannot hold makes it none).
bool literal(const std::string& host, IPPort& out) {
    auto a = netconf::ParseAddress(host);
    if (!a) return false;
    if (a->family == AF_INET) {
        out.ip = {};
        out.ip[10] = out.ip[11] = 0xff;
        std::memcpy(out.ip.data() + 12, a->bytes.data(), 4);
    } else {
        std::memcpy(out.ip.data(), a->bytes.data(), 16);
    }
    return true;
}

// The first address of a host name, with a deadline: the request lock may be held meanwhile.
kv::Result<std::string> lookup(const std::string& host) {
    // The control block must outlive a look-up that cannot be cancelled, so one that times out is
    // left to glibc's resolver thread (a few bytes per timed-out look-up).
    struct Lookup {
        std::string name;
        addrinfo hints{};
        gaicb cb{};
    };
    auto* l = new Lookup{host, {}, {}};
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    // The control block points into its own Lookup, so these pointers are set once the object has
    // its final place on the heap.
    l->cb.ar_name = l->name.c_str();
    l->cb.ar_request = &l->hints;
    gaicb* list[1] = {&l->cb};
    // GAI_NOWAIT returns at once. An error here means that nothing was queued, so the block can be
    // deleted.
    if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
        delete l;
        return kv::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    }
    timespec limit{kLookupTimeout.count(), 0};
    int rc = gai_suspend(list, 1, &limit);
    while (rc == EAI_INTR) rc = gai_suspend(list, 1, &limit);
    // The request's own status decides, not the result of gai_suspend, so a look-up that finished
    // just at the limit still counts.
    int err = gai_error(&l->cb);
    if (err == EAI_INPROGRESS) {
        if (gai_cancel(&l->cb) != EAI_CANCELED) return kv::Fail(fmt::format("lookup {}: i/o timeout", host));
        err = EAI_CANCELED;
    }
    // The request has finished or was cancelled by now, so the resolver no longer touches the
    // block and it can be freed on return.
    std::unique_ptr<Lookup> owner(l);
    if (err != 0) return kv::Fail(fmt::format("lookup {}: {}", host, gai_strerror(err)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> res(l->cb.ar_result, freeaddrinfo);
    for (addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
            return std::string(buf);
        }
        if (ai->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
            return std::string(buf);
        }
    }
    // No IPv4 or IPv6 entry was found. The empty text is no literal, so resolveHost answers false
    // and the caller gives its own error.
    return std::string();
}

// Host and port of "host:port" or "[host]:port".
kv::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
    auto fail = [&](std::string_view why) { return kv::Fail(fmt::format("address {}: {}", s, why)); };
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host, port = s.substr(colon + 1);
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        // The port's colon must directly follow the bracket: in "[::1]:443" the bracket is at 4
        // and the last colon at 5. In "[::1]" the last colon is at 2, inside the address, so the
        // port is missing.
        if (close + 1 != colon)
            return fail(close + 1 == s.size() ? "missing port in address" : "missing ']' in address");
        host = s.substr(1, close - 1);
        if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
    } else {
        host = s.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
        if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
    }
    if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
    return std::pair{std::string(host), std::string(port)};
}

kv::Result<std::uint16_t> parsePort(const std::string& text) {
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is no digit, so "443x" is caught by comparing
    // the end pointer. 65536 parses but is over the range, and gets the same message.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535)
        return std::unexpected(
            kv::Wrap("failed to parse port",
                     kv::Error(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text))));
    if (v == 0) return kv::Fail("invalid port number");
    return static_cast<std::uint16_t>(v);
}

// The host as an address: a literal, else the first address of a look-up.
kv::Result<bool> resolveHost(const std::string& host, IPPort& out) {
    // Three outcomes: true with `out` filled, false when the text is no address or usable name,
    // and an error when the look-up itself failed.
    if (literal(host, out)) return true;
    // Only a host name goes to the resolver: a text it would cut at a NUL or read otherwise is none.
    if (!netconf::DnsName(host)) return false;
    auto found = lookup(host);
    if (!found) return std::unexpected(found.error());
    return literal(*found, out);
}

kv::Result<IPPort> withPort(std::string_view text, const char* noAddress) {
    auto hp = splitHostPort(text);
    if (!hp) return std::unexpected(kv::Wrap("splithostport failed", hp.error()));
    // The port is checked before the host is resolved, so a bad port costs no look-up.
    auto port = parsePort(hp->second);
    if (!port) return std::unexpected(port.error());
    IPPort out;
    auto ok = resolveHost(hp->first, out);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return kv::Fail(noAddress);
    out.port = *port;
    return out;
}

kv::Result<IPPort> parseIPv4AddrPort(std::string_view text) {
    // A colon here promises a port: "host:" fails on its empty port instead of passing as a bare
    // host.
    if (text.find(':') != std::string_view::npos) return withPort(text, "failed to parse ip address");
    IPPort out;
    auto ok = resolveHost(std::string(text), out);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return kv::Fail("failed to parse ipv4 address");
    return out;
}

kv::Result<IPPort> parseIPv6AddrPort(std::string_view text) {
    if (text.find("]:") != std::string_view::npos && text.find('[') != std::string_view::npos)
        return withPort(text, "failed to parse ipv6 address");
    // Without brackets the last group could not be told from a port, so "2001:db8::1" is refused.
    if (text.find('[') == std::string_view::npos || text.find(']') == std::string_view::npos)
        return kv::Fail("invalid ipv6 address");
    if (text.front() == '[') text.remove_prefix(1);
    if (!text.empty() && text.back() == ']') text.remove_suffix(1);
    IPPort out;
    auto ok = resolveHost(std::string(text), out);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return kv::Fail("failed to parse ipv6 address");
    return out;
}

}  // namespace

kv::Result<IPPort> parseIPPort(std::string_view text) {
    std::size_t colons = 0;
    for (char c : text) colons += c == ':';
    // Up to one colon means an IPv4 address or a host name, with or without a port; "[::1]"
    // already has two. The IPv4 reader does not insist on the family: a name looked up there may
    // yield an IPv6 address.
    return colons > 1 ? parseIPv6AddrPort(text) : parseIPv4AddrPort(text);
}

}  // namespace tunnel
