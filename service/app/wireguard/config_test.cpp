#include "service/app/wireguard/config.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wireguard {
namespace {

using namespace std::string_literals;

constexpr const char* kPriv = "YBmSO1nhNsM+vDzZTXFSGfHaXPqJjwpYiUuA6Kx3G1E=";
constexpr const char* kPub = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

tunnel::VpnParams base() {
    tunnel::VpnParams p;
    p.clientPrivateKey = kPriv;
    p.serverPublicKey = kPub;
    p.clientIPv4 = "203.0.113.10";
    p.clientIPv6 = "2001:db8:1::10";
    p.allowedIPsv4 = "203.0.113.0/24";
    p.allowedIPsv6 = "2001:db8:2::/64";
    p.dns = "203.0.113.53";
    p.domainSuffixes = "corp.example";
    p.serverPort = 51820;
    p.persistentKeepAlive = 25;
    return p;
}

std::string ini(const std::string& addr, const std::string& dns, const std::string& mtuLine,
                const std::string& allowed, const std::string& keepalive = "25",
                const std::string& endpoint = "198.51.100.2:51820") {
    return "[Interface]\nPrivateKey = " + std::string(kPriv) + "\nAddress = " + addr + "\nDNS = " + dns +
           "\n" + mtuLine + "Table = off\n\n[Peer]\nPublicKey = " + kPub + "\nAllowedIps = " + allowed +
           "\nEndpoint = " + endpoint + "\nPersistentKeepalive = " + keepalive + "\n";
}

struct Case {
    const char* name;
    std::function<void(tunnel::VpnParams&)> edit;
    std::optional<std::uint64_t> mtu;
    std::string host;
    std::string want;     // the whole file
    std::string routev6;  // what the statistics show
};

TEST(WireguardIni, Table) {
    const std::string both = "203.0.113.10,2001:db8:1::10";
    const Case cases[] = {
        {"NoMtu", nullptr, std::nullopt, "198.51.100.2",
         ini(both, "203.0.113.53,corp.example", "", "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32"),
         "2001:db8:2::/64"},
        {"Mtu1200DropsV6Routes", nullptr, 1200, "198.51.100.2",
         ini(both, "203.0.113.53,corp.example", "MTU = 1200\n", "203.0.113.0/24,203.0.113.53/32"), ""},
        {"Mtu1280KeepsV6Routes", nullptr, 1280, "198.51.100.2",
         ini(both, "203.0.113.53,corp.example", "MTU = 1280\n",
             "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32"),
         "2001:db8:2::/64"},
        {"OnlyIPv6Client", [](auto& p) { p.clientIPv4.clear(); }, std::nullopt, "198.51.100.2",
         ini("2001:db8:1::10", "203.0.113.53,corp.example", "",
             "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32"),
         "2001:db8:2::/64"},
        {"NoClientAddress", [](auto& p) { p.clientIPv4.clear(), p.clientIPv6.clear(); }, std::nullopt,
         "198.51.100.2",
         ini("", "203.0.113.53,corp.example", "", "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32"),
         "2001:db8:2::/64"},
        {"TwoV4OneV6NameServers",
         [](auto& p) {
             p.allowedIPsv6.clear();
             p.dns = "203.0.113.53,2001:db8::53,203.0.113.54,203.0.113.53";
             p.domainSuffixes.clear();
         },
         std::nullopt, "198.51.100.2",
         ini(both, "203.0.113.53,2001:db8::53,203.0.113.54", "",
             "203.0.113.0/24,203.0.113.53,203.0.113.54/32,2001:db8::53/128"),
         ""},
        // An IPv6 name server goes through the tunnel as an IPv4 one does, while the MTU allows IPv6.
        {"IPv6NameServersOnly", [](auto& p) { p.dns = "2001:db8::53,64:ff9b::c612:35,::ffff:0:c612:35"; },
         std::nullopt, "198.51.100.2",
         ini(both, "2001:db8::53,64:ff9b::c612:35,::ffff:0:c612:35,corp.example", "",
             "203.0.113.0/24,2001:db8:2::/64,2001:db8::53/128,64:ff9b::c612:35/128,::ffff:0:c612:35/128"),
         "2001:db8:2::/64"},
        // Below MTU 1280 an IPv6 name server has no route: it is left out of the DNS line too.
        {"IPv6NameServerMtu1200", [](auto& p) { p.dns = "203.0.113.53,2001:db8::53"; }, 1200, "198.51.100.2",
         ini(both, "203.0.113.53,corp.example", "MTU = 1200\n", "203.0.113.0/24,203.0.113.53/32"), ""},
        // A route of a list equal to a name server's host route goes into AllowedIps once.
        {"NameServerRoutesInTheLists",
         [](auto& p) {
             p.allowedIPsv4 = "203.0.113.53/32,203.0.113.0/24";
             p.allowedIPsv6 = "2001:db8:5::53/128";
             p.dns = "203.0.113.53,2001:DB8:5::53,203.0.113.54";
         },
         std::nullopt, "198.51.100.2",
         ini(both, "203.0.113.53,2001:db8:5::53,203.0.113.54,corp.example", "",
             "203.0.113.53/32,203.0.113.0/24,2001:db8:5::53/128,203.0.113.54/32"),
         "2001:db8:5::53/128"},
        {"NameServersWithoutRoutes",
         [](auto& p) { p.allowedIPsv4.clear(), p.allowedIPsv6.clear(), p.dns = "203.0.113.53"; },
         std::nullopt, "198.51.100.2", ini(both, "203.0.113.53,corp.example", "", "203.0.113.53/32"), ""},
        {"OnlySuffixes", [](auto& p) { p.dns.clear(); }, std::nullopt, "198.51.100.2",
         ini(both, "corp.example", "", "203.0.113.0/24,2001:db8:2::/64"), "2001:db8:2::/64"},
        {"TunnelAll", [](auto& p) { p.krTunnelAll = 1, p.dns.clear(); }, std::nullopt, "198.51.100.2",
         ini(both, "corp.example", "", "0.0.0.0/1,128.0.0.0/1,::/1,8000::/1"), "::/1,8000::/1"},
        {"TunnelAllOnlyV4", [](auto& p) { p.krTunnelAll = 1, p.dns.clear(), p.allowedIPsv6.clear(); },
         std::nullopt, "198.51.100.2", ini(both, "corp.example", "", "0.0.0.0/1,128.0.0.0/1"), ""},
        {"KeepaliveAbsent", [](auto& p) { p.persistentKeepAlive = 0; }, std::nullopt, "198.51.100.2",
         ini(both, "203.0.113.53,corp.example", "", "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32", "0"),
         "2001:db8:2::/64"},
        // Every value is written from its parse, not as the appliance wrote it.
        {"WrittenFromTheParse",
         [](auto& p) {
             p.clientIPv6 = "2001:DB8:1:0::10";
             p.allowedIPsv4 = "203.0.113.0/024";
             p.allowedIPsv6 = "2001:DB8:2::/64,2001:db8:2::/64";
             p.dns = "203.0.113.53,2001:DB8::53";
         },
         std::nullopt, "2001:DB8::2",
         ini(both, "203.0.113.53,2001:db8::53,corp.example", "",
             "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32,2001:db8::53/128", "25", "2001:db8::2:51820"),
         "2001:db8:2::/64"},
        // An IPv4-mapped text is that IPv4 address: its name server gets its /32, no IPv6 route comes of
        // it, and where IPv6 alone has a place it is dropped. An IPv4-compatible one is IPv6 as written.
        {"IPv4CarriedInIPv6",
         [](auto& p) {
             p.clientIPv4 = "::ffff:203.0.113.10";
             p.allowedIPsv4 = "::ffff:198.18.1.0/120";
             p.allowedIPsv6 = "2001:db8:2::/64,::ffff:198.18.2.0/120,::198.18.3.0/120";
             p.dns = "::ffff:198.18.0.53,2001:db8::53,::198.18.0.54";
         },
         std::nullopt, "198.51.100.2",
         ini(both, "198.18.0.53,2001:db8::53,::198.18.0.54,corp.example", "",
             "198.18.1.0/24,2001:db8:2::/64,::198.18.3.0/120,198.18.0.53/32,2001:db8::53/128,::198.18.0.54/"
             "128"),
         "2001:db8:2::/64,::198.18.3.0/120"},
        // A client address goes in alone (its host prefix), whatever prefix it came with.
        {"ClientAddressPrefixes",
         [](auto& p) { p.clientIPv4 = "203.0.113.10/1", p.clientIPv6 = "2001:db8:1::10/0"; }, std::nullopt,
         "198.51.100.2",
         ini(both, "203.0.113.53,corp.example", "", "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32"),
         "2001:db8:2::/64"},
        {"ClientAddressMappedPrefix", [](auto& p) { p.clientIPv4 = "::ffff:203.0.113.10/96"; }, std::nullopt,
         "198.51.100.2",
         ini(both, "203.0.113.53,corp.example", "", "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32"),
         "2001:db8:2::/64"},
        // One route in two spellings goes in once, and a route names its network.
        {"RouteSpellings",
         [](auto& p) {
             p.allowedIPsv4 = "0.0.0.0/0,::ffff:0:0/96,203.0.113.5/24";
             p.allowedIPsv6 = "8000::/1,::/0";
         },
         std::nullopt, "198.51.100.2",
         ini(both, "203.0.113.53,corp.example", "",
             "0.0.0.0/1,128.0.0.0/1,203.0.113.0/24,8000::/1,::/1,203.0.113.53/32"),
         "8000::/1,::/0"},
        // A suffix that reads as an address (wg-quick would make it a name server) is dropped; the
        // other suffixes stay.
        {"AddressLikeSuffixes",
         [](auto& p) { p.domainSuffixes = "198.18.0.99,corp.example,lab.123,0x7f000001,lab.example"; },
         std::nullopt, "198.51.100.2",
         ini(both, "203.0.113.53,corp.example,lab.example", "",
             "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32"),
         "2001:db8:2::/64"},
        // A split-tunnel route of the whole address space goes into AllowedIps as its two halves
        // (plain routes of the interface); the statistics keep the entry whole.
        {"SplitWholeAddressSpace", [](auto& p) { p.allowedIPsv4 = "0.0.0.0/0", p.allowedIPsv6 = "::/0"; },
         std::nullopt, "198.51.100.2",
         ini(both, "203.0.113.53,corp.example", "", "0.0.0.0/1,128.0.0.0/1,::/1,8000::/1,203.0.113.53/32"),
         "::/0"},
        {"IPv6Endpoint", nullptr, std::nullopt, "2001:db8::2",
         ini(both, "203.0.113.53,corp.example", "", "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32", "25",
             "2001:db8::2:51820"),
         "2001:db8:2::/64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = base();
        if (c.edit) c.edit(p);
        auto w = NewWireguard(p, c.host, c.mtu);
        ASSERT_TRUE(w) << w.error().message;
        EXPECT_EQ(BuildIni(*w), c.want);
        EXPECT_EQ(w->routev6, c.routev6);
    }
}

// wg-quick reads a line in a time that grows with the square of its length: an AllowedIps value longer
// than kMaxFileAllowedIps stays out of the file (the bring-up gives it to the device); every other line
// stays as it was, "Table = off" included.
TEST(WireguardIni, AllowedIpsLongerThanTheBoundStayOutOfTheFile) {
    bool seenIn = false, seenOut = false;
    std::string routes = "203.0.113.0/24";
    for (int i = 0; i < 80; ++i) {
        routes += fmt::format(",198.18.{}.0/24", i);
        auto p = base();
        p.allowedIPsv4 = routes;
        auto w = NewWireguard(p, "198.51.100.2", std::nullopt);
        ASSERT_TRUE(w);
        const bool in = w->allowedIPs.size() <= kMaxFileAllowedIps;
        EXPECT_EQ(AllowedIpsInFile(*w), in);
        std::string want = ini("203.0.113.10,2001:db8:1::10", "203.0.113.53,corp.example", "", w->allowedIPs);
        if (!in) want.erase(want.find("AllowedIps = "), w->allowedIPs.size() + 14);
        EXPECT_EQ(BuildIni(*w), want);
        EXPECT_EQ(PeerAllowedIps(*w),
                  fmt::format("[Peer]\nPublicKey = {}\nAllowedIPs = {}\n", kPub, w->allowedIPs));
        (in ? seenIn : seenOut) = true;
    }
    EXPECT_TRUE(seenIn && seenOut);
}

// The destinations of the interface's routes: AllowedIps per family, each a network, the name servers'
// host routes first (a server that a route list holds is routed by that route).
TEST(WireguardIni, RouteDestinationsPerFamily) {
    auto p = base();
    p.allowedIPsv4 = "0.0.0.0/0,203.0.113.53/32";
    p.dns = "203.0.113.53,203.0.113.54,2001:db8::53";
    auto w = NewWireguard(p, "198.51.100.2", std::nullopt);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->allowedIPs,
              "0.0.0.0/1,128.0.0.0/1,203.0.113.53/32,2001:db8:2::/64,203.0.113.54/32,2001:db8::53/128");
    EXPECT_EQ(w->destinations4,
              (std::vector<std::string>{"203.0.113.54/32", "0.0.0.0/1", "128.0.0.0/1", "203.0.113.53/32"}));
    EXPECT_EQ(w->destinations6, (std::vector<std::string>{"2001:db8::53/128", "2001:db8:2::/64"}));
}

TEST(WireguardIni, StatisticsTextsLeaveOutTheNameServers) {
    auto p = base();
    p.dns = "203.0.113.53,203.0.113.53,2001:db8::53";
    auto w = NewWireguard(p, "198.51.100.2", std::nullopt);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->routev4, "203.0.113.0/24");
    EXPECT_EQ(w->dns, "203.0.113.53,2001:db8::53");
    EXPECT_EQ(w->dnsSuffix, "corp.example");
    EXPECT_EQ(w->clientAddress, "203.0.113.10,2001:db8:1::10");
}

