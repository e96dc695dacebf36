#include "service/pkg/netconf/values.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace netconf
