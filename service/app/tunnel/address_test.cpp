/*
 * Runs texts through parseIPPort and compares address and port of the accepted ones, and the start
 * of the message for the refused ones. The table covers literals, ports, brackets, embedded NULs
 * and names that look like numbers. Looking up "host.invalid" and "localhost" goes to the system
 * resolver, so those results depend on the machine's set-up.
 */
#include "service/app/tunnel/address.h"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tunnel {
namespace {

std::array<std::uint8_t, 16> ip(const char* text) {
    std::array<std::uint8_t, 16> out{};
    in_addr a4{};
    if (inet_pton(AF_INET, text, &a4) == 1) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &a4, 4);
    } else {
        inet_pton(AF_INET6, text, out.data());
    }
    return out;
}

TEST(ParseIPPort, Table) {
    struct Case {
        std::string in;
        const char* ip;  // null: an error starting with `error`
        std::optional<std::uint16_t> port;
        const char* error;
    };
    // The message shows the path taken: "ip address" comes from a text with a port, "ipv4 address"
    // from one without.
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3", std::nullopt, nullptr},
        {"10.1.2.3:4433", "10.1.2.3", 4433, nullptr},
        {"10.1.2.3:0", nullptr, std::nullopt, "invalid port number"},
        {"10.1.2.3:65536", nullptr, std::nullopt, "failed to parse port: "},
        {"10.1.2.3:x", nullptr, std::nullopt, "failed to parse port: "},
        {"[2001:db8::1]:443", "2001:db8::1", 443, nullptr},
        {"[2001:db8::1]", "2001:db8::1", std::nullopt, nullptr},
        {"2001:db8::1", nullptr, std::nullopt, "invalid ipv6 address"},
        {"[2001:db8::1]:0", nullptr, std::nullopt, "invalid port number"},
        {"host.invalid", nullptr, std::nullopt, "lookup host.invalid"},
        {"", nullptr, std::nullopt, "failed to parse ipv4 address"},
        {":443", nullptr, std::nullopt, "failed to parse ip address"},
        // Checked whole: neither the literal nor the name to look up is cut at a NUL.
        {std::string("10.1.2.3\0.x", 11), nullptr, std::nullopt, "failed to parse ipv4 address"},
        {std::string("10.1.2.3\0:443", 13), nullptr, std::nullopt, "failed to parse ip address"},
        {std::string("[2001:db8::1\0]:443", 18), nullptr, std::nullopt, "failed to parse ipv6 address"},
        {"localhost\n.x", nullptr, std::nullopt, "failed to parse ipv4 address"},
        // A host name that reads as an address is none: the resolver would make "127.1" 127.0.0.1. The
        // IP literals above take their own path.
        {"127.1", nullptr, std::nullopt, "failed to parse ipv4 address"},
        {"0x7f000001:443", nullptr, std::nullopt, "failed to parse ip address"},
        {"vpn.example.10:443", nullptr, std::nullopt, "failed to parse ip address"},
        {"[::ffff:10.1.2.3]:443", "10.1.2.3", 443, nullptr},
    };
    for (const auto& c : cases) {
        auto got = parseIPPort(c.in);
        SCOPED_TRACE(testing::PrintToString(c.in));
        if (c.ip) {
            // ASSERT ends the test here, as reading the address of a failed result would be
            // undefined.
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->ip, ip(c.ip));
            EXPECT_EQ(got->port, c.port);
        } else {
            ASSERT_FALSE(got);
            // Just the start is compared, because the rest may be the resolver's wording.
            EXPECT_THAT(got.error().message, ::testing::StartsWith(c.error));
        }
    }
}

TEST(ParseIPPort, HostNameGivesItsFirstAddress) {
    auto got = parseIPPort("localhost:8443");
    ASSERT_TRUE(got) << got.error().message;
    // Which family comes first for localhost depends on the machine, so either loopback address
    // passes.
    EXPECT_TRUE(got->ip == ip("127.0.0.1") || got->ip == ip("::1"));
    EXPECT_EQ(got->port, 8443);
}

}  // namespace
}  // namespace tunnel
