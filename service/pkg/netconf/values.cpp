/*
 * Turns received text into address, network, route, name, key and number values, and turns those
 * back into text. ParseAddress and ParseNetwork are the base: the member, client and route parsers
 * call them, then fold IPv4-mapped forms into IPv4 and check the family last. Routes run on
 * through Masked and TunnelDestinations into RouteDestinations, where a RouteSet shared by the
 * caller carries the knowledge of repeats from one list to the next. Name servers run through
 * NameServers and then ChooseTunnelNameServers, which weighs them against the host's addresses and
 * broadcasts. Bad input comes back as an empty optional or is logged and dropped from its list.
 */
#include "service/pkg/netconf/values.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/kv/base64.h"
#include "common/kv/ipv4_mapped.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace netconf {
namespace {

// A coarse filter on characters alone; inet_pton decides about the form. It has to refuse NUL,
// because ParseAddress copies the text into a C string, and "%", so no zone gets through.
bool addressChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string IpAddress::Text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    // A default-constructed address has family 0 and gives an empty text.
    if (family != AF_INET && family != AF_INET6) return {};
    if (inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

bool IpAddress::V4Mapped() const {
    return family == AF_INET6 && kv::IsIPv4Mapped(bytes);
}

bool IpAddress::V4Compatible() const {
    if (family != AF_INET6) return false;
    // Twelve zero bytes, then an address other than 0.0.0.0 (::) and 0.0.0.1 (::1).
    if (!std::all_of(bytes.begin(), bytes.begin() + 12, [](unsigned char b) { return b == 0; })) return false;
    return !(bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] <= 1);
}

// The twelve bytes after the IPv4 address stay zero from the initialiser. That matters because
// operator== compares all 16 bytes: leftovers there would make equal IPv4 addresses differ.
IpAddress IpAddress::AsV4() const {
    if (!V4Mapped()) return *this;
    IpAddress v4;
    v4.family = AF_INET;
    std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
    return v4;
}

std::string IpNetwork::Text() const {
    std::string text = address.Text();
    if (prefix) text += fmt::format("/{}", *prefix);
    return text;
}

unsigned IpNetwork::Bits() const {
    return prefix ? *prefix : (address.family == AF_INET ? 32u : 128u);
}

IpNetwork IpNetwork::Masked() const {
    IpNetwork n = *this;
    const int size = address.family == AF_INET ? 4 : 16;
    const int bits = static_cast<int>(Bits());
    for (int i = 0; i < size; ++i)
        n.address.bytes[i] &= static_cast<unsigned char>(0xff00 >> std::clamp(bits - i * 8, 0, 8));
    return n;
}

bool IpNetwork::SameNetwork(const IpNetwork& other) const {
    return Key() == other.Key();
}

// One family byte, 4 or 16 address bytes and one length byte, so 6 bytes for IPv4 and 18 for IPv6.
// The bytes may include NULs, so use the key as a std::string with its length, not as a C string
// or as text for a log.
std::string IpNetwork::Key() const {
    const IpNetwork n = Masked();
    const std::size_t size = address.family == AF_INET ? 4 : 16;
    std::string key(1, static_cast<char>(address.family));
    key.append(reinterpret_cast<const char*>(n.address.bytes.data()), size);
    key.push_back(static_cast<char>(Bits()));
    return key;
}

std::optional<IpAddress> ParseAddress(std::string_view text, int family) {
    if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), addressChar)) return std::nullopt;
    // One byte longer than the longest accepted text and zeroed, so the copy below is always
    // NUL-terminated for inet_pton.
    char s[kMaxAddressText + 1] = {};
    std::memcpy(s, text.data(), text.size());  // every byte checked: no NUL inside
    IpAddress a;
    // With family 0 both forms are tried. The order cannot change the result, since an IPv6 text
    // needs a colon and an IPv4 text cannot hold one.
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
    // The limit depends on the family, which is known only once the address has parsed: "/64" is
    // fine after an IPv6 address and refused after an IPv4 one.
    if (n.prefix && *n.prefix > (a->family == AF_INET ? 32u : 128u)) return std::nullopt;
    return n;
}

