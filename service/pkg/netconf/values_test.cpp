#include "service/pkg/netconf/values.h"

#include <netinet/in.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "service/pkg/logger/logger.h"
#include "tests/support/testsupport.h"

#include "service/pkg/netconf/routes.h"

namespace netconf {
namespace {

using namespace std::string_literals;

// Texts that an address check must refuse whole, whatever inet_pton would make of their start.
const std::string kHostile[] = {
    "203.0.113.54\0\nnetns exec k touch /pwned#"s,
    "203.0.113.54\0"s,
    "203.0.113.54\n"s,
    "203.0.113.54\r"s,
    "203.0.113.54\t"s,
    " 203.0.113.54"s,
    "203.0.113.54 "s,
    "203.0.113.54#"s,
    "203.0.113.54;"s,
    "\"203.0.113.54\""s,
    "'203.0.113.54'"s,
    "fe80::1%eth0"s,
    "fe80::1%25eth0"s,
    "[2001:db8::1]"s,
    "-203.0.113.54"s,
    "2001:db8::1\0/64"s,
    std::string(47, '1'),
    "0000:0000:0000:0000:0000:0000:0000:0000:0000:00"s,  // 47 bytes of address characters
    ""s,
};

TEST(ValuesTest, AddressesAreCheckedWholeAndWrittenFromTheirParse) {
    for (const auto& bad : kHostile) {
        SCOPED_TRACE(testing::PrintToString(bad));
        EXPECT_FALSE(ParseAddress(bad));
        EXPECT_FALSE(ParseNetwork(bad));
        EXPECT_EQ(AddressFamily(bad), 0);
        EXPECT_FALSE(ValidAddress(bad, 0, true));
        EXPECT_EQ(NetworkKey(bad), "");
    }
    struct Case {
        const char* in;
        int family;
        const char* text;  // what is written back
    };
    const Case good[] = {
        {"203.0.113.54", AF_INET, "203.0.113.54"},
        {"2001:DB8:0:0::1", AF_INET6, "2001:db8::1"},
        {"::ffff:203.0.113.5", AF_INET6, "::ffff:203.0.113.5"},
        // The longest address text there is (45 bytes).
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", AF_INET6,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.in);
        auto a = ParseAddress(c.in);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->family, c.family);
        EXPECT_EQ(a->Text(), c.text);
        EXPECT_EQ(AddressFamily(c.in), c.family);
        EXPECT_FALSE(ParseAddress(c.in, c.family == AF_INET ? AF_INET6 : AF_INET));
    }
    EXPECT_TRUE(ParseAddress("::ffff:203.0.113.5")->V4Mapped());
    EXPECT_EQ(getIPType("::ffff:203.0.113.5"), "-4");
    EXPECT_EQ(getIPType("2001:db8::1\0"s), "");
}

TEST(ValuesTest, NetworksTakeADecimalPrefixInRange) {
    struct Case {
        std::string in;
        const char* text;  // null: refused
    };
    const Case cases[] = {
        {"203.0.113.0/24", "203.0.113.0/24"},
        {"203.0.113.7", "203.0.113.7"},
        {"203.0.113.0/024", "203.0.113.0/24"},
        {"203.0.113.0/32", "203.0.113.0/32"},
        {"203.0.113.0/33", nullptr},
        {"2001:db8::/128", "2001:db8::/128"},
        {"2001:db8::/129", nullptr},
        {"203.0.113.0/", nullptr},
        {"203.0.113.0/+8", nullptr},
        {"203.0.113.0/-1", nullptr},
        {"203.0.113.0/0x8", nullptr},
        {"203.0.113.0/1000", nullptr},
        {"203.0.113.0/24/8", nullptr},
        {"203.0.113.0/24\0"s, nullptr},
        {"203.0.113.0/24\n-I FORWARD", nullptr},
        {"203.0.113.0/24 ", nullptr},
        {"203.0.113.58\0\n-I FORWARD"s, nullptr},
        // The longest network text (49 bytes), and one byte more.
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/0128", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        auto n = ParseNetwork(c.in);
        if (!c.text) {
            EXPECT_FALSE(n);
            continue;
        }
        ASSERT_TRUE(n);
        EXPECT_EQ(n->Text(), c.text);
    }
    EXPECT_FALSE(ParseNetwork("203.0.113.7", 0, true));
    EXPECT_FALSE(ParseNetwork("203.0.113.0/24", AF_INET6));
    EXPECT_EQ(NetworkKey("203.0.113.5"), NetworkKey("203.0.113.5/32"));
    EXPECT_EQ(NetworkKey("10.0.0.1/8"), NetworkKey("10.0.0.0/8"));
}

TEST(ValuesTest, NamesKeysNumbersAndEndpoints) {
    for (const std::string& bad : {"corp.example\0.evil"s, "corp.example\n"s, "corp example"s,
                                   "corp;example"s, "corp#example"s, "\"corp\""s, "-corp.example"s, "a..b"s,
                                   "."s, ""s, std::string(64, 'a'), std::string(254, 'a'), "corp.example\t"s})
        EXPECT_FALSE(DnsName(bad)) << testing::PrintToString(bad);
    std::string longest;
    while (longest.size() < 253)
        longest += std::string(std::min<std::size_t>(63, 252 - longest.size()), 'a') + ".";
    longest.pop_back();
    longest += "b";
    ASSERT_EQ(longest.size(), 253u);
    for (const std::string& good :
         {"corp.example"s, "corp.example."s, "lab-1.corp_x.example"s, std::string(63, 'a'), longest})
        EXPECT_EQ(DnsName(good), good) << good;

    const std::string key = "YBmSO1nhNsM+vDzZTXFSGfHaXPqJjwpYiUuA6Kx3G1E=";
    EXPECT_EQ(WireGuardKey(key), key);
    for (const std::string& bad : {key + "\n", key.substr(0, 43), key.substr(0, 43) + "\0"s, key + "\0"s,
                                   "YBmSO1nhNsM+vDzZTXFSGfHaXPqJjwpYiUuA6Kx3G1F="s,  // non-zero unused bits
                                   "YBmSO1nhNsM+vDzZTXFSGfHaXPqJjwp\nYiUuA6Kx3G1E="s,
                                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"s, std::string(44, '=')})
        EXPECT_FALSE(WireGuardKey(bad)) << testing::PrintToString(bad);

    EXPECT_EQ(ParseInteger("1420", 68, 65535), 1420);
    for (const std::string& bad : {"67"s, "65536"s, "+1420"s, "-1"s, " 1420"s, "1420\0"s, "14 20"s, ""s,
                                   "99999999999999999999"s, "999999999999999999999"s})
        EXPECT_FALSE(ParseInteger(bad, 68, 65535)) << testing::PrintToString(bad);
    EXPECT_EQ(InRange(0, 0, 65535), 0);
    EXPECT_FALSE(InRange(-1, 0, 65535));

    EXPECT_EQ(ParseEndpoint("198.51.100.2", 51820)->Text(), "198.51.100.2:51820");
    EXPECT_EQ(ParseEndpoint("2001:DB8::2", 1)->Text(), "2001:db8::2:1");
    EXPECT_FALSE(ParseEndpoint("198.51.100.2", 0));
    EXPECT_FALSE(ParseEndpoint("198.51.100.2", 65536));
    EXPECT_FALSE(ParseEndpoint("198.51.100.2\0\nPostUp = id"s, 51820));
    EXPECT_FALSE(ParseEndpoint("vpn.example", 51820));

    EXPECT_TRUE(ValidInterfaceName("vltr_wgtunnel"));
    for (const std::string& bad : {""s, "-x"s, "vltr_wgtunnel\n"s, "a b"s, "wg\0x"s, std::string(16, 'a')})
        EXPECT_FALSE(ValidInterfaceName(bad)) << testing::PrintToString(bad);
}

TEST(ValuesTest, AnIPv6TextThatCarriesAnIPv4AddressIsThatIPv4Address) {
    struct Case {
        const char* in;
        const char* text;  // the member value: null when it is refused
        bool carries;      // CarriesV4Text
    };
    const Case cases[] = {
        {"::ffff:198.18.0.53", "198.18.0.53", true},
        {"::FFFF:c612:35", "198.18.0.53", true},
        {"0:0:0:0:0:ffff:198.18.0.53", "198.18.0.53", true},
        // IPv4-compatible: a plain IPv6 address to the kernel, kept as written.
        {"::198.18.0.53", "::198.18.0.53", false},
        {"::0.0.0.2", "::2", false},
        {"::198.18.0.0/112", "::198.18.0.0/112", false},
        {"::ffff:198.18.0.0/120", "198.18.0.0/24", true},
        {"::ffff:198.18.0.53/128", "198.18.0.53/32", true},
        {"::ffff:0:0/96", "0.0.0.0/0", true},
        // A prefix shorter than 96 reaches beyond the IPv4 addresses: IPv6 as written.
        {"::ffff:0:0/95", "::ffff:0.0.0.0/95", false},
        {"::ffff:198.18.0.0/64", "::ffff:198.18.0.0/64", false},
        // Not such an address: the unspecified and the loopback address, other IPv6, IPv4.
        {"::", "::", false},
        {"::1", "::1", false},
        {"::/0", "::/0", false},
        {"::/1", "::/1", false},
        {"8000::/1", "8000::/1", false},
        {"::fffe:198.18.0.53", "::fffe:c612:35", false},
        {"1::ffff:198.18.0.53", "1::ffff:c612:35", false},
        {"2001:db8::53", "2001:db8::53", false},
        {"198.18.0.53", "198.18.0.53", false},
        {"::ffff:198.18.0.53%eth0", nullptr, false},
        {"::ffff:198.18.0.0/129", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto n = ParseMemberNetwork(c.in);
        EXPECT_EQ(CarriesV4Text(c.in), c.carries);
        if (!c.text) {
            EXPECT_FALSE(n);
            continue;
        }
        ASSERT_TRUE(n);
        EXPECT_EQ(n->Text(), c.text);
        EXPECT_EQ(n->address.family, c.carries || std::string_view(c.in).find(':') == std::string_view::npos
                                         ? AF_INET
                                         : AF_INET6);
        // A member of one family: an IPv4 one takes it as IPv4, an IPv6 one refuses it.
        EXPECT_EQ(ParseMemberNetwork(c.in, AF_INET).has_value(), n->address.family == AF_INET);
        EXPECT_EQ(ParseMemberNetwork(c.in, AF_INET6).has_value(), n->address.family == AF_INET6);
        if (!n->prefix) {
            auto a = ParseMemberAddress(c.in);
            ASSERT_TRUE(a);
            EXPECT_EQ(*a, n->address);
            EXPECT_EQ(ParseMemberAddress(c.in, AF_INET6).has_value(), a->family == AF_INET6);
        } else {
            EXPECT_FALSE(ParseMemberAddress(c.in));
        }
    }
    // The plain parse keeps what was written; the hostile texts stay refused.
    EXPECT_EQ(ParseAddress("::ffff:198.18.0.53")->family, AF_INET6);
    EXPECT_EQ(ParseAddress("::ffff:198.18.0.53")->AsV4().Text(), "198.18.0.53");
    EXPECT_EQ(ParseAddress("2001:db8::1")->AsV4().Text(), "2001:db8::1");
    for (const auto& bad : kHostile) {
        SCOPED_TRACE(testing::PrintToString(bad));
        EXPECT_FALSE(ParseMemberNetwork(bad));
        EXPECT_FALSE(ParseMemberAddress(bad));
        EXPECT_FALSE(CarriesV4Text(bad));
    }
}

TEST(ValuesTest, ANameIsNoAddress) {
    // What a resolver or wg-quick reads as an address is no name: the last label all digits, an IPv4
    // address in any form inet_aton takes, an IPv6 address.
    for (const std::string& address :
         {"198.18.0.99"s, "198.18.0.99."s, "127.1"s, "0x7f000001"s, "0x7f.0x1"s, "017700000001"s, "1"s,
          "corp.123"s, "corp.example.0"s, "a-b.42."s, "2001:db8::1"s, "::ffff:198.18.0.99"s}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(DnsName(address));
        EXPECT_TRUE(AddressLikeName(address));
    }
    // Digits elsewhere, and letters in the last label, make names.
    for (const std::string& name : {"corp.example"s, "198.18.0.example"s, "123.corp"s, "1a"s, "corp.x1"s,
                                    "10-0-0-1.corp"s, "corp.example."s, "xn--80ak6aa92e.com"s}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DnsName(name), name);
        EXPECT_FALSE(AddressLikeName(name));
    }
    // Not names for another reason.
    for (const std::string& bad : {""s, "."s, "corp example"s, "corp..example"s})
        EXPECT_FALSE(AddressLikeName(bad)) << testing::PrintToString(bad);
}

TEST(ValuesTest, AClientAddressMustBeUsable) {
    const std::vector<IpAddress> broadcasts = {*ParseAddress("198.51.100.255"),
                                               *ParseAddress("10.9.255.255")};
    struct Case {
        const char* address;
        Unusable why;
    };
    const Case cases[] = {
        {"0.0.0.0", Unusable::Unspecified},
        {"127.0.0.1", Unusable::Loopback},
        {"127.255.0.9", Unusable::Loopback},
        {"224.0.0.1", Unusable::Multicast},
        {"239.255.255.255", Unusable::Multicast},
        {"255.255.255.255", Unusable::Broadcast},
        {"198.51.100.255", Unusable::Broadcast},  // a subnet broadcast of the host
        {"10.9.255.255", Unusable::Broadcast},
        {"169.254.0.1", Unusable::LinkLocal},
        {"169.254.255.254", Unusable::LinkLocal},
        {"::", Unusable::Unspecified},
        {"::1", Unusable::Loopback},
        {"ff02::1", Unusable::Multicast},
        {"ff0e::1", Unusable::Multicast},
        {"fe80::1", Unusable::LinkLocal},
        {"febf:ffff::1", Unusable::LinkLocal},
        {"::ffff:203.0.113.10", Unusable::CarriesV4},
        {"::203.0.113.10", Unusable::V4Compatible},
        // Usable ones.
        {"203.0.113.10", Unusable::None},
        {"10.0.0.1", Unusable::None},
        {"0.0.0.1", Unusable::None},
        {"128.0.0.1", Unusable::None},
        {"169.253.255.255", Unusable::None},
        {"198.51.100.254", Unusable::None},
        {"223.255.255.255", Unusable::None},
        {"2001:db8::10", Unusable::None},
        {"fec0::1", Unusable::None},
        {"fd00::1", Unusable::None},
        {"::2", Unusable::V4Compatible},  // ::0.0.0.2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto a = ParseAddress(c.address);
        ASSERT_TRUE(a);
        EXPECT_EQ(ClientAddressUnusable(*a, broadcasts), c.why);
        EXPECT_EQ(UnusableText(c.why).empty(), c.why == Unusable::None);
    }
    // Without the host's broadcasts only the limited broadcast is one.
    EXPECT_EQ(ClientAddressUnusable(*ParseAddress("198.51.100.255")), Unusable::None);
    EXPECT_EQ(ClientAddressUnusable(IpAddress{}), Unusable::Unspecified);
    // The host's own: every one an IPv4 address (a loopback has no broadcast).
    for (const auto& b : LocalBroadcasts()) EXPECT_EQ(b.family, AF_INET);
}

TEST(ValuesTest, AClientAddressIsTheAddressAlone) {
    // Whatever prefix it comes with: a "/0" would make a default route on the tunnel ahead of the host's
    // own, a "/1" a half of the space, a "/24" or "/64" a network the split lists may not grant.
    struct Case {
        const char* in;
        int family;
        const char* address;  // null: refused
    };
    const Case cases[] = {
        {"203.0.113.10", AF_INET, "203.0.113.10"},
        {"203.0.113.10/0", AF_INET, "203.0.113.10"},
        {"203.0.113.10/1", AF_INET, "203.0.113.10"},
        {"203.0.113.10/24", AF_INET, "203.0.113.10"},
        {"203.0.113.10/32", AF_INET, "203.0.113.10"},
        // The mapped form is its IPv4 address, whatever its prefix ("/96" is no "/0").
        {"::ffff:203.0.113.10", AF_INET, "203.0.113.10"},
        {"::ffff:203.0.113.10/96", AF_INET, "203.0.113.10"},
        {"::ffff:203.0.113.10/64", AF_INET, "203.0.113.10"},
        {"::ffff:203.0.113.10/128", AF_INET, "203.0.113.10"},
        {"2001:db8:1::10/0", AF_INET6, "2001:db8:1::10"},
        {"2001:db8:1::10/1", AF_INET6, "2001:db8:1::10"},
        {"2001:DB8:1::10/64", AF_INET6, "2001:db8:1::10"},
        {"::ffff:203.0.113.10/96", AF_INET6, "::ffff:203.0.113.10"},  // for the usable check to refuse
        {"203.0.113.10/33", AF_INET, nullptr},
        {"2001:db8:1::10", AF_INET, nullptr},
        {"203.0.113.10", AF_INET6, nullptr},
        {"::198.18.0.10", AF_INET, nullptr},  // IPv4-compatible: IPv6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto a = ParseClientAddress(c.in, c.family);
        ASSERT_EQ(a.has_value(), c.address != nullptr);
        if (a) {
            EXPECT_EQ(a->Text(), c.address);
        }
    }
}

TEST(ValuesTest, RoutesGoInOnceAfterFormatting) {
    // Lists of one route in two spellings: each destination goes to the kernel once.
    struct Case {
        std::vector<const char*> routes;
        int family;
        std::vector<std::string> destinations;
        std::vector<std::size_t> entryOf;
    };
    const Case cases[] = {
        {{"0.0.0.0/0", "0.0.0.0/1"}, AF_INET, {"0.0.0.0/1", "128.0.0.0/1"}, {0, 0}},
        {{"128.0.0.0/1", "0.0.0.0/0"}, AF_INET, {"128.0.0.0/1", "0.0.0.0/1"}, {0, 1}},
        {{"::/0", "::/1"}, AF_INET6, {"::/1", "8000::/1"}, {0, 0}},
        {{"8000::/1", "::/0"}, AF_INET6, {"8000::/1", "::/1"}, {0, 1}},
        {{"203.0.113.0/24", "::ffff:203.0.113.0/120"}, AF_INET, {"203.0.113.0/24"}, {0}},
        {{"0.0.0.0/0", "::ffff:0:0/96"}, AF_INET, {"0.0.0.0/1", "128.0.0.0/1"}, {0, 0}},
        {{"203.0.113.0/24", "203.0.113.0/024"}, AF_INET, {"203.0.113.0/24"}, {0}},
        // The network a route names: host bits cleared, so ip takes it (WireGuard does the same).
        {{"203.0.113.5/24", "203.0.113.0/24"}, AF_INET, {"203.0.113.0/24"}, {0}},
        {{"10.0.0.0/0"}, AF_INET, {"0.0.0.0/1", "128.0.0.0/1"}, {0, 0}},
        {{"203.0.113.5", "203.0.113.5/32"}, AF_INET, {"203.0.113.5"}, {0}},
        {{"2001:DB8:2::1/48", "2001:db8:2::/48", "2001:db8:3::/48"},
         AF_INET6,
         {"2001:db8:2::/48", "2001:db8:3::/48"},
         {0, 2}},
        // Different prefixes are different routes.
        {{"203.0.113.0/24", "203.0.113.0/25"}, AF_INET, {"203.0.113.0/24", "203.0.113.0/25"}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.routes));
        std::vector<IpNetwork> networks;
        for (const char* r : c.routes) {
            auto n = ParseRoute(r, c.family);
            ASSERT_TRUE(n);
            networks.push_back(*n);
        }
        std::vector<std::size_t> of;
        EXPECT_EQ(RouteDestinations(networks, &of), c.destinations);
        EXPECT_EQ(of, c.entryOf);
    }
}

// The tunnel's name servers: up to the first empty entry, of the families the tunnel carries, each once
// (a mapped one as its IPv4 server).
TEST(ValuesTest, TunnelNameServersAreThoseTheTunnelCarries) {
    const std::vector<std::string> entries = {
        "198.18.0.53", "2001:db8:5::53", "::ffff:198.18.0.53", "x", "2001:DB8:5::53", "", "198.18.0.57"};
    using V = std::vector<std::string>;
    EXPECT_EQ(TunnelNameServers(entries, {}), (V{"198.18.0.53", "2001:db8:5::53"}));
    EXPECT_EQ(TunnelNameServers(entries, {.v4 = true, .v6 = false}), V{"198.18.0.53"});
    EXPECT_EQ(TunnelNameServers(entries, {.v4 = false, .v6 = true}), V{"2001:db8:5::53"});
    EXPECT_EQ(TunnelNameServers({"", "198.18.0.53"}, {}), V{});

    // And none that a tunnel cannot take a query to: the appliance and its proxy, the host's own
    // addresses and broadcasts, loopback, unspecified, multicast, link-local; in any spelling, each
    // named once among those left out.
    const OutsideTunnel outside{.ends = {"198.51.100.2", "::ffff:192.0.2.80", "2001:db8:ff::2", "x"},
                                .local = {*ParseAddress("198.51.100.1"), *ParseAddress("2001:db8:ff::1")},
                                .broadcasts = {*ParseAddress("198.51.100.255")}};
    const V uncarried = {"198.51.100.2",    "192.0.2.80",
                         "2001:db8:ff::2",  "198.51.100.1",
                         "2001:db8:ff::1",  "198.51.100.255",
                         "255.255.255.255", "127.0.0.1",
                         "127.8.0.1",       "::1",
                         "0.0.0.0",         "::",
                         "224.0.0.251",     "ff02::fb",
                         "169.254.169.254", "fe80::53"};
    V others = {"198.18.0.53", "::ffff:198.51.100.2", "2001:DB8:FF::2", "::ffff:127.0.0.1", "::198.18.0.54"};
    others.insert(others.end(), uncarried.begin(), uncarried.end());
    const auto chosen = ChooseTunnelNameServers(others, {}, outside);
    EXPECT_EQ(chosen.servers, (V{"198.18.0.53", "::198.18.0.54"}));  // IPv4-compatible: an IPv6 server
    V left = {"198.51.100.2", "2001:db8:ff::2", "127.0.0.1"};
    for (const auto& u : uncarried)
        if (std::find(left.begin(), left.end(), u) == left.end()) left.push_back(u);
    EXPECT_EQ(chosen.left, left);
    EXPECT_EQ(TunnelNameServers(others, {}, outside), chosen.servers);
}

// One set of destinations for several lists: a destination of one list is not added again by another,
// whatever its spelling.
TEST(ValuesTest, RouteSetSpansTheLists) {
    RouteSet routed;
    auto parse = [](std::initializer_list<const char*> texts) {
        std::vector<IpNetwork> out;
        for (const char* t : texts) out.push_back(*ParseNetwork(t));
        return out;
    };
    EXPECT_TRUE(routed.Insert(*ParseNetwork("2001:db8:5::53")));
    EXPECT_EQ(RouteDestinations(parse({"2001:DB8:5::53/128", "2001:db8:6::/48", "::/0"}), routed),
              (std::vector<std::string>{"2001:db8:6::/48", "::/1", "8000::/1"}));
    EXPECT_EQ(RouteDestinations(parse({"::/1", "2001:db8:6::1/48", "2001:db8:5::53/127"}), routed),
              std::vector<std::string>{"2001:db8:5::52/127"});
    EXPECT_FALSE(routed.Insert(*ParseNetwork("2001:db8:5::53/128")));
    EXPECT_EQ(NetworkKey("2001:db8:5::53"), ParseNetwork("2001:DB8:5::53/128")->Key());
}

TEST(ValuesTest, ALongListOfRefusedEntriesLogsAFewLinesAndACount) {
    testsupport::TempDir dir("kv-values-test");
    const std::string log = dir.Path() + "/service.log";
    ASSERT_TRUE(logger::InitLogger(log, true));
    // 63 name servers and 64 suffixes of 60,000 bytes, each with a control byte and a valid entry beside.
    const std::string big = "\x01" + std::string(60000, 'x');
    std::vector<std::string> servers(63, big), suffixes(64, big);
    servers.push_back("203.0.113.53");
    suffixes.push_back("corp.example");
    suffixes.insert(suffixes.begin(), "198.18.0.99");
    EXPECT_EQ(NameServers(servers), std::vector<std::string>{"203.0.113.53"});
    EXPECT_EQ(SearchSuffixes(suffixes), std::vector<std::string>{"corp.example"});
    logger::Close();
    const std::string text = testsupport::ReadFile(log);
    EXPECT_LT(text.size(), 32u * 1024) << "the log grew by " << text.size() << " bytes";
    auto count = [&](std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Skip invalid DNS server \"\\x01xxx"), SkippedEntries::kShownSkipped);
    EXPECT_EQ(count("Skip DNS suffix \"198.18.0.99\": an address, not a name"), 1u);
    EXPECT_EQ(count("Skip invalid DNS suffix \"\\x01xxx"), SkippedEntries::kShownSkipped - 1);
    EXPECT_EQ(count("Skip 60 more DNS servers"), 1u);
    EXPECT_EQ(count("Skip 62 more DNS suffixes"), 1u);
    EXPECT_EQ(count(" bytes in all]"), 2 * SkippedEntries::kShownSkipped - 1);
    // A short list writes each entry and no count.
    const std::string log2 = dir.Path() + "/short.log";
    ASSERT_TRUE(logger::InitLogger(log2, true));
    EXPECT_EQ(NameServers({"a", "b", "", "203.0.113.53"}), (std::vector<std::string>{"", "203.0.113.53"}));
    logger::Close();
    const std::string shortList = testsupport::ReadFile(log2);
    EXPECT_NE(shortList.find("Skip invalid DNS server \"b\""), std::string::npos) << shortList;
    EXPECT_EQ(shortList.find("more DNS servers"), std::string::npos) << shortList;
}

}  // namespace
}  // namespace netconf
