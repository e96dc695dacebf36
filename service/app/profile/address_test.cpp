/*
 * Exercises ParseIPPort through its public declaration with literals, names and refused texts.
 * Literals and refusals are tables run through one loop each, and the assertions print the server
 * text so that a failing row can be told apart. Errors are compared by their start, which leaves
 * the rest of a message free to vary. The name cases depend on the machine's resolver, which must
 * know localhost.
 */
#include <string>

#include <gtest/gtest.h>

#include "service/app/profile/profile.h"

namespace {

// A label longer than 63 characters is refused by the resolver itself, without any query on the
// network, so it stands for a server that does not resolve.
std::string unresolvable() {
    // The first label has 70 characters. There is no colon, so the whole text reaches the resolver
    // as a host.
    return std::string(70, 'a').append(".example");
}

TEST(ParseIPPort, Forms) {
    struct Case {
        std::string server;
        std::string ip;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1", std::nullopt},
        {"10.0.0.1:4433", "10.0.0.1", 4433},
        {"10.0.0.1:65535", "10.0.0.1", 65535},
        {"[10.0.0.1]:8443", "10.0.0.1", 8443},
        {"[2001:db8::1]:8443", "2001:db8::1", 8443},
        {"[2001:db8::1]", "2001:db8::1", std::nullopt},
        {"[2001:DB8:0:0::1]", "2001:db8::1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = profile::ParseIPPort(c.server);
        // ASSERT ends the test at the first row that fails, because the lines below read the
        // result's value.
        ASSERT_TRUE(r.has_value()) << c.server << ": " << r.error().message;
        EXPECT_EQ(r->ip, c.ip) << c.server;
        EXPECT_EQ(r->port, c.port) << c.server;
    }
}

TEST(ParseIPPort, NamesGoToTheResolver) {
    auto r = profile::ParseIPPort("localhost:444");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The resolver's order decides which loopback address comes first, so both are accepted.
    EXPECT_TRUE(r->ip == "127.0.0.1" || r->ip == "::1") << r->ip;
    EXPECT_EQ(r->port, 444);

    auto bad = profile::ParseIPPort(unresolvable());
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message.starts_with("lookup ")) << bad.error().message;
}

TEST(ParseIPPort, Refusals) {
    struct Case {
        std::string server;
        std::string error;  // the start of the failure text
    };
    const Case cases[] = {
        {"2001:db8::1", "invalid ipv6 address"},
        {"10.0.0.1:0", "invalid port number"},
        {"10.0.0.1:70000", "failed to parse port: parsing \"70000\": value out of range"},
        {"10.0.0.1:", "failed to parse port: parsing \"\": invalid syntax"},
        {"10.0.0.1:+80", "failed to parse port: parsing \"+80\": invalid syntax"},
        {"[2001:db8::1]:0", "invalid port number"},
        {"[2001:db8::1]:99999", "failed to parse port"},
        {"[2001:db8::1]:80:1",
         "splithostport failed: address [2001:db8::1]:80:1: too many colons in address"},
        {"[10.0.0.1:80", "splithostport failed: address [10.0.0.1:80: missing ']' in address"},
    };
    for (const auto& c : cases) {
        auto r = profile::ParseIPPort(c.server);
        // The printed r->ip is evaluated only when the parse unexpectedly succeeded.
        ASSERT_FALSE(r.has_value()) << c.server << " gave " << r->ip;
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.server << ": " << r.error().message;
    }
}

}  // namespace
