/*
 * Runs the Sslvpn transport against a real TLS server on loopback, with a socket pair in place of
 * the tunnel device and a runner that records the host commands. The peer plays back fixed bytes,
 * and the tests watch the far end of the pair, the statistics and the recorded commands. In each
 * test the peer and the Host are declared before the transport, so they outlive it.
 */
#include "service/app/sslvpn/sslvpn.h"
#include "common/kv/base64.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "service/app/sslvpn/test_peer.h"
#include "service/app/streamsession/session_state.h"
#include "service/app/streamsession/test_peer.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/info/info.h"
#include "service/pkg/netconf/recording_runner.h"

namespace sslvpn {
namespace {

using namespace std::chrono_literals;
using testpeer::TlsPeer;

// Takes ints so that values such as 0xff can be listed without a narrowing error; zero bytes are
// kept.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}
// Puts four bytes before the body: two zeros, then the body's length, high byte first, not
// counting these four. A 64-byte body gets 0, 0, 0, 64.
std::string frame(const std::string& body) {
    return bytes({0, 0, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xff)}) + body;
}
const std::string kNegotiation =
    frame(bytes({0xff, 0x03, 0xc0, 0x21, 0x01, 0x02, 0x00, 0x04})) +
    frame(bytes({0xff, 0x03, 0xc0, 0x21, 0x02, 0x01, 0x00, 0x04})) +
    frame(bytes({0xff, 0x03, 0x80, 0x21, 0x02, 0x01, 0x00, 0x0a, 0x03, 0x06, 203, 0, 113, 5}));

// Splitting keeps empty parts and drops repeats after their first place: "a,b,a,,c," splits into
// a, b, a, "", c, "" and leaves a, b, "", c. An empty input gives one empty part, not none.
TEST(Sslvpn, NewSliceFromStr) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"", {""}},
        {"10.0.0.0/8", {"10.0.0.0/8"}},
        {"a,b,a,,c,", {"a", "b", "", "c"}},
        {" a, a,a", {" a", "a"}},  // no trimming: " a" and "a" differ
    };
    for (const auto& c : cases) EXPECT_EQ(streamsession::newSliceFromStr(c.in), c.out) << c.in;
}

struct Host : streamsession::testpeer::TestHost {
    // The fatal ASSERT macros cannot be used in a constructor, so a missing socket pair is
    // reported but the test runs on.
    Host() : TestHost("sslvpn") { EXPECT_GE(host, 0) << "socketpair"; }
    Options options() { return TransportOptions<Options>(); }
};

// The pin is a parameter so that a test can pass one the peer does not match. The session id is
// Base64 because the request decodes it before sending.
Target target(const TlsPeer& peer, std::string pin) {
    Target t;
    t.host = "127.0.0.1";
    t.port = std::to_string(peer.Port());
    t.server = "127.0.0.1:" + t.port;
    t.trustCert = std::move(pin);
    t.sessionId = kv::Base64Encode("sid");
    return t;
}

tunnel::VpnParams params(const char* routes, std::int64_t tunnelAll = 0) {
    tunnel::VpnParams p;
    p.clientIPv4 = "203.0.113.9";
    p.allowedIPsv4 = routes;
    p.krTunnelAll = tunnelAll;
    p.krRouteAllTrafficInTunnel = 1;
    return p;
}
const tunnel::VpnParams kParams = params("198.51.100.0/24");

