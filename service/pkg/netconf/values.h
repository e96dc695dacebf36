// Values from outside (the appliance's parameters, a proxy's text, a listing of the host) that go on
// to another program or into a file: the one place that checks them and writes them back.
//
// A text is checked whole before any C function sees it: its length first (nothing longer than the
// longest text of its kind), then every byte (only the characters its kind can hold: a NUL, a control
// character, a blank, "#", ";", a quote or a "%" zone make it invalid), then it is parsed. What goes
// on is formatted from the parsed value (inet_ntop of the address bytes, the prefix length as an
// integer, the re-encoding of a key's bytes), never the received bytes, so a command line, a batch
// line, a restore input, a resolver record or a configuration file holds only what these functions
// wrote.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace netconf {

// The longest text of an address: eight IPv6 groups with an IPv4 tail
// ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 45 bytes), and with "/128" after it.
inline constexpr std::size_t kMaxAddressText = 45;
inline constexpr std::size_t kMaxNetworkText = kMaxAddressText + 4;
// A DNS name: 253 bytes (one more for a final "."), labels of 1-63 bytes.
inline constexpr std::size_t kMaxDnsName = 253;
inline constexpr std::size_t kMaxDnsLabel = 63;
// The least MTU of a device that carries IPv6: below it the kernel takes IPv6 off the device.
inline constexpr std::uint64_t kMinIPv6Mtu = 1280;

struct IpAddress {
    int family = 0;  // AF_INET (4 bytes used) or AF_INET6
    std::array<unsigned char, 16> bytes{};

    // inet_ntop of the bytes.
    std::string Text() const;
    // An IPv6 address of the form ::ffff:a.b.c.d (IPv4-mapped): the kernel sends to it as IPv4, so it is
    // that IPv4 address wherever it is used.
    bool V4Mapped() const;
    // An IPv6 address of the form ::a.b.c.d other than :: and ::1 (IPv4-compatible, deprecated): to the
    // kernel a plain IPv6 address, sent to as IPv6 and kept as written.
    bool V4Compatible() const;
    // The IPv4 address a.b.c.d that a mapped address carries; any other address as it is.
    IpAddress AsV4() const;
    bool operator==(const IpAddress&) const = default;
};

struct IpNetwork {
    IpAddress address;               // as written (host bits are kept)
    std::optional<unsigned> prefix;  // none when the text had no "/N"
    // The address, then "/" and the prefix length when there was one.
    std::string Text() const;
    // The prefix length, the family's full length when none was given.
    unsigned Bits() const;
    // The network itself: the host bits cleared ("10.0.0.1/8" is 10.0.0.0/8), the prefix as given.
    IpNetwork Masked() const;
    // The same network, however it was written ("203.0.113.5" and "203.0.113.5/32").
    bool SameNetwork(const IpNetwork& other) const;
    // The network as bytes for comparing, the one key of repeats (the routes, the packet filter's
    // rules, WireGuard's lists): the family, the address of Masked() and the prefix length (Bits), so
    // two networks have the same key exactly when they are SameNetwork.
    std::string Key() const;
};

// An IP literal of `family` (AF_INET, AF_INET6, or 0 for either); no prefix, no zone.
std::optional<IpAddress> ParseAddress(std::string_view text, int family = 0);
// An address of `family` with an optional "/N" (0-32 or 0-128; decimal digits only, at most three).
// With `needPrefix`, one without "/N" is refused.
std::optional<IpNetwork> ParseNetwork(std::string_view text, int family = 0, bool needPrefix = false);

// The value of an address member from the appliance (a client address, a route, a name server): an
// address as ParseAddress / ParseNetwork take it, where an IPv4-mapped IPv6 text is that IPv4 address,
// in the IPv4 family: "::ffff:198.18.0.53" is 198.18.0.53, and a network of such an address with a
// prefix of 96 or more the IPv4 network of the prefix less 96 ("::ffff:198.18.0.0/120" is
// 198.18.0.0/24). A shorter prefix reaches beyond the IPv4 addresses: the network stays IPv6 as
// written, and so does an IPv4-compatible text ("::198.18.0.53"). With `family` AF_INET6 a mapped text
// is refused (a member of IPv6 alone has no place for it; CarriesV4Text tells the caller so).
std::optional<IpAddress> ParseMemberAddress(std::string_view text, int family = 0);
std::optional<IpNetwork> ParseMemberNetwork(std::string_view text, int family = 0, bool needPrefix = false);
// An IPv6 text (address, or network with a prefix of 96 or more) that ParseMemberNetwork takes as IPv4.
bool CarriesV4Text(std::string_view text);