std::optional<IpNetwork> ParseMemberNetwork(std::string_view text, int family, bool needPrefix) {
    auto n = ParseNetwork(text, 0, needPrefix);
    if (!n) return std::nullopt;
    // A mapped address without a prefix counts as 128 bits and is converted too; its prefix stays
    // unset, so Bits() then gives 32. The 96 bits taken off are the fixed part before the IPv4
    // address, and the test for 96 or more keeps the unsigned subtraction from wrapping.
    if (n->address.V4Mapped() && n->Bits() >= 96) {
        n->address = n->address.AsV4();
        if (n->prefix) *n->prefix -= 96;
    }
    if (family != 0 && n->address.family != family) return std::nullopt;
    return n;
}

std::optional<IpAddress> ParseMemberAddress(std::string_view text, int family) {
    auto a = ParseAddress(text);
    if (!a) return std::nullopt;
    *a = a->AsV4();
    if (family != 0 && a->family != family) return std::nullopt;
    return a;
}

std::optional<IpAddress> ParseClientAddress(std::string_view text, int family) {
    auto n = ParseNetwork(text);
    if (!n) return std::nullopt;
    IpAddress a = family == AF_INET ? n->address.AsV4() : n->address;
    if (a.family != family) return std::nullopt;
    return a;
}

// The condition must stay the same as the one in ParseMemberNetwork, or callers would be told the
// wrong reason for a refusal.
bool CarriesV4Text(std::string_view text) {
    auto n = ParseNetwork(text);
    return n && n->address.V4Mapped() && n->Bits() >= 96;
}

std::optional<IpNetwork> ParseRoute(std::string_view text, int family) {
    auto n = ParseMemberNetwork(text, family);
    if (!n) return std::nullopt;
    return n->Masked();
}

std::vector<IpNetwork> TunnelDestinations(const IpNetwork& route) {
    IpNetwork n = route.Masked();
    // Only an explicit "/0" is split. A route written without a prefix goes on without one, so its
    // text has no "/32" or "/128".
    if (n.Bits() != 0) return {n};
    auto half = [&](unsigned char first) {
        IpNetwork h;
        h.address.family = n.address.family;
        h.address.bytes[0] = first;
        h.prefix = 1;
        return h;
    };
    return {half(0), half(0x80)};
}

std::vector<std::string> RouteDestinations(const std::vector<IpNetwork>& routes, RouteSet& routed,
                                           std::vector<std::size_t>* entryOf) {
    std::vector<std::string> out;
    if (entryOf) entryOf->clear();
    for (std::size_t i = 0; i < routes.size(); ++i) {
        for (const auto& d : TunnelDestinations(routes[i])) {
            if (!routed.Insert(d)) continue;
            out.push_back(d.Text());
            if (entryOf) entryOf->push_back(i);
        }
    }
    return out;
}

std::vector<std::string> RouteDestinations(const std::vector<IpNetwork>& routes,
                                           std::vector<std::size_t>* entryOf) {
    RouteSet routed;
    return RouteDestinations(routes, routed, entryOf);
}

std::string_view UnusableText(Unusable why) {
    // There is no default case, so a compiler that checks enum switches can point out a new
    // enumerator without a text. The return after the switch serves values outside the
    // enumeration.
    switch (why) {
        case Unusable::None:
            return "";
        case Unusable::Unspecified:
            return "unspecified";
        case Unusable::Loopback:
            return "loopback";
        case Unusable::Multicast:
            return "multicast";
        case Unusable::Broadcast:
            return "broadcast";
        case Unusable::LinkLocal:
            return "link-local";
        case Unusable::CarriesV4:
            return "an IPv4 address";
        case Unusable::V4Compatible:
            return "IPv4-compatible";
    }
    return "";
}