// A name server the tunnel cannot reach (the appliance, its proxy, loopback, unspecified) is in neither
// the DNS line nor AllowedIps, where the appliance's /32 would clash with its host route; the rest stay.
TEST(WireguardIni, NameServersTheTunnelCannotReachAreLeftOut) {
    auto p = base();
    p.dns = "198.51.100.2,203.0.113.53,::ffff:192.0.2.80,127.0.0.1,0.0.0.0,::1,::,2001:db8::53";
    auto w = NewWireguard(p, "198.51.100.2", std::nullopt, {"192.0.2.80"});
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->dns, "203.0.113.53,2001:db8::53");
    EXPECT_EQ(w->allowedIPs, "203.0.113.0/24,2001:db8:2::/64,203.0.113.53/32,2001:db8::53/128");
}

TEST(WireguardIni, RefusesValuesOutsideTheirKind) {
    struct Refusal {
        const char* name;
        std::function<void(tunnel::VpnParams&)> edit;
        std::string host = "198.51.100.2";
        std::optional<std::uint64_t> mtu = std::nullopt;
    };
    const Refusal cases[] = {
        {"PrivateKeyLineBreak", [](auto& p) { p.clientPrivateKey += "\nPostUp = touch /x"; }},
        {"PrivateKeyInnerNewline", [](auto& p) { p.clientPrivateKey.insert(20, "\n"); }},
        {"PrivateKeyShort", [](auto& p) { p.clientPrivateKey = "YWJj"; }},
        {"PrivateKeyNotBase64", [](auto& p) { p.clientPrivateKey[3] = '#'; }},
        {"PublicKey33Bytes",
         [](auto& p) { p.serverPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }},
        {"PublicKeyEmpty", [](auto& p) { p.serverPublicKey.clear(); }},
        {"AddressHash", [](auto& p) { p.clientIPv4 = "203.0.113.10#x"; }},
        {"AddressNewline", [](auto& p) { p.clientIPv6 = "2001:db8:1::10\nPostUp=id"; }},
        {"AddressWrongFamily", [](auto& p) { p.clientIPv4 = "2001:db8:1::10"; }},
        {"RouteNotCidr", [](auto& p) { p.allowedIPsv4 = "203.0.113.0/24,10.0.0.0/33"; }},
        {"RouteCommand", [](auto& p) { p.allowedIPsv4 = "203.0.113.0/24 $(id)"; }},
        {"RouteV6Hash", [](auto& p) { p.allowedIPsv6 = "2001:db8::/64#"; }},
        {"DnsNotAddress", [](auto& p) { p.dns = "203.0.113.53,resolver; reboot"; }},
        {"DnsWithPrefix", [](auto& p) { p.dns = "203.0.113.53/32"; }},
        {"SuffixBlank", [](auto& p) { p.domainSuffixes = "corp example"; }},
        {"SuffixNewline", [](auto& p) { p.domainSuffixes = "corp.example\n[Interface]"; }},
        {"PortZero", [](auto& p) { p.serverPort = 0; }},
        {"PortTooLarge", [](auto& p) { p.serverPort = 65536; }},
        {"KeepaliveNegative", [](auto& p) { p.persistentKeepAlive = -1; }},
        {"KeepaliveTooLarge", [](auto& p) { p.persistentKeepAlive = 65536; }},
        {"HostName", nullptr, "vpn.example"},
        {"HostEmpty", nullptr, ""},
        {"MtuTooLarge", nullptr, "198.51.100.2", 70000},
        {"MtuZero", nullptr, "198.51.100.2", 0},
        // What a C string would cut at its NUL: the text after it would be a line of wg-quick's file.
        {"DnsNulPreUp", [](auto& p) { p.dns = "203.0.113.53\0\nPreUp = touch pwned"s; }},
        {"ClientIPv4NulPostUp", [](auto& p) { p.clientIPv4 = "203.0.113.10\0\nPostUp=touch pwned"s; }},
        {"ClientIPv6Nul", [](auto& p) { p.clientIPv6 = "2001:db8:1::10\0\nPostUp=id"s; }},
        {"RouteNul", [](auto& p) { p.allowedIPsv4 = "203.0.113.0/24,,203.0.113.58\0\n-I FORWARD"s; }},
        {"RouteV6Nul", [](auto& p) { p.allowedIPsv6 = "2001:db8::/64\0\nPostUp=id"s; }},
        {"SuffixNul", [](auto& p) { p.domainSuffixes = "corp.example\0\nPostUp=id"s; }},
        {"PrivateKeyNul", [](auto& p) { p.clientPrivateKey += "\0\nPostUp=id"s; }},
        {"HostNul", nullptr, "198.51.100.2\0\nPostUp=id"s},
        {"AddressZone", [](auto& p) { p.clientIPv6 = "fe80::10%eth0"; }},
        // Client addresses the host cannot use.
        {"ClientIPv4Unspecified", [](auto& p) { p.clientIPv4 = "0.0.0.0"; }},
        {"ClientIPv4Loopback", [](auto& p) { p.clientIPv4 = "127.0.0.1"; }},
        {"ClientIPv4Multicast", [](auto& p) { p.clientIPv4 = "224.0.0.1"; }},
        {"ClientIPv4Broadcast", [](auto& p) { p.clientIPv4 = "255.255.255.255/32"; }},
        {"ClientIPv4LinkLocal", [](auto& p) { p.clientIPv4 = "169.254.0.10"; }},
        {"ClientIPv4MappedLoopback", [](auto& p) { p.clientIPv4 = "::ffff:127.0.0.1"; }},
        {"ClientIPv6Unspecified", [](auto& p) { p.clientIPv6 = "::"; }},
        {"ClientIPv6Loopback", [](auto& p) { p.clientIPv6 = "::1"; }},
        {"ClientIPv6Multicast", [](auto& p) { p.clientIPv6 = "ff02::1"; }},
        {"ClientIPv6LinkLocal", [](auto& p) { p.clientIPv6 = "fe80::10/64"; }},
        {"ClientIPv6Mapped", [](auto& p) { p.clientIPv6 = "::ffff:203.0.113.10"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = base();
        if (c.edit) c.edit(p);
        auto w = NewWireguard(p, c.host, c.mtu);
        EXPECT_FALSE(w);
        if (!w) {
            EXPECT_EQ(w.error().message.find(kPriv), std::string::npos);
        }
    }
}

TEST(WireguardIni, Ipv4NameServers) {
    EXPECT_EQ(findIpv4DNSServers("203.0.113.1,2001:db8::1,203.0.113.2"), "203.0.113.1,203.0.113.2");
    EXPECT_EQ(findIpv4DNSServers("2001:db8::1"), "");
    EXPECT_EQ(findIpv4DNSServers("::198.18.0.54,198.18.0.53"), "198.18.0.53");  // compatible: IPv6
    EXPECT_EQ(findIpv4DNSServers(""), "");
}

}  // namespace
}  // namespace wireguard
