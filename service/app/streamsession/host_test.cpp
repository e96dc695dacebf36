/*
 * Checks the host text helpers on fixed strings, without a socket. Splitting runs from a table
 * that holds good and malformed texts, joining is also fed back through SplitHost, and address
 * literals are tried as an accepted and a refused list.
 */
#include "service/app/streamsession/host.h"

#include <gtest/gtest.h>

namespace streamsession {
namespace {

TEST(HostText, SplitHost) {
    struct Case {
        std::string text;
        std::string host;   // when it splits
        std::string error;  // when it does not
    } cases[] = {
        {"appliance.example:443", "appliance.example", ""},
        {"10.0.0.1:4433", "10.0.0.1", ""},
        {"[2001:db8::1]:443", "2001:db8::1", ""},
        {":443", "", ""},
        {"appliance.example", "", "address appliance.example: missing port in address"},
        {"[2001:db8::1]", "", "address [2001:db8::1]: missing port in address"},
        {"[2001:db8::1]x443", "", "address [2001:db8::1]x443: missing port in address"},
        {"[2001:db8::1:443", "", "address [2001:db8::1:443: missing ']' in address"},
        {"2001:db8::1:443", "", "address 2001:db8::1:443: too many colons in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto h = SplitHost(c.text);
        // An empty error text marks a case that must split. So ":443", with both expectations
        // empty, passes only if SplitHost succeeds and gives an empty host.
        if (c.error.empty()) {
            // ASSERT leaves the test here, before the next line would read a value from a failed
            // result.
            ASSERT_TRUE(h) << h.error().message;
            EXPECT_EQ(*h, c.host);
        } else {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().message, c.error);
        }
    }
}

TEST(HostText, JoinHostPortBracketsOnlyV6) {
    EXPECT_EQ(JoinHostPort("10.0.0.1", "443"), "10.0.0.1:443");
    EXPECT_EQ(JoinHostPort("appliance.example", "8443"), "appliance.example:8443");
    EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
    // What it joins, SplitHost takes apart again.
    EXPECT_EQ(SplitHost(JoinHostPort("2001:db8::1", "443")).value_or(""), "2001:db8::1");
}

TEST(HostText, IsIpLiteral) {
    for (const char* ip : {"10.0.0.1", "127.0.0.1", "::1", "2001:db8::1", "::ffff:10.0.0.1"})
        EXPECT_TRUE(IsIpLiteral(ip)) << ip;
    // Near misses: "[::1]" still has the brackets that SplitHost strips, "10.0.0" is one part
    // short, and 256 is past the largest octet, 255.
    for (const char* text :
         {"", "appliance.example", "10.0.0.1:443", "[::1]", "10.0.0", "10.0.0.256", " 10.0.0.1"})
        EXPECT_FALSE(IsIpLiteral(text)) << text;
    // Checked whole: what follows a NUL is not cut off.
    EXPECT_FALSE(IsIpLiteral(std::string_view("10.0.0.1\0\nx", 11)));
}

}  // namespace
}  // namespace streamsession