Unusable ClientAddressUnusable(const IpAddress& address, const std::vector<IpAddress>& broadcasts) {
    const auto& b = address.bytes;
    if (address.family == AF_INET) {
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return Unusable::Unspecified;
        if (b[0] == 127) return Unusable::Loopback;
        // The high four bits 1110 cover first bytes 224 to 239. 255 masks to 240, so the limited
        // broadcast goes past this test to the next one.
        if ((b[0] & 0xf0) == 224) return Unusable::Multicast;
        if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return Unusable::Broadcast;
        if (std::find(broadcasts.begin(), broadcasts.end(), address) != broadcasts.end())
            return Unusable::Broadcast;
        if (b[0] == 169 && b[1] == 254) return Unusable::LinkLocal;
        return Unusable::None;
    }
    // An address that was never filled in (family 0) counts as unspecified.
    if (address.family != AF_INET6) return Unusable::Unspecified;
    const bool zeros15 = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
    if (zeros15 && b[15] == 0) return Unusable::Unspecified;
    if (zeros15 && b[15] == 1) return Unusable::Loopback;
    if (b[0] == 0xff) return Unusable::Multicast;
    // Ten bits are fixed: all of 0xfe and the top two of the next byte, so fe80 to febf match and
    // fec0 does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Unusable::LinkLocal;
    if (address.V4Mapped()) return Unusable::CarriesV4;
    if (address.V4Compatible()) return Unusable::V4Compatible;
    return Unusable::None;
}

std::vector<IpAddress> LocalBroadcasts() {
    std::vector<IpAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // The flag must be tested before the address is used: getifaddrs keeps the broadcast
        // address and a point-to-point peer address in the same union, and without IFF_BROADCAST
        // the field may hold the peer.
        if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET)
            continue;
        IpAddress a;
        a.family = AF_INET;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
        // sin_addr is in network byte order, the same order as `bytes`, so it is copied without
        // conversion.
        std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