TEST(Sslvpn, StartNegotiatesBringsTheInterfaceUpAndStopTearsDown) {
    const std::string v4 = bytes({0x45}) + std::string(59, 'p');
    TlsPeer peer(TlsPeer::Reply(kNegotiation + frame(bytes({0xff, 0x03, 0x00, 0x21}) + v4)));
    Host h;
    Sslvpn t(h.options());
    ASSERT_TRUE(t.StartTo(kParams, target(peer, peer.Thumbprint()), tunnel::SessionLink({})));

    // The packet can reach this end only after PPP has opened and the interface is up, so waiting
    // for it lets the checks below run without further waits. It is 60 bytes, 0x45 and 59 fillers;
    // the framing in front of it is neither delivered nor counted.
    pollfd p{h.host, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[2048];
    ASSERT_EQ(::recv(h.host, buf, sizeof buf, 0), 60);
    EXPECT_EQ(std::string(buf, 60), v4);
    EXPECT_EQ(t.PppState(), 3);

    auto s = t.Statistics();
    EXPECT_EQ(s.ipv4, "203.0.113.5");  // the address IPCP acknowledged
    EXPECT_EQ(s.routesv4, "198.51.100.0/24");
    EXPECT_EQ(s.recvBytes, 60u);
    EXPECT_FALSE(s.tunnelAll);
    bool addressed = false;
    for (const auto& l : h.runner.Lines()) addressed |= l.find("203.0.113.5") != std::string::npos;
    EXPECT_TRUE(addressed);

    ASSERT_TRUE(t.Stop());
    // The device is closed: the host end of the pair sees its end.
    EXPECT_EQ(::recv(h.host, buf, sizeof buf, MSG_DONTWAIT), 0);
    // The stop also clears the counters, from 60 back to 0.
    EXPECT_EQ(t.Statistics().recvBytes, 0u);
}

// A stop while the interface set-up runs on the session's loop (here: its IPv4 routes' batch, which
// would run until killed) is not held up by it: the set-up ends, takes itself back and the stop
// returns at once.
TEST(Sslvpn, StopDuringTheInterfaceSetUpEndsIt) {
    TlsPeer peer(TlsPeer::Reply(kNegotiation));
    Host h;
    std::atomic<bool> inBatch{false};
    h.runner.On("ip -4 -batch -", {.during = [&] { inBatch = true; }, .hold = true});
    Sslvpn t(h.options());
    ASSERT_TRUE(t.StartTo(kParams, target(peer, peer.Thumbprint()), tunnel::SessionLink({})));
    // Waits up to 10 s for the set-up to reach the batch; a stop before that would not test the
    // interruption.
    for (int i = 0; i < 1000 && !inBatch; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(inBatch);
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - since, 5s);
    EXPECT_EQ(h.runner.Lines().back(), "ip -4 -batch -");  // nothing after it: no DNS, no firewall
    char buf[16];
    EXPECT_EQ(::recv(h.host, buf, sizeof buf, MSG_DONTWAIT), 0);  // the device is closed
}

// Both cases fail before a pump is launched: the first in the dial, the second on the answer to
// the request. So no host command may have run, and Stop must still succeed.
TEST(Sslvpn, StartFailures) {
    struct Case {
        std::string name;
        TlsPeer::Session session;
        bool goodPin;
        std::string error;
    } cases[] = {
        {"wrong pin", TlsPeer::Silent(), false, streamsession::kErrConnectServer},
        {"refused request", TlsPeer::Reply("HTTP/1.1 403 Forbidden\r\n\r\n"), true,
         streamsession::kErrSendConnectRequest},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer(c.session);
        Host h;
        Sslvpn t(h.options());
        auto r = t.StartTo(kParams, target(peer, c.goodPin ? peer.Thumbprint() : std::string(64, '0')),
                           tunnel::SessionLink({}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_TRUE(t.Stop());
        EXPECT_TRUE(h.runner.Lines().empty());
    }
}

TEST(Sslvpn, TunnelAllForcesTheRoutes) {
    TlsPeer peer(TlsPeer::Silent());
    Host h;
    Sslvpn t(h.options());
    ASSERT_TRUE(t.StartTo(params("10.0.0.0/8", 1), target(peer, peer.Thumbprint()), tunnel::SessionLink({})));
    auto s = t.Statistics();
    EXPECT_EQ(s.routesv4, "0.0.0.0/1,128.0.0.0/1");
    EXPECT_EQ(s.routesv6, "");
    EXPECT_TRUE(s.tunnelAll);
    EXPECT_EQ(s.connectedSeconds, 0u);
    EXPECT_EQ(s.throughput, 0);
    ASSERT_TRUE(t.Stop());
}

}  // namespace
}  // namespace sslvpn