// A client address of the tunnel of `family`, written with or without "/N": the address alone, which
// the host installs with its host prefix (/32, /128). The prefix is checked and left out: the route a
// prefix makes on the tunnel would reach what the split-tunnel lists do not grant ("/0" a default route
// ahead of the host's own, "/1" a half of the space, "/24" a network outside the lists, which the
// tunnel's chain then drops), and the lists' routes alone say what goes through the tunnel. IPv4 takes
// an IPv4-mapped text as its IPv4 address, whatever its prefix; IPv6 takes it as written, for
// ClientAddressUnusable to refuse.
std::optional<IpAddress> ParseClientAddress(std::string_view text, int family);

// A route of a split-tunnel list of `family` as the host gets it: ParseMemberNetwork's network with its
// host bits cleared (Masked).
std::optional<IpNetwork> ParseRoute(std::string_view text, int family);
// The destinations a route of the tunnel's lists goes in as: the whole address space of its family
// ("0.0.0.0/0", "::/0") as its two halves ("0.0.0.0/1" and "128.0.0.0/1", "::/1" and "8000::/1"), as in
// tunnel-all mode. The halves take every address as the whole would, yet are no default route: the
// host's own default route stays as it is, where a second one would be refused ("File exists") or
// would replace it. Any other network: itself (Masked), as written from its parse.
std::vector<IpNetwork> TunnelDestinations(const IpNetwork& route);
// The destinations that go to the tunnel as routes, each once: a set keyed by IpNetwork::Key, so that
// a destination that one list (a split-tunnel list, the name servers' host routes) gave already is not
// added again by another, whatever the order of the steps, at a cost linear in the entries.
class RouteSet {
  public:
    // True when `destination` was not in the set (it is now).
    bool Insert(const IpNetwork& destination) { return keys_.insert(destination.Key()).second; }

  private:
    std::unordered_set<std::string> keys_;
};
// The destinations of a list of routes, in order: TunnelDestinations of each, where a destination that
// `routed` holds already (an earlier route of the list in another spelling, a half beside the whole, a
// route of another list) is left out, so that no route goes to the kernel twice; the others are added
// to `routed`. `entryOf`, when given, gets for each destination the index of its route. Without
// `routed`, the list's own set.
std::vector<std::string> RouteDestinations(const std::vector<IpNetwork>& routes, RouteSet& routed,
                                           std::vector<std::size_t>* entryOf = nullptr);
std::vector<std::string> RouteDestinations(const std::vector<IpNetwork>& routes,
                                           std::vector<std::size_t>* entryOf = nullptr);

// Why a client address (of the VPN parameters, or the one IPCP gives) cannot be the tunnel's address;
// empty when it can.
enum class Unusable { None, Unspecified, Loopback, Multicast, Broadcast, LinkLocal, CarriesV4, V4Compatible };
// "unspecified", "loopback", "multicast", "broadcast", "link-local", "an IPv4 address",
// "IPv4-compatible"; "" for None.
std::string_view UnusableText(Unusable why);
// A client address of the tunnel must be one the host can send from and be sent to: not unspecified
// (0.0.0.0, ::), loopback (127.0.0.0/8, ::1), multicast (224.0.0.0/4, ff00::/8), the limited broadcast
// 255.255.255.255 or one of `broadcasts` (the host's own subnet broadcasts, LocalBroadcasts), link-local
// (169.254.0.0/16, fe80::/10), nor an IPv4-mapped IPv6 address (an IPv4 address to the kernel) or an
// IPv4-compatible one (deprecated: no host is given one, and the mapped one's twin in a log).
Unusable ClientAddressUnusable(const IpAddress& address, const std::vector<IpAddress>& broadcasts = {});
// The IPv4 broadcast addresses of the host's interfaces (getifaddrs); none when they cannot be listed.
std::vector<IpAddress> LocalBroadcasts();

// A DNS name (search suffix, host name): dot-separated labels of letters, digits, "-" and "_", 1-63
// bytes each, 253 in all, an optional final "."; it may not begin with "-", and it is no address: a
// name whose last label is all digits, or that parses as an IPv4 address in any form inet_aton takes
// ("127.1", "0x7f000001") or as an IPv6 address, is refused (AddressLikeName tells the caller so). The
// checked text itself.
std::optional<std::string> DnsName(std::string_view text);
// A text of a DNS name's characters that reads as an address (as above): what a resolver or wg-quick
// would take for one.
bool AddressLikeName(std::string_view text);

// Entries of a name-server or search-suffix list of the VPN parameters that the value rules leave out,
// logged as they come: the first kShownSkipped each on a line of its own ("Skip invalid DNS server
// "..."", "Skip DNS suffix "...": an address, not a name", "Skip invalid DNS suffix "...""), the entry
// cut by mask::ForLog; the rest counted in one line when the list is done ("Skip N more DNS servers"),
// so a list of thousands of long entries writes a few KiB to the log.
class SkippedEntries {
  public:
    enum class Why { InvalidServer, AddressSuffix, InvalidSuffix };
    static constexpr std::size_t kShownSkipped = 3;
    // `list`: what the count line names ("DNS servers", "DNS suffixes").
    explicit SkippedEntries(std::string_view list) : list_(list) {}
    ~SkippedEntries();
    SkippedEntries(const SkippedEntries&) = delete;
    SkippedEntries& operator=(const SkippedEntries&) = delete;
    void Skip(Why why, std::string_view entry);