std::vector<IpAddress> LocalAddresses() {
    std::vector<IpAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs lists interfaces that have no address with a null ifa_addr. Entries of other
        // families, such as link-layer ones, are passed over below.
        if (!i->ifa_addr) continue;
        IpAddress a;
        a.family = i->ifa_addr->sa_family;
        if (a.family == AF_INET)
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        else if (a.family == AF_INET6)
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        else
            continue;
        // The scope of an IPv6 link-local address is not kept, so the same fe80:: address on two
        // interfaces appears once.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

bool AddressLikeName(std::string_view text) {
    if (text.empty() || text.size() > kMaxDnsName + 1) return false;
    // Catches IPv6 literals, which the label tests below would miss. "198.18.0.99." with its final
    // dot does not parse here, but is caught by its last label once the dot is off.
    if (ParseAddress(text)) return true;
    std::string_view name = text;
    if (name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return false;
    // The last label all digits: no top-level domain is, and "198.18.0.99" is what a resolver or
    // wg-quick takes for an address.
    const auto dot = name.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (!last.empty() && std::all_of(last.begin(), last.end(), digit)) return true;
    // The other forms a resolver's inet_aton reads as an IPv4 address ("0x7f.0x1", "0x7f000001").
    char s[kMaxDnsName + 2] = {};
    // inet_aton stops at a NUL and would judge only the part before it.
    if (name.find('\0') != std::string_view::npos) return false;
    // Without a final dot the name can be kMaxDnsName + 1 bytes, so the buffer has one byte more
    // than that for the terminator.
    std::memcpy(s, name.data(), name.size());
    in_addr unused{};
    return inet_aton(s, &unused) != 0;
}

std::optional<std::string> DnsName(std::string_view text) {
    if (text.empty() || text.size() > kMaxDnsName + 1) return std::nullopt;
    std::string_view name = text;
    if (name.back() == '.') name.remove_suffix(1);  // a fully qualified name
    if (name.empty() || name.size() > kMaxDnsName || name.front() == '-') return std::nullopt;
    // Bytes in the current label. A dot while it is 0 means an empty label, as in "a..b" or ".a".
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
    // Only one final dot was removed, so "a.." still ends in an empty label and is refused here.
    if (label == 0) return std::nullopt;
    if (AddressLikeName(text)) return std::nullopt;
    // The text goes back as given, with its final dot if it had one.
    return std::string(text);
}

// Writes the count line when the list function returns: after 5 skipped entries, 3 have their own
// lines and this one says 2 more.
SkippedEntries::~SkippedEntries() {
    if (count_ > kShownSkipped) logger::Errorf("Skip {} more {}", count_ - kShownSkipped, list_);
}

void SkippedEntries::Skip(Why why, std::string_view entry) {
    // Counts before it compares, so entries beyond the limit still reach the total the destructor
    // reports, without the cost of preparing them for the log.
    if (++count_ > kShownSkipped) return;
    const std::string shown = mask::ForLog(entry);
    switch (why) {
        case Why::InvalidServer:
            logger::Errorf("Skip invalid DNS server \"{}\"", shown);
            break;
        case Why::AddressSuffix:
            logger::Errorf("Skip DNS suffix \"{}\": an address, not a name", shown);
            break;
        case Why::InvalidSuffix:
            logger::Errorf("Skip invalid DNS suffix \"{}\"", shown);
            break;
    }
}

std::vector<std::string> NameServers(const std::vector<std::string>& entries) {
    SkippedEntries skipped("DNS servers");
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& s : entries) {
        if (s.empty()) {
            // Empty entries bypass `seen` and keep their place, since ChooseTunnelNameServers
            // reads their position as the end of the list.
            out.emplace_back();
        } else if (auto a = ParseMemberAddress(s)) {
            // An IPv4-mapped text is that IPv4 server: the kernel sends to it as IPv4, so its host route,
            // its rule and its resolver line are IPv4 ones.
            std::string text = a->Text();
            // Repeats are found by the rewritten text, so "2001:DB8::1" and "2001:db8:0::1" are
            // one server. The first one keeps its place.
            if (seen.insert(text).second) out.push_back(std::move(text));
        } else {
            skipped.Skip(SkippedEntries::Why::InvalidServer, s);
        }
    }
    return out;
}

NameServerChoice ChooseTunnelNameServers(const std::vector<std::string>& entries, TunnelFamilies families,
                                         const OutsideTunnel& outside) {
    std::vector<IpAddress> ends;
    for (const auto& e : outside.ends)
        if (auto a = ParseMemberAddress(e)) ends.push_back(*a);  // a mapped text as its IPv4 address
    // Normalises only the list's side. `a` must be in IPv4 form already if it was mapped, which
    // holds for what NameServers returns.
    auto among = [](const std::vector<IpAddress>& list, const IpAddress& a) {
        return std::any_of(list.begin(), list.end(), [&](const IpAddress& b) { return b.AsV4() == a; });
    };
    NameServerChoice out;
    bool ended = false;  // past the first empty entry
    for (auto& s : NameServers(entries)) {
        if (s.empty()) {
            ended = true;
            continue;
        }
        // NameServers wrote an IPv4-mapped server as its IPv4 address already.
        const auto a = ParseAddress(s);
        bool carried = !ended && a && (a->family == AF_INET ? families.v4 : families.v6);
        if (carried) {
            // What no tunnel takes a query to: the host's own loopback, "this host", a group, a
            // broadcast, a link's own address (an IPv4-compatible "::a.b.c.d" is an IPv6 server as
            // any other).
            const Unusable why = ClientAddressUnusable(*a, outside.broadcasts);
            // IPv4-compatible is refused for a client address but accepted for a server, so the
            // result of ClientAddressUnusable cannot simply be compared with None.
            carried = (why == Unusable::None || why == Unusable::V4Compatible) && !among(ends, *a) &&
                      !among(outside.local, *a);
        }
        (carried ? out.servers : out.left).push_back(std::move(s));
    }
    return out;
}

void LogLeftOutNameServers(const std::vector<std::string>& left) {
    if (left.empty()) return;
    logger::Errorf(
        "There could be no ipv4Address or ipv6Address: the DNS servers [{}] cannot be reached "
        "through the tunnel, they are left out of the resolver, the routes and the firewall",
        fmt::join(left, " "));
}

std::vector<std::string> TunnelNameServers(const std::vector<std::string>& entries, TunnelFamilies families,
                                           const OutsideTunnel& outside) {
    auto chosen = ChooseTunnelNameServers(entries, families, outside);
    LogLeftOutNameServers(chosen.left);
    // The explicit move is needed: a member of a local is not moved implicitly on return, and the
    // list would be copied.
    return std::move(chosen.servers);
}

// Unlike NameServers, this keeps repeated entries.
std::vector<std::string> SearchSuffixes(const std::vector<std::string>& entries) {
    SkippedEntries skipped("DNS suffixes");
    std::vector<std::string> out;
    for (const auto& s : entries) {
        if (s.empty()) {
            out.emplace_back();
        } else if (auto n = DnsName(s)) {
            out.push_back(std::move(*n));
        } else {
            // DnsName gives no reason for a refusal, so AddressLikeName is asked again to pick the
            // log line.
            skipped.Skip(
                AddressLikeName(s) ? SkippedEntries::Why::AddressSuffix : SkippedEntries::Why::InvalidSuffix,
                s);
        }
    }
    return out;
}

std::optional<std::string> WireGuardKey(std::string_view text) {
    constexpr std::size_t kKeyText = 44;  // Base64 of 32 bytes
    if (text.size() != kKeyText) return std::nullopt;
    // The last character is left out because it must be the padding. 32 bytes are ten groups of 3
    // and 2 bytes over, 40 + 3 characters and a single "=", so a "=" anywhere earlier is refused.
    // The length check above makes end() - 1 valid.
    const bool alphabet = std::all_of(text.begin(), text.end() - 1, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '+' || c == '/';
    });
    if (!alphabet || text.back() != '=') return std::nullopt;
    auto bytes = kv::Base64Decode(text);
    if (!bytes) return std::nullopt;
    std::optional<std::string> key;
    if (bytes->size() == 32) key = kv::Base64Encode(*bytes);
    // Must come after the encoding, which still reads these bytes, and runs for a wrong length as
    // well. explicit_bzero is used because a plain memset just before the buffer is freed may be
    // optimised away.
    explicit_bzero(bytes->data(), bytes->size());  // a private key's bytes
    return key;
}

