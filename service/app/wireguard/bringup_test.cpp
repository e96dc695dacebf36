/*
 * Checks the commands that SetUpPeerRoutes issues, by running it against a recording runner and
 * comparing the command lines and their standard input. The configurations come from NewWireguard,
 * so its ordering and splitting of routes is covered as well. One test follows successful set-ups
 * with a short and a long list of allowed IPs; the other makes a step fail or raises the interrupt
 * beforehand and checks that nothing further runs.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/app/wireguard/wireguard.h"
#include "service/pkg/netconf/recording_runner.h"

namespace wireguard {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The keys must be Base64 of 32 bytes and the port valid, or NewWireguard refuses the whole set.
// Only the lists vary between the tests.
tunnel::VpnParams params(std::string v4, std::string v6, std::string dns) {
    tunnel::VpnParams p;
    p.clientPrivateKey = "YBbOU5uoWvS+hFyGILOVJeLxJUpDbrqMaHgI1Th1S3A=";
    p.serverPublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
    p.clientIPv4 = "203.0.113.10";
    p.allowedIPsv4 = std::move(v4);
    p.allowedIPsv6 = std::move(v6);
    p.dns = std::move(dns);
    p.serverPort = 51820;
    return p;
}

// The interface's routes are the AllowedIps destinations, one batch per family, the name servers' host
// routes first; wg-quick adds none. A list too long for the file reaches the device through
// `wg addconf` first.
TEST(WireguardPeerRoutes, OneBatchPerFamilyAndTheLongListThroughAddconf) {
    {
        auto w =
            NewWireguard(params("203.0.113.0/24,0.0.0.0/0", "2001:db8:2::/64", "203.0.113.53,2001:db8::53"),
                         "198.51.100.2", std::nullopt);
        ASSERT_TRUE(w);
        ASSERT_TRUE(AllowedIpsInFile(*w));
        netconf::RecordingRunner runner;
        netconf::Interrupt interrupt;
        ASSERT_TRUE(SetUpPeerRoutes(runner, *w, Options{}, interrupt));
        EXPECT_THAT(runner.Transcript(),
                    ElementsAre("ip -4 -batch -", "< route add 203.0.113.53/32 dev vltr_wgtunnel",
                                "< route add 203.0.113.0/24 dev vltr_wgtunnel",
                                "< route add 0.0.0.0/1 dev vltr_wgtunnel",
                                "< route add 128.0.0.0/1 dev vltr_wgtunnel", "ip -6 -batch -",
                                "< route add 2001:db8::53/128 dev vltr_wgtunnel",
                                "< route add 2001:db8:2::/64 dev vltr_wgtunnel"));
    }
    std::string v4;
    for (int i = 0; i < 100; ++i) v4 += (i ? "," : "") + fmt::format("198.18.{}.0/24", i);
    auto w = NewWireguard(params(v4, "", "203.0.113.53"), "198.51.100.2", std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_FALSE(AllowedIpsInFile(*w));
    netconf::RecordingRunner runner;
    netconf::Interrupt interrupt;
    ASSERT_TRUE(SetUpPeerRoutes(runner, *w, Options{}, interrupt));
    const auto calls = runner.Calls();
    // One addconf and one IPv4 batch: with no IPv6 destinations, no `ip -6` is run.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].line(), "/usr/local/koravel/wg addconf vltr_wgtunnel /dev/stdin");
    EXPECT_EQ(calls[0].input,
              "[Peer]\nPublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\nAllowedIPs = " + v4 +
                  ",203.0.113.53/32\n");
    EXPECT_EQ(calls[1].line(), "ip -4 -batch -");
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += fmt::format("route add 198.18.{}.0/24 dev vltr_wgtunnel\n", i);
    // The name server comes first among the routes, though it stands last in the allowed IPs
    // above.
    EXPECT_EQ(calls[1].input, "route add 203.0.113.53/32 dev vltr_wgtunnel\n" + lines);
}

// The first failure ends the set-up with ip's message, and a raised stop runs nothing.
TEST(WireguardPeerRoutes, AFailureOrAStopEndsIt) {
    auto w = NewWireguard(params("203.0.113.0/24,198.18.0.0/16", "2001:db8:2::/64", ""), "198.51.100.2",
                          std::nullopt);
    ASSERT_TRUE(w);
    {
        netconf::RecordingRunner runner;
        runner.On("ip -4 -batch -",
                  {.exitStatus = 1, .err = "RTNETLINK answers: File exists\nCommand failed -:2\n"});
        netconf::Interrupt interrupt;
        auto r = SetUpPeerRoutes(runner, *w, Options{}, interrupt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "RTNETLINK answers: File exists");
        EXPECT_THAT(runner.Lines(), ElementsAreArray({"ip -4 -batch -"}));
    }
    {
        netconf::RecordingRunner runner;
        runner.On("/usr/local/koravel/wg addconf", {.exitStatus = 1, .err = "Unable to modify interface\n"});
        auto big = *w;
        // Appending the full limit to a list that is not empty always exceeds it. The zeros are no
        // valid networks, but SetUpPeerRoutes passes the text on without parsing it.
        big.allowedIPs.append(kMaxFileAllowedIps, '0');  // too long for the file: addconf runs first
        netconf::Interrupt interrupt;
        EXPECT_FALSE(SetUpPeerRoutes(runner, big, Options{}, interrupt));
        EXPECT_THAT(runner.Lines(),
                    ElementsAreArray({"/usr/local/koravel/wg addconf vltr_wgtunnel /dev/stdin"}));
    }
    netconf::RecordingRunner runner;
    netconf::Interrupt interrupt;
    // Raised before the call. This list fits the file, so the IPv4 batch would be the first
    // command, and it must not start.
    interrupt.Raise();
    auto r = SetUpPeerRoutes(runner, *w, Options{}, interrupt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, netconf::kInterrupted);
    EXPECT_TRUE(runner.Lines().empty());
}

}  // namespace
}  // namespace wireguard