  private:
    std::string list_;
    std::size_t count_ = 0;
};
// The name servers of a list as the host gets them: each an IP literal written from its parse (an
// IPv4-mapped one as its IPv4 address), repeats dropped; an empty entry stays (TunnelNameServers ends
// the list there). Any other entry is left out (SkippedEntries).
std::vector<std::string> NameServers(const std::vector<std::string>& entries);
// The families whose addresses a tunnel carries: IPv4 when the device has an IPv4 address (WireGuard:
// always, its AllowedIps make the route), IPv6 when it has an IPv6 one and an MTU of 1280 or more
// (kMinIPv6Mtu).
struct TunnelFamilies {
    bool v4 = true;
    bool v6 = true;
};
// The addresses a name server of the tunnel is judged against besides its family: traffic to them
// does not go into the tunnel whatever its routes say.
struct OutsideTunnel {
    // The appliance's address and its proxy's, texts as the start has them (an IPv4-mapped one is its
    // IPv4 address; one that does not parse names nothing): the appliance host route sends traffic to
    // them through the host's own network, and a host route of the tunnel to one is refused ("File
    // exists").
    std::vector<std::string> ends;
    // The host's own addresses (LocalAddresses, the tunnel's client addresses): a query to one is
    // answered on the host.
    std::vector<IpAddress> local;
    // The host's subnet broadcasts (LocalBroadcasts).
    std::vector<IpAddress> broadcasts;
};
// The addresses of the host's interfaces, both families (getifaddrs); none when they cannot be listed.
std::vector<IpAddress> LocalAddresses();
// The tunnel's name servers and the servers of the list it left out.
struct NameServerChoice {
    std::vector<std::string> servers;
    std::vector<std::string> left;
};
// The tunnel's name servers, the one list that the resolver (the openresolv record or the resolver
// file, WireGuard's DNS line), the host routes, the packet filter and WireGuard's AllowedIps all get:
// NameServers of `entries` up to its first empty entry, of the families the tunnel carries. A server
// whose queries could not go through the tunnel is left out of all of them: one of another family, one
// after the empty entry (which the route list ends at), one of `outside` (compared as normalised
// addresses: "::ffff:a.b.c.d" is a.b.c.d), and one no query can be sent to through a tunnel:
// unspecified (0.0.0.0, ::), loopback (127.0.0.0/8, ::1), multicast (224.0.0.0/4, ff00::/8), a
// broadcast (255.255.255.255, one of outside.broadcasts) or link-local (169.254.0.0/16, fe80::/10: a
// link's own, which the appliance does not forward). Given to the resolver alone, its queries would
// leave through the host's own network or stay on the host.
NameServerChoice ChooseTunnelNameServers(const std::vector<std::string>& entries, TunnelFamilies families,
                                         const OutsideTunnel& outside = {});
// The one log line that names the servers left out ("There could be no ipv4Address or ipv6Address: the
// DNS servers [...] cannot be reached through the tunnel, ..."); nothing when there are none.
void LogLeftOutNameServers(const std::vector<std::string>& left);
// ChooseTunnelNameServers's servers, the others logged (LogLeftOutNameServers).
std::vector<std::string> TunnelNameServers(const std::vector<std::string>& entries, TunnelFamilies families,
                                           const OutsideTunnel& outside = {});
// The search suffixes of a list: each a DnsName; an empty entry stays; any other entry is left out
// (SkippedEntries: an address-like one as such).
std::vector<std::string> SearchSuffixes(const std::vector<std::string>& entries);

// A WireGuard key: Base64 (standard alphabet, padded) of exactly 32 bytes, 44 characters and nothing
// else. The re-encoding of the decoded bytes.
std::optional<std::string> WireGuardKey(std::string_view text);

// An integer of [min, max].
std::optional<std::int64_t> InRange(std::int64_t value, std::int64_t min, std::int64_t max);
// A decimal text (digits only, at most 20) within [min, max].
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max);

struct Endpoint {
    IpAddress host;
    std::uint16_t port = 0;
    // "HOST:PORT"; an IPv6 host is written without brackets, as wg-quick's file takes it.
    std::string Text() const;
};
// An IP literal host and a port of 1-65535.
std::optional<Endpoint> ParseEndpoint(std::string_view host, std::int64_t port);

// A network interface name as the kernel takes it: 1-15 bytes of letters, digits, "_", "-", ".",
// not beginning with "-".
bool ValidInterfaceName(std::string_view name);

}  // namespace netconf