std::optional<std::int64_t> InRange(std::int64_t value, std::int64_t min, std::int64_t max) {
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max) {
    // No sign is accepted, so a negative `min` still yields no negative value. Leading zeros count
    // towards the 20 characters.
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), digit))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 20 digits can exceed 64 bits: 18446744073709551615 still fits, and one more is reported by
    // from_chars as out of range.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // 9223372036854775808 fits the unsigned type but would turn negative in the cast below and
    // could then pass a range with a negative `min`.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return InRange(static_cast<std::int64_t>(value), min, max);
}

std::string Endpoint::Text() const {
    return fmt::format("{}:{}", host.Text(), port);
}

std::optional<Endpoint> ParseEndpoint(std::string_view host, std::int64_t port) {
    auto h = ParseAddress(host);
    // The range is checked on the 64-bit value before it is narrowed; otherwise 65537 would become
    // port 1.
    auto p = InRange(port, 1, 65535);
    if (!h || !p) return std::nullopt;
    return Endpoint{*h, static_cast<std::uint16_t>(*p)};
}

bool ValidInterfaceName(std::string_view name) {
    // 15 is the kernel's IFNAMSIZ of 16 less the terminating NUL. A leading "-" could be read as
    // an option by a command that gets the name as an argument.
    if (name.empty() || name.size() > 15 || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '_' || c == '-' ||
               c == '.';
    });
}

}  // namespace netconf
