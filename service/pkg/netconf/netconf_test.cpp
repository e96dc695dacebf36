#include "service/pkg/netconf/netconf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/kv/files.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/leftovers.h"
#include "service/pkg/netconf/recording_runner.h"
#include "service/pkg/netconf/watcher.h"
#include "tests/support/testsupport.h"

namespace netconf {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A TUN stand-in: one end of a socketpair, so the set-up never creates a device on this host.
struct FakeTun {
    int peer = -1;
    TunnelOptions options() {
        TunnelOptions o;
        o.openDevice = [this](const std::string& name) -> kv::Result<std::shared_ptr<TunInterface>> {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
                return kv::Fail("socketpair");
            if (peer >= 0) close(peer);
            peer = sv[1];
            return TunInterface::Adopt(sv[0], name);
        };
        return o;
    }
    ~FakeTun() {
        if (peer >= 0) close(peer);
    }
};

struct Harness {
    RecordingRunner runner;
    DnsConfigurer dns{true, runner};
    FakeTun tun;
    TunnelNetwork net{runner, dns, tun.options()};
};

// A temporary folder of the test, removed at its end.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

TunnelParams splitParams() {
    TunnelParams p;
    p.ipv4 = "203.0.113.10";
    p.ipv6 = "2001:db8:1::10";
    p.routesV4 = {"203.0.113.0/28", "203.0.113.64/26"};
    p.routesV6 = {"2001:db8:2::/48"};
    p.dnsServers = {"203.0.113.53", "2001:db8:1::53"};
    p.suffixes = {"corp.example", "lab.example"};
    p.mtu = std::optional<std::uint64_t>(1420);
    return p;
}

// The split tunnel's teardown: the DNS record, then each family's chain unhooked and cleared
// (on a chain that exists, -N fails and -X removes it).
const std::vector<std::string> kSplitTunnelTeardown = {"resolvconf -d vltr_ssltunnel -f",
                                                       "iptables -t filter -D OUTPUT -j koravel",
                                                       "iptables -t filter -N koravel",
                                                       "iptables -t filter -X koravel",
                                                       "ip6tables -t filter -D OUTPUT -j koravel",
                                                       "ip6tables -t filter -N koravel",
                                                       "ip6tables -t filter -X koravel"};

const std::vector<std::string> kFirewallV4 = {
    "iptables -t filter -S koravel 1",
    "iptables -t filter -N koravel",
    "iptables -t filter -C OUTPUT -j koravel",
    "iptables -t filter -I OUTPUT 1 -j koravel",
    "iptables-restore --noflush",
    "< *filter",
    "< -A koravel -o vltr_ssltunnel -d 203.0.113.0/28 -j ACCEPT",
    "< -A koravel -o vltr_ssltunnel -d 203.0.113.64/26 -j ACCEPT",
    "< -A koravel -o vltr_ssltunnel -d 203.0.113.53 -j ACCEPT",
    "< COMMIT",
    "iptables -t filter -C koravel -o vltr_ssltunnel -j DROP",
    "iptables -t filter -A koravel -o vltr_ssltunnel -j DROP",
};

void onMissingRules(RecordingRunner& r) {
    // A chain that is not there, and rules that do not exist yet.
    r.On("iptables -t filter -S", {1, "", ""});
    r.On("ip6tables -t filter -S", {1, "", ""});
    r.On("iptables -t filter -C", {1, "", ""});
    r.On("ip6tables -t filter -C", {1, "", ""});
}

// What "ip -batch" prints when line `n` of its input fails: the kernel's answer, then the line.
RecordingRunner::Reply batchFails(int n, std::string answer = "RTNETLINK answers: Invalid argument",
                                  std::string ifInput = {}) {
    return {.exitStatus = 1,
            .err = answer + "\nCommand failed -:" + std::to_string(n) + "\n",
            .ifInput = std::move(ifInput)};
}

TEST(TunnelNetworkTest, SplitTunnelRunsTheExactSequenceAndRestoresIt) {
    Harness h;
    onMissingRules(h.runner);
    auto result = h.net.connectTunIf(splitParams());
    EXPECT_EQ(result.outcome, SetupOutcome::Complete);
    EXPECT_TRUE(result.error.has_value());

    // Each list of routes is one batch: the IPv4 routes, the DNS host routes of each family, the IPv6
    // routes; the ACCEPT rules of each family one restore run.
    std::vector<std::string> want = {
        "ip -4 address add 203.0.113.10 dev vltr_ssltunnel",
        "ip -6 address add 2001:db8:1::10 dev vltr_ssltunnel",
        "ip link set vltr_ssltunnel mtu 1420 up",
        "ip -4 -batch -",
        "< route add 203.0.113.0/28 via 203.0.113.10 dev vltr_ssltunnel",
        "< route add 203.0.113.64/26 via 203.0.113.10 dev vltr_ssltunnel",
        "ip -4 -force -batch -",
        "< route add 203.0.113.53/32 via 203.0.113.10 dev vltr_ssltunnel",
        "ip -6 -force -batch -",
        "< route add 2001:db8:1::53/128 dev vltr_ssltunnel",
        "ip -6 -batch -",
        "< route add 2001:db8:2::/48 dev vltr_ssltunnel pref high",
    };
    want.insert(want.end(), kFirewallV4.begin(), kFirewallV4.end());
    want.insert(want.end(), {
                                "ip6tables -t filter -S koravel 1",
                                "ip6tables -t filter -N koravel",
                                "ip6tables -t filter -C OUTPUT -j koravel",
                                "ip6tables -t filter -I OUTPUT 1 -j koravel",
                                "ip6tables-restore --noflush",
                                "< *filter",
                                "< -A koravel -o vltr_ssltunnel -d 2001:db8:2::/48 -j ACCEPT",
                                "< -A koravel -o vltr_ssltunnel -d 2001:db8:1::53 -j ACCEPT",
                                "< COMMIT",
                                "ip6tables -t filter -C koravel -o vltr_ssltunnel -j DROP",
                                "ip6tables -t filter -A koravel -o vltr_ssltunnel -j DROP",
                                "resolvconf -a vltr_ssltunnel -m 0 -x",
                                "< nameserver 203.0.113.53",
                                "< nameserver 2001:db8:1::53",
                                "< search corp.example lab.example",
                            });
    EXPECT_THAT(h.runner.Transcript(), ElementsAreArray(want));

    h.runner.Clear();
    ASSERT_TRUE(h.net.disconnectTunIf());
    EXPECT_THAT(h.runner.Lines(), ElementsAreArray(kSplitTunnelTeardown));
    EXPECT_TRUE(h.net.Device()->Closed());

    // A second teardown has nothing left to undo and closes nothing.
    h.runner.Clear();
    EXPECT_TRUE(h.net.disconnectTunIf());
    EXPECT_THAT(h.runner.Lines(), IsEmpty());
}

TEST(TunnelNetworkTest, TunnelAllCopiesSystemRoutesAndMakesNoFirewall) {
    for (bool routeAll : {false, true}) {
        SCOPED_TRACE(routeAll);
        Harness h;
        h.runner.On("ip route", {0,
                                 "default via 198.51.100.1 dev eth0 proto static\n"
                                 "198.51.100.0/24 dev eth0 proto kernel scope link src 198.51.100.7\n"
                                 "192.168.1.0/24 via 198.51.100.1 dev eth0\n"
                                 "198.51.100.128/25 via inet6 fe80::1 dev eth0\n"
                                 "203.0.113.0/24 dev vltr_ssltunnel scope link\n",
                                 ""});
        h.runner.On("ip -6 route", {0,
                                    "2001:db8:5::/64 dev eth0 proto kernel metric 256 pref medium\n"
                                    "fd12::/64 dev eth0 metric 1024\n"
                                    "unreachable 2001:db8:6::/64 dev lo metric 1024 pref medium\n"
                                    "::1 dev lo proto kernel metric 256 pref medium\n",
                                    ""});
        h.runner.On("ip -4 -force -batch -",
                    batchFails(1, "RTNETLINK answers: File exists", "198.51.100.0/24"));
        TunnelParams p = splitParams();
        p.tunnelAll = true;
        p.routeAllTraffic = routeAll;
        p.routesV4 = {"0.0.0.0/1", "128.0.0.0/1"};
        p.routesV6 = {"::/1", "8000::/1"};
        p.dnsServers = {"203.0.113.53"};
        p.suffixes = {};
        auto result = h.net.connectTunIf(p);
        EXPECT_EQ(result.outcome, SetupOutcome::Complete);
        EXPECT_TRUE(result.error.has_value());  // the last DNS host route was made
        std::vector<std::string> want = {
            "ip -4 address add 203.0.113.10 dev vltr_ssltunnel",
            "ip -6 address add 2001:db8:1::10 dev vltr_ssltunnel",
            "ip link set vltr_ssltunnel mtu 1420 up",
            "ip -4 -batch -",
            "< route add 0.0.0.0/1 via 203.0.113.10 dev vltr_ssltunnel",
            "< route add 128.0.0.0/1 via 203.0.113.10 dev vltr_ssltunnel",
            "ip -4 -force -batch -",
            "< route add 203.0.113.53/32 via 203.0.113.10 dev vltr_ssltunnel",
            "ip -6 -batch -",
            "< route add ::/1 dev vltr_ssltunnel pref high",
            "< route add 8000::/1 dev vltr_ssltunnel pref high",
            "ip route",
            // The first copy fails (File exists): the batch goes on. A gateway ip could not parse
            // ("inet6") never reaches the batch.
            "ip -4 -force -batch -",
            "< route add 198.51.100.0/24 dev vltr_ssltunnel metric 10",
        };
        if (routeAll)
            want.push_back("< route add 192.168.1.0/24 via 198.51.100.1 dev vltr_ssltunnel metric 10");
        want.push_back("ip -6 route");
        want.push_back("/sbin/ip -6 -force -batch -");
        want.push_back("< route add 2001:db8:5::/64 dev vltr_ssltunnel pref high");
        if (routeAll) want.push_back("< route add fd12::/64 dev vltr_ssltunnel pref high");
        want.insert(want.end(), {"resolvconf -a vltr_ssltunnel -m 0 -x", "< nameserver 203.0.113.53", "< "});
        EXPECT_THAT(h.runner.Transcript(), ElementsAreArray(want));

        h.runner.Clear();
        ASSERT_TRUE(h.net.disconnectTunIf());
        EXPECT_THAT(h.runner.Lines(), ElementsAre("resolvconf -d vltr_ssltunnel -f"));
    }
}

TEST(TunnelNetworkTest, MtuDecidesTheLinkCommandAndIPv6Routes) {
    struct Case {
        const char* name;
        kv::Result<std::optional<std::uint64_t>> mtu;
        const char* link;
        bool v6;
    };
    const Case cases[] = {
        {"1279", std::optional<std::uint64_t>(1279), "ip link set vltr_ssltunnel mtu 1279 up", false},
        {"1280", std::optional<std::uint64_t>(1280), "ip link set vltr_ssltunnel mtu 1280 up", true},
        {"none", std::optional<std::uint64_t>(), "ip link set vltr_ssltunnel up", true},
        {"unreadable", kv::Fail("open failed"), "ip link set vltr_ssltunnel up", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        onMissingRules(h.runner);
        TunnelParams p = splitParams();
        p.mtu = c.mtu;
        ASSERT_EQ(h.net.connectTunIf(p).outcome, SetupOutcome::Complete);
        auto calls = h.runner.Calls();
        EXPECT_EQ(calls[2].line(), c.link);
        int v6Routes = 0;
        for (const auto& call : calls)
            if (call.argv[0] == "ip" && call.argv[1] == "-6")
                v6Routes += std::count(call.input.begin(), call.input.end(), '\n');
        EXPECT_EQ(v6Routes, c.v6 ? 2 : 0);  // the IPv6 route and the IPv6 DNS host route
    }
}

TEST(TunnelNetworkTest, FailedRouteLeavesNoDnsNoFirewallAndEndsTheLists) {
    Harness h;
    h.runner.On("ip -4 -batch -", batchFails(2, "RTNETLINK answers: Invalid argument", "203.0.113.64/26"));
    TunnelParams p = splitParams();
    p.routesV4 = {"203.0.113.0/28", "", "203.0.113.128/25"};  // the empty entry ends the list
    ASSERT_EQ(h.net.connectTunIf(p).outcome, SetupOutcome::Complete);
    for (const auto& l : h.runner.Transcript())
        EXPECT_EQ(l.find("route add 203.0.113.128/25"), std::string::npos) << l;

    // ip names the failed line of the batch; the set-up ends there. When it ends without naming one
    // (an argument that every line shares and it cannot parse), the first route is the failed one.
    struct Case {
        const char* name;
        RecordingRunner::Reply reply;
        const char* error;
    };
    const Case cases[] = {
        {"second route refused", batchFails(2), "RTNETLINK answers: Invalid argument"},
        {"unparsable gateway",
         {.exitStatus = 255, .err = "Error: inet address is expected rather than \"x\".\n"},
         "Error: inet address is expected rather than \"x\"."},
        {"no message", {.exitStatus = 1}, "exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness failing;
        failing.runner.On("ip -4 -batch -", c.reply);
        auto result = failing.net.connectTunIf(splitParams());
        EXPECT_EQ(result.outcome, SetupOutcome::RouteFailed);
        ASSERT_FALSE(result.error);
        EXPECT_EQ(result.error.error().message, c.error);
        // The failed set-up already took itself back: the DNS record is cleaned and the device (with
        // its addresses and the routes made so far) is gone; a later teardown has nothing left to do.
        auto lines = failing.runner.Lines();
        EXPECT_EQ(lines.back(), "resolvconf -d vltr_ssltunnel -f");
        EXPECT_EQ(lines[lines.size() - 2], "ip -4 -batch -");
        EXPECT_TRUE(failing.net.Device()->Closed());
        failing.runner.Clear();
        ASSERT_TRUE(failing.net.disconnectTunIf());
        EXPECT_THAT(failing.runner.Lines(), IsEmpty());
    }
}

// A split tunnel's whole address space goes in as its two halves, beside the host's default route;
// the firewall accepts the whole network with one rule. A failed half fails its entry, which the
// error names.
TEST(TunnelNetworkTest, TheWholeAddressSpaceGoesInAsItsHalves) {
    Harness h;
    onMissingRules(h.runner);
    TunnelParams p = splitParams();
    p.routesV4 = {"203.0.113.0/28", "0.0.0.0/0"};
    p.routesV6 = {"::/0"};
    p.dnsServers = {};
    ASSERT_EQ(h.net.connectTunIf(p).outcome, SetupOutcome::Complete);
    auto t = h.runner.Transcript();
    auto after = [&](const std::string& line, std::size_t n) {
        auto at = std::find(t.begin(), t.end(), line);
        EXPECT_NE(at, t.end()) << line;
        return at == t.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, at + 1 + n);
    };
    EXPECT_THAT(after("ip -4 -batch -", 3),
                ElementsAre("< route add 203.0.113.0/28 via 203.0.113.10 dev vltr_ssltunnel",
                            "< route add 0.0.0.0/1 via 203.0.113.10 dev vltr_ssltunnel",
                            "< route add 128.0.0.0/1 via 203.0.113.10 dev vltr_ssltunnel"));
    EXPECT_THAT(after("ip -6 -batch -", 2), ElementsAre("< route add ::/1 dev vltr_ssltunnel pref high",
                                                        "< route add 8000::/1 dev vltr_ssltunnel pref high"));
    EXPECT_THAT(after("iptables-restore --noflush", 4),
                ElementsAre("< *filter", "< -A koravel -o vltr_ssltunnel -d 203.0.113.0/28 -j ACCEPT",
                            "< -A koravel -o vltr_ssltunnel -d 0.0.0.0/0 -j ACCEPT", "< COMMIT"));
    EXPECT_THAT(after("ip6tables-restore --noflush", 3),
                ElementsAre("< *filter", "< -A koravel -o vltr_ssltunnel -d ::/0 -j ACCEPT", "< COMMIT"));
    // Nothing else is a route of prefix length 0 or a lone half.
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const std::string& l) { return l.find("/0 ") != l.npos; }),
              2);
    h.runner.Clear();
    ASSERT_TRUE(h.net.disconnectTunIf());
    EXPECT_THAT(h.runner.Lines(), ElementsAreArray(kSplitTunnelTeardown));

    // The second half refused (line 3 of the batch): the entry "0.0.0.0/0" failed, the set-up ends.
    Harness failing;
    failing.runner.On("ip -4 -batch -", batchFails(3, "RTNETLINK answers: File exists"));
    auto result = failing.net.connectTunIf(p);
    EXPECT_EQ(result.outcome, SetupOutcome::RouteFailed);
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.error.error().message, "RTNETLINK answers: File exists");
    EXPECT_TRUE(failing.net.Device()->Closed());
}

// The DNS host routes' batch goes on past a failure; in tunnel-all mode the set-up's error is that of
// the last DNS host route, however ip reported it.
TEST(TunnelNetworkTest, DnsHostRouteFailuresInsideTheBatch) {
    struct Case {
        const char* name;
        RecordingRunner::Reply reply;
        const char* error;  // of the last route; empty: none
    };
    const Case cases[] = {
        {"middle one fails", batchFails(2), ""},
        {"last one fails", batchFails(3, "RTNETLINK answers: File exists"), "RTNETLINK answers: File exists"},
        // ip ended on the second line without naming it: neither it nor the third counts as made.
        {"ends unreported",
         {.exitStatus = 1,
          .err = "RTNETLINK answers: File exists\nCommand failed -:1\nError: out of memory\n"},
         "Error: out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.runner.On("ip -4 -force -batch -", c.reply);
        TunnelParams p = splitParams();
        p.tunnelAll = true;
        p.routesV4 = {"0.0.0.0/1", "128.0.0.0/1"};
        p.dnsServers = {"203.0.113.53", "203.0.113.54", "203.0.113.55"};
        auto result = h.net.connectTunIf(p);
        EXPECT_EQ(result.outcome, SetupOutcome::Complete);
        if (*c.error) {
            ASSERT_FALSE(result.error);
            EXPECT_EQ(result.error.error().message, c.error);
        } else {
            EXPECT_TRUE(result.error.has_value());
        }
    }
}

// A stop (Cancel from another thread) ends the set-up in whatever step it runs, kills the command,
// and the set-up takes back what it made; nothing of the later steps runs.
TEST(TunnelNetworkTest, CancelEndsTheSetUpAndTakesItBack) {
    struct Case {
        const char* during;              // the command the stop arrives in
        std::vector<std::string> after;  // what runs after it: the teardown
        bool interruptible = true;       // a resolvconf record is written whole
    };
    const Case cases[] = {
        {"ip link set", {"resolvconf -d vltr_ssltunnel -f"}},
        {"ip -4 -batch -", {"resolvconf -d vltr_ssltunnel -f"}},
        {"ip -6 -batch -", {"resolvconf -d vltr_ssltunnel -f"}},
        {"iptables-restore", kSplitTunnelTeardown},
        {"resolvconf -a", kSplitTunnelTeardown, false},
    };
    for (bool threaded : {false, true}) {
        for (const auto& c : cases) {
            if (threaded && !c.interruptible) continue;
            SCOPED_TRACE(std::string(c.during) + (threaded ? ", from another thread" : ""));
            Harness h;
            onMissingRules(h.runner);
            std::jthread stopper;
            RecordingRunner::Reply reply;
            if (threaded) {
                reply.hold = true;  // runs until killed
                reply.during = [&] { stopper = std::jthread([&] { h.net.Cancel(); }); };
            } else {
                reply.during = [&] { h.net.Cancel(); };
            }
            h.runner.On(c.during, reply);
            auto result = h.net.connectTunIf(splitParams());
            EXPECT_EQ(result.outcome, SetupOutcome::Cancelled);
            ASSERT_FALSE(result.error);
            EXPECT_EQ(result.error.error().message, kInterrupted);
            auto lines = h.runner.Lines();
            auto at = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.starts_with(c.during); });
            ASSERT_NE(at, lines.end());
            EXPECT_THAT(std::vector<std::string>(at + 1, lines.end()), ElementsAreArray(c.after));
            EXPECT_TRUE(h.net.Device()->Closed());
        }
    }
    // A stop before the set-up: no device, no command; the next set-up ends the same way.
    Harness h;
    h.net.Cancel();
    EXPECT_EQ(h.net.connectTunIf(splitParams()).outcome, SetupOutcome::Cancelled);
    EXPECT_EQ(h.net.Device(), nullptr);
    EXPECT_THAT(h.runner.Lines(), IsEmpty());
}

// A DNS configuration that cannot be installed fails the set-up: the firewall made before it is
// removed and the device closed again, so no tunnel runs with names going to the host's resolver.
TEST(TunnelNetworkTest, FailedDnsTakesTheWholeSetUpBack) {
    Harness h;
    onMissingRules(h.runner);
    h.runner.On("resolvconf -a", {1, "", "resolvconf: cannot write\n"});
    auto result = h.net.connectTunIf(splitParams());
    EXPECT_EQ(result.outcome, SetupOutcome::DnsFailed);
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.error.error().message,
              "failed to execute cmd resolvconf -a vltr_ssltunnel -m 0 -x, the err is exit status 1");
    auto lines = h.runner.Lines();
    auto at = std::find(lines.begin(), lines.end(), "resolvconf -a vltr_ssltunnel -m 0 -x");
    ASSERT_NE(at, lines.end());
    EXPECT_THAT(std::vector<std::string>(at + 1, lines.end()), ElementsAreArray(kSplitTunnelTeardown));
    EXPECT_TRUE(h.net.Device()->Closed());
    h.runner.Clear();
    ASSERT_TRUE(h.net.disconnectTunIf());
    EXPECT_THAT(h.runner.Lines(), IsEmpty());
}

TEST(TunnelNetworkTest, EarlyFailures) {
    {
        Harness h;
        TunnelParams p;
        auto r = h.net.connectTunIf(p);
        EXPECT_EQ(r.outcome, SetupOutcome::Incomplete);
        EXPECT_EQ(r.error.error().message, "no valid tunnel ip address");
        EXPECT_THAT(h.runner.Lines(), ElementsAre("resolvconf -d vltr_ssltunnel -f"));
        EXPECT_TRUE(h.net.Device()->Closed());
    }
    // An address or the link refused: the device is closed again before the call returns.
    for (const char* refused : {"ip -4 address add", "ip -6 address add", "ip link set"}) {
        SCOPED_TRACE(refused);
        Harness h;
        h.runner.On(refused, {2, "", "RTNETLINK answers: File exists\n"});
        auto r = h.net.connectTunIf(splitParams());
        EXPECT_EQ(r.outcome, SetupOutcome::Incomplete);
        EXPECT_FALSE(r.error.has_value());
        EXPECT_TRUE(h.net.Device()->Closed());
        EXPECT_EQ(h.runner.Lines().back(), "resolvconf -d vltr_ssltunnel -f");
    }
    {
        RecordingRunner runner;
        DnsConfigurer dns(true, runner);
        TunnelOptions o;
        o.openDevice = [](const std::string&) -> kv::Result<std::shared_ptr<TunInterface>> {
            return kv::Fail("no tun driver");
        };
        TunnelNetwork net(runner, dns, o);
        auto r = net.connectTunIf(splitParams());
        EXPECT_EQ(r.outcome, SetupOutcome::DeviceFailed);
        EXPECT_EQ(net.Device(), nullptr);
        EXPECT_TRUE(net.disconnectTunIf());
        EXPECT_THAT(runner.Lines(), IsEmpty());
    }
}

// The host's runner feeds the input and collects both outputs; a raised interrupt kills the running
// program at once (and reaps it), and starts none once raised.
TEST(RunnerTest, SystemRunnerEndsAProgramWhenInterrupted) {
    Interrupt interrupt;
    auto cat = SystemRunner().RunInterruptible({"sh", "-c", "cat; echo oops >&2; exit 3"}, "route add x\n",
                                               interrupt);
    EXPECT_EQ(cat.output.out, "route add x\n");
    EXPECT_EQ(cat.output.err, "oops\n");
    EXPECT_EQ(cat.status.error().message, "exit status 3");

    TempDir tmp("netconf_interrupt");
    const std::string pidFile = tmp.file("pid");
    std::jthread stop([&] {
        for (int i = 0; i < 1000 && !std::filesystem::exists(pidFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        interrupt.Raise();
    });
    const auto since = std::chrono::steady_clock::now();
    auto held = SystemRunner().RunInterruptible({"sh", "-c", "echo $$ > " + pidFile + "; exec sleep 30"}, {},
                                                interrupt);
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(10));
    EXPECT_EQ(held.status.error().message, kInterrupted);
    stop.join();
    auto pid = kv::ReadFile(pidFile);
    ASSERT_TRUE(pid);
    EXPECT_EQ(waitpid(std::stoi(*pid), nullptr, WNOHANG), -1);  // killed and reaped
    EXPECT_EQ(errno, ECHILD);

    std::filesystem::remove(pidFile);
    auto later = SystemRunner().RunInterruptible({"sh", "-c", "echo $$ > " + pidFile}, {}, interrupt);
    EXPECT_EQ(later.status.error().message, kInterrupted);
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}

// Values that come from the appliance are checked before they reach a command or the resolver.
TEST(ValidationTest, RefusedValuesNeverReachACommand) {
    struct Case {
        const char* name;
        void (*change)(TunnelParams&);
        SetupOutcome outcome;
        const char* absent;  // no command line may contain this text
    };
    const Case cases[] = {
        {"option as address", [](TunnelParams& p) { p.ipv4 = "-h"; }, SetupOutcome::Incomplete, "-h"},
        {"v4 prefix 33", [](TunnelParams& p) { p.ipv4 = "203.0.113.10/33"; }, SetupOutcome::Incomplete,
         "/33"},
        {"v6 address as v4", [](TunnelParams& p) { p.ipv4 = "2001:db8::1"; }, SetupOutcome::Incomplete,
         "2001:db8::1"},
        {"v6 prefix 129", [](TunnelParams& p) { p.ipv6 = "2001:db8:1::10/129"; }, SetupOutcome::Incomplete,
         "/129"},
        {"v4 route with blank", [](TunnelParams& p) { p.routesV4 = {"203.0.113.0/28 dev lo"}; },
         SetupOutcome::RouteFailed, "dev lo"},
        {"v6 route of v4", [](TunnelParams& p) { p.routesV6 = {"203.0.113.0/24"}; },
         SetupOutcome::RouteFailed, "203.0.113.0/24"},
        {"dns name",
         [](TunnelParams& p) {
             p.dnsServers = {"dns.example", "203.0.113.53"};
         },
         SetupOutcome::Complete, "dns.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        onMissingRules(h.runner);
        TunnelParams p = splitParams();
        c.change(p);
        EXPECT_EQ(h.net.connectTunIf(p).outcome, c.outcome);
        for (const auto& call : h.runner.Calls()) {
            EXPECT_EQ(call.line().find(c.absent), std::string::npos) << call.line();
            EXPECT_EQ(call.input.find(c.absent), std::string::npos) << call.input;
        }
    }
}

// The appliance's lists as the session splits them, with entries that a C string would cut at their
// NUL: nothing but the tunnel's own lines reaches ip, the packet filter or the resolver.
TEST(ValidationTest, HostileEntriesAddNoLineOfTheirOwn) {
    using namespace std::string_literals;
    Harness h;
    onMissingRules(h.runner);
    TunnelParams p = splitParams();
    p.routesV4 = {"203.0.113.0/24", "", "203.0.113.58\0\n-I FORWARD"s};  // "203.0.113.0/24,,203.0.113.58..."
    p.dnsServers = {"203.0.113.53", "203.0.113.54\0\nnetns exec k touch /pwned#"s};
    p.suffixes = {"corp.example", "lab.example\0\nnameserver 198.51.100.66"s};
    EXPECT_EQ(h.net.connectTunIf(p).outcome, SetupOutcome::Complete);
    std::vector<std::string> want = {
        "ip -4 address add 203.0.113.10 dev vltr_ssltunnel",
        "ip -6 address add 2001:db8:1::10 dev vltr_ssltunnel",
        "ip link set vltr_ssltunnel mtu 1420 up",
        "ip -4 -batch -",
        "< route add 203.0.113.0/24 via 203.0.113.10 dev vltr_ssltunnel",
        "ip -4 -force -batch -",
        "< route add 203.0.113.53/32 via 203.0.113.10 dev vltr_ssltunnel",
        "ip -6 -batch -",
        "< route add 2001:db8:2::/48 dev vltr_ssltunnel pref high",
        "iptables -t filter -S koravel 1",
        "iptables -t filter -N koravel",
        "iptables -t filter -C OUTPUT -j koravel",
        "iptables -t filter -I OUTPUT 1 -j koravel",
        "iptables-restore --noflush",
        "< *filter",
        "< -A koravel -o vltr_ssltunnel -d 203.0.113.0/24 -j ACCEPT",
        "< -A koravel -o vltr_ssltunnel -d 203.0.113.53 -j ACCEPT",
        "< COMMIT",
        "iptables -t filter -C koravel -o vltr_ssltunnel -j DROP",
        "iptables -t filter -A koravel -o vltr_ssltunnel -j DROP",
        "ip6tables -t filter -S koravel 1",
        "ip6tables -t filter -N koravel",
        "ip6tables -t filter -C OUTPUT -j koravel",
        "ip6tables -t filter -I OUTPUT 1 -j koravel",
        "ip6tables-restore --noflush",
        "< *filter",
        "< -A koravel -o vltr_ssltunnel -d 2001:db8:2::/48 -j ACCEPT",
        "< COMMIT",
        "ip6tables -t filter -C koravel -o vltr_ssltunnel -j DROP",
        "ip6tables -t filter -A koravel -o vltr_ssltunnel -j DROP",
        "resolvconf -a vltr_ssltunnel -m 0 -x",
        "< nameserver 203.0.113.53",
        "< search corp.example",
    };
    EXPECT_THAT(h.runner.Transcript(), ElementsAreArray(want));

    // The same lists written into the bind-mounted resolver file.
    DNSSetting s{p.dnsServers, p.suffixes, "vltr_ssltunnel"};
    EXPECT_TRUE(ResolverFile(s).ends_with("\n\nnameserver 203.0.113.53\nsearch corp.example"));
}

// An IPv6 text that carries an IPv4 address is that IPv4 address: the client address, a route of the
// IPv4 list and a name server go in as IPv4 (host route, rule, resolver line); a route of the IPv6
// list is dropped. A suffix that reads as an address is no suffix.
TEST(ValidationTest, IPv4CarriedInIPv6IsIPv4AndAddressLikeSuffixesAreDropped) {
    Harness h;
    onMissingRules(h.runner);
    TunnelParams p = splitParams();
    p.ipv4 = "::ffff:203.0.113.10";
    p.routesV4 = {"203.0.113.0/28", "::ffff:198.18.1.0/120"};
    p.routesV6 = {"2001:db8:2::/48", "::ffff:198.18.2.0/120"};
    p.dnsServers = {"::ffff:198.18.0.53", "2001:db8:1::53", "198.18.0.53"};
    p.suffixes = {"corp.example", "198.18.0.99", "lab.example"};
    EXPECT_EQ(h.net.connectTunIf(p).outcome, SetupOutcome::Complete);
    std::vector<std::string> want = {
        "ip -4 address add 203.0.113.10 dev vltr_ssltunnel",
        "ip -6 address add 2001:db8:1::10 dev vltr_ssltunnel",
        "ip link set vltr_ssltunnel mtu 1420 up",
        "ip -4 -batch -",
        "< route add 203.0.113.0/28 via 203.0.113.10 dev vltr_ssltunnel",
        "< route add 198.18.1.0/24 via 203.0.113.10 dev vltr_ssltunnel",
        "ip -4 -force -batch -",
        "< route add 198.18.0.53/32 via 203.0.113.10 dev vltr_ssltunnel",
        "ip -6 -force -batch -",
        "< route add 2001:db8:1::53/128 dev vltr_ssltunnel",
        "ip -6 -batch -",
        "< route add 2001:db8:2::/48 dev vltr_ssltunnel pref high",
        "iptables -t filter -S koravel 1",
        "iptables -t filter -N koravel",
        "iptables -t filter -C OUTPUT -j koravel",
        "iptables -t filter -I OUTPUT 1 -j koravel",
        "iptables-restore --noflush",
        "< *filter",
        "< -A koravel -o vltr_ssltunnel -d 203.0.113.0/28 -j ACCEPT",
        "< -A koravel -o vltr_ssltunnel -d 198.18.1.0/24 -j ACCEPT",
        "< -A koravel -o vltr_ssltunnel -d 198.18.0.53 -j ACCEPT",
        "< COMMIT",
        "iptables -t filter -C koravel -o vltr_ssltunnel -j DROP",
        "iptables -t filter -A koravel -o vltr_ssltunnel -j DROP",
        "ip6tables -t filter -S koravel 1",
        "ip6tables -t filter -N koravel",
        "ip6tables -t filter -C OUTPUT -j koravel",
        "ip6tables -t filter -I OUTPUT 1 -j koravel",
        "ip6tables-restore --noflush",
        "< *filter",
        "< -A koravel -o vltr_ssltunnel -d 2001:db8:2::/48 -j ACCEPT",
        "< -A koravel -o vltr_ssltunnel -d 2001:db8:1::53 -j ACCEPT",
        "< COMMIT",
        "ip6tables -t filter -C koravel -o vltr_ssltunnel -j DROP",
        "ip6tables -t filter -A koravel -o vltr_ssltunnel -j DROP",
        "resolvconf -a vltr_ssltunnel -m 0 -x",
        "< nameserver 198.18.0.53",
        "< nameserver 2001:db8:1::53",
        "< search corp.example lab.example",
    };
    EXPECT_THAT(h.runner.Transcript(), ElementsAreArray(want));
    DNSSetting s{p.dnsServers, p.suffixes, "vltr_ssltunnel"};
    EXPECT_EQ(ResolverText(s),
              "nameserver 198.18.0.53\nnameserver 2001:db8:1::53\nsearch corp.example lab.example");
}

// A client address goes to the host alone, with its host prefix: a "/0" would make a default route on
// the tunnel ahead of the host's own, a "/1" a half, a "/24" a network the split lists do not grant.
// One route in two spellings goes in once. An IPv6 list that the value rules empty is firewalled as an
// empty one (the chain with its DROP).
TEST(ValidationTest, ClientPrefixesRouteSpellingsAndAnEmptiedList) {
    auto transcript = [](const std::function<void(TunnelParams&)>& edit) {
        Harness h;
        onMissingRules(h.runner);
        TunnelParams p = splitParams();
        edit(p);
        EXPECT_EQ(h.net.connectTunIf(p).outcome, SetupOutcome::Complete);
        return h.runner.Transcript();
    };
    const auto plain = transcript([](TunnelParams&) {});
    for (const auto& [v4, v6] : {std::pair{"203.0.113.10/0", "2001:db8:1::10/0"},
                                 {"203.0.113.10/1", "2001:db8:1::10/1"},
                                 {"203.0.113.10/24", "2001:db8:1::10/64"},
                                 {"::ffff:203.0.113.10/96", "2001:db8:1::10"}}) {
        SCOPED_TRACE(v4);
        EXPECT_EQ(transcript([&](TunnelParams& p) { p.ipv4 = v4, p.ipv6 = v6; }), plain);
    }
    EXPECT_EQ(transcript([](TunnelParams& p) {
                  p.routesV4 = {"203.0.113.0/28", "203.0.113.64/26", "::ffff:203.0.113.0/124",
                                "203.0.113.64/026", "203.0.113.65/26"};
                  p.routesV6 = {"2001:db8:2::/48", "2001:DB8:2::1/48"};
              }),
              plain);
    auto v6rules = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with("ip6tables")) out.push_back(l);
        return out;
    };
    const auto empty =
        v6rules(transcript([](TunnelParams& p) { p.routesV6 = {""}, p.dnsServers = {"203.0.113.53"}; }));
    EXPECT_THAT(empty, Contains("ip6tables -t filter -A koravel -o vltr_ssltunnel -j DROP"));
    EXPECT_EQ(v6rules(transcript([](TunnelParams& p) {
                  p.routesV6 = {"::ffff:0:0/96", "::ffff:198.18.0.0/112"}, p.dnsServers = {"203.0.113.53"};
              })),
              empty);
}

// The name servers are one list for the routes, the firewall and the resolver: a server the tunnel
// cannot carry (IPv6 without a client IPv6 address or below MTU 1280, one after an empty entry, the
// appliance or its proxy, the host's own loopback or an unspecified address, one whose host route failed)
// is in none of them, named in one log line; and the route lists and the servers' host routes are one
// set, each destination once.
TEST(TunnelNetworkTest, OneNameServerListAndOneRouteSet) {
    struct Case {
        const char* name;
        std::function<void(TunnelParams&)> edit;
        std::vector<std::string> leftOut;  // servers that no line names (but a host route that failed)
        std::vector<std::string> once;     // route destinations that go in exactly once
        std::optional<RecordingRunner::Reply> v4HostRoutes{};  // the IPv4 DNS host routes' batch
    };
    const Case cases[] = {
        {"no client IPv6", [](TunnelParams& p) { p.ipv6.clear(); }, {"2001:db8:1::53"}, {"203.0.113.53/32"}},
        {"MTU 1279",
         [](TunnelParams& p) { p.mtu = std::optional<std::uint64_t>(1279); },
         {"2001:db8:1::53"},
         {}},
        {"an empty entry",
         [](TunnelParams& p) {
             p.dnsServers = {"203.0.113.53", "", "203.0.113.57", "2001:db8:1::57"};
         },
         {"203.0.113.57", "2001:db8:1::57"},
         {"203.0.113.53/32"}},
        {"a list's route equal to a server's host route",
         [](TunnelParams& p) {
             p.routesV4 = {"203.0.113.53/32", "203.0.113.64/26"};
             p.routesV6 = {"2001:db8:2::/48", "2001:DB8:1::53/128"};
         },
         {},
         {"203.0.113.53/32", "2001:db8:1::53/128"}},
        {"the appliance, its proxy, loopback, unspecified",
         [](TunnelParams& p) {
             p.dnsServers = {"198.51.100.2", "203.0.113.53", "::ffff:192.0.2.80", "127.0.0.1", "0.0.0.0",
                             "::1",          "::",           "2001:db8:1::53"};
             p.outside = {"::ffff:198.51.100.2", "192.0.2.80"};
         },
         {"198.51.100.2", "192.0.2.80", "127.0.0.1", "0.0.0.0", "::1", "::"},
         {"203.0.113.53/32", "2001:db8:1::53/128"}},
        {"a host route that fails",
         [](TunnelParams& p) {
             p.dnsServers = {"203.0.113.54", "203.0.113.53", "203.0.113.55"};
         },
         {"203.0.113.54", "203.0.113.55"},
         {"203.0.113.53/32"},
         RecordingRunner::Reply{.exitStatus = 1,
                                .err = "RTNETLINK answers: File exists\nCommand failed -:1\n"
                                       "RTNETLINK answers: Network is unreachable\nCommand failed -:3\n"}},
    };
    testsupport::TempDir dir("kv-netconf-servers");
    // The words of a line, a destination's "/N" cut off.
    auto names = [](const std::string& line, const std::string& server) {
        std::size_t at = 0;
        while (at < line.size()) {
            auto end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            auto word = std::string_view(line).substr(at, end - at);
            if (word == server || word.starts_with(server + "/")) return true;
            at = end + 1;
        }
        return false;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir.Path() + "/service.log";
        std::filesystem::remove(log);
        ASSERT_TRUE(logger::InitLogger(log, true));
        Harness h;
        onMissingRules(h.runner);
        if (c.v4HostRoutes) h.runner.On("ip -4 -force -batch -", *c.v4HostRoutes);
        TunnelParams p = splitParams();
        c.edit(p);
        ASSERT_EQ(h.net.connectTunIf(p).outcome, SetupOutcome::Complete);
        logger::Close();
        const auto lines = h.runner.Transcript();
        for (const auto& server : c.leftOut)
            for (const auto& l : lines)
                EXPECT_TRUE(!names(l, server) ||
                            (c.v4HostRoutes && l.starts_with("< route add " + server + "/32 ")))
                    << l;
        EXPECT_THAT(lines, Contains("< nameserver 203.0.113.53"));
        EXPECT_THAT(lines, Contains(::testing::StartsWith("< -A koravel -o vltr_ssltunnel -d 203.0.113.53")));
        for (const auto& dest : c.once)
            EXPECT_EQ(std::count_if(
                          lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with("< route add " + dest + " "); }),
                      1)
                << dest;
        std::string named;
        for (const auto& server : c.leftOut) named += (named.empty() ? "" : " ") + server;
        const std::string text = testsupport::ReadFile(log);
        const std::string line =
            "There could be no ipv4Address or ipv6Address: the DNS servers [" + named + "]";
        EXPECT_EQ(text.find(line) != std::string::npos, !named.empty()) << text;
        EXPECT_EQ(text.find("There could be no") == text.rfind("There could be no"), true) << text;
    }
}

// A client address the host cannot use refuses the set-up before anything is made.
TEST(ValidationTest, AnUnusableClientAddressMakesNothing) {
    struct Case {
        const char *ipv4, *ipv6;
    };
    const Case cases[] = {
        {"0.0.0.0", ""},
        {"127.0.0.1", ""},
        {"224.0.0.1", ""},
        {"255.255.255.255", ""},
        {"169.254.7.1/16", ""},
        {"::ffff:127.0.0.1", ""},
        {"203.0.113.10", "::"},
        {"203.0.113.10", "::1"},
        {"203.0.113.10", "ff02::1"},
        {"", "fe80::10/64"},
        {"203.0.113.10", "::ffff:203.0.113.10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ipv4) + " " + c.ipv6);
        Harness h;
        TunnelParams p = splitParams();
        p.ipv4 = c.ipv4;
        p.ipv6 = c.ipv6;
        auto r = h.net.connectTunIf(p);
        EXPECT_EQ(r.outcome, SetupOutcome::Incomplete);
        EXPECT_FALSE(r.error);
        EXPECT_THAT(h.runner.Calls(), IsEmpty());
        EXPECT_EQ(h.net.Device(), nullptr);
    }
}

TEST(ValidationTest, ResolverTextKeepsOnlyAddressesAndHostNames) {
    DNSSetting s{{"203.0.113.53", "203.0.113.54\nnameserver 198.51.100.66", "x;y", "2001:db8::53"},
                 {"corp.example", "evil\n.example", "a b", "lab-1.example"},
                 "vltr_ssltunnel"};
    EXPECT_EQ(ResolverText(s),
              "nameserver 203.0.113.53\nnameserver 2001:db8::53\nsearch corp.example lab-1.example");
    s.DNSServers = {"203.0.113.53", "", "203.0.113.54"};
    s.Suffixes = {"", "corp.example"};
    EXPECT_EQ(ResolverText(s), "nameserver 203.0.113.53\n");  // the empty entry ends the list; no search
    EXPECT_EQ(ResolverFile(s),
              "# This file was generated by Koravel for use with\n"
              "# the Koravel interface vltr_ssltunnel. It cannot be\n"
              "# removed or altered directly. You may remove this file\n"
              "# by running 'kvcli disconnect' command, or if that\n"
              "# poses problems, run 'umount /etc/resolv.conf'.\n"
              "\n"
              "nameserver 203.0.113.53\n"
              "nameserver 203.0.113.54\n");

    for (const char* bad : {"", ".", "a..b", "-\x01", "a\tb", "x.example\r"})
        EXPECT_FALSE(ValidSuffix(bad)) << bad;
    for (const char* good : {"example", "corp.example.", "a_b.example"})
        EXPECT_TRUE(ValidSuffix(good)) << good;
}

TEST(DnsTest, ResolvconfRecordAndNothingWhenEmpty) {
    RecordingRunner runner;
    DnsConfigurer dns(true, runner);
    ASSERT_TRUE(dns.WriteDNSConf({{"203.0.113.1", "203.0.113.2"}, {"x", "y"}, "vltr_ssltunnel"}));
    ASSERT_TRUE(dns.WriteDNSConf({{}, {}, "vltr_ssltunnel"}));  // no record at all: nothing runs
    auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].line(), "resolvconf -a vltr_ssltunnel -m 0 -x");
    EXPECT_EQ(calls[0].input, "nameserver 203.0.113.1\nnameserver 203.0.113.2\nsearch x y\n");

    runner.On("resolvconf -d", {1, "", ""});
    auto clean = dns.CleanDNSConf({{}, {}, "vltr_ssltunnel"});
    ASSERT_FALSE(clean);
    EXPECT_EQ(clean.error().message,
              "failed to execute cmd resolvconf -d vltr_ssltunnel -f, the err is exit status 1");
}

TEST(DnsTest, Detection) {
    struct Case {
        RecordingRunner::Reply reply;
        bool openresolv;
    };
    const Case cases[] = {{{0, "openresolv 3.12.0\n", ""}, true},
                          {{0, "resolvconf 1.91\n", ""}, false},
                          {{127, "", ""}, false}};
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.On("resolvconf --version", c.reply);
        EXPECT_EQ(DetectOpenresolv(runner), c.openresolv) << c.reply.out;
    }
}

TEST(DnsTest, BindMountWritesTheFileAndUnmountsOnlyItsOwnMount) {
    TempDir tmp("netconf_dns");
    std::filesystem::permissions(tmp.path, std::filesystem::perms(0755));
    const auto& dir = tmp.path;
    DnsPaths paths{(dir / "resolv.conf").string(), (dir / "etc_resolv.conf").string()};
    // A link planted at the file's place is replaced, never followed.
    std::filesystem::create_symlink(dir / "victim", paths.resolverFile);
    RecordingRunner runner;
    DnsConfigurer dns(false, runner, paths);

    ASSERT_TRUE(dns.CleanDNSConf({{}, {}, "vltr_ssltunnel"}));  // nothing mounted yet: no umount
    EXPECT_THAT(runner.Lines(), IsEmpty());

    ASSERT_TRUE(dns.WriteDNSConf({{"203.0.113.53"}, {"corp.example"}, "vltr_ssltunnel"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
    EXPECT_FALSE(std::filesystem::is_symlink(paths.resolverFile));
    EXPECT_EQ((std::filesystem::status(paths.resolverFile).permissions() & std::filesystem::perms::all),
              std::filesystem::perms(0644));
    auto text = kv::ReadFile(paths.resolverFile);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with("\nnameserver 203.0.113.53\nsearch corp.example")) << *text;
    ASSERT_TRUE(dns.CleanDNSConf({{}, {}, "vltr_ssltunnel"}));
    ASSERT_TRUE(dns.CleanDNSConf({{}, {}, "vltr_ssltunnel"}));  // the second clean finds nothing of ours
    EXPECT_THAT(runner.Lines(), ElementsAre("mount -o bind,ro " + paths.resolverFile + " " + paths.resolvConf,
                                            "umount " + paths.resolvConf));
    EXPECT_FALSE(std::filesystem::exists(paths.resolverFile));  // the unmounted file goes with it
}

// The resolver file is only written into a folder of the service's own that nobody else can write;
// otherwise the write fails and nothing is mounted.
TEST(DnsTest, BindMountRefusesAFolderOthersCouldChange) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        void (*plant)(const fs::path& folder);
        const char* error;
    } cases[] = {
        {"writable by others",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0777));
         },
         "is writable by others (mode 0777)"},
        {"writable by its group",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0775));
         },
         "is writable by others (mode 0775)"},
        {"a link to a folder",
         [](const fs::path& f) {
             fs::create_directory(f.string() + ".real");
             fs::create_directory_symlink(f.string() + ".real", f);
         },
         "is not a folder"},
        {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("netconf_dns_folder");
        std::filesystem::permissions(tmp.path, std::filesystem::perms(0755));
        fs::path folder = tmp.path / "koravel";
        c.plant(folder);
        RecordingRunner runner;
        DnsConfigurer dns(false, runner,
                          DnsPaths{(folder / "resolv.conf").string(), tmp.file("etc_resolv.conf")});
        auto w = dns.WriteDNSConf({{"203.0.113.53"}, {}, "vltr_ssltunnel"});
        ASSERT_FALSE(w);
        EXPECT_THAT(w.error().message, ::testing::HasSubstr(c.error));
        EXPECT_THAT(runner.Lines(), IsEmpty());
        EXPECT_TRUE(dns.CleanDNSConf({{}, {}, "vltr_ssltunnel"}));  // nothing of ours to unmount
        EXPECT_THAT(runner.Lines(), IsEmpty());
    }
    // A missing folder is made, for the service's user alone to write.
    TempDir tmp("netconf_dns_folder");
    std::filesystem::permissions(tmp.path, std::filesystem::perms(0755));
    RecordingRunner runner;
    DnsConfigurer dns(false, runner, DnsPaths{tmp.file("koravel/resolv.conf"), tmp.file("etc_resolv.conf")});
    ASSERT_TRUE(dns.WriteDNSConf({{"203.0.113.53"}, {}, "vltr_ssltunnel"}));
    EXPECT_EQ(fs::status(tmp.path / "koravel").permissions() & fs::perms::all, fs::perms(0755));
}

TEST(FirewallTest, LeftoverChainIsRebuiltWithOneJump) {
    RecordingRunner runner;
    runner.On("iptables -t filter -S koravel 1", {0, "-N koravel\n", ""});  // left over
    runner.On("iptables -t filter -N koravel", {0, "", ""});
    runner.On("iptables -t filter -C OUTPUT -j koravel", {1, "", ""});  // the cleanup removed the jump
    runner.On("iptables -t filter -C", {1, "", ""});
    auto fw = Firewall::NewFirewall("koravel", "vltr_ssltunnel", {"203.0.113.0/24", ""}, {}, runner);
    ASSERT_TRUE(fw);
    auto r = fw->Setup();
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.added, ElementsAre("203.0.113.0/24"));
    EXPECT_THAT(r.failed, ElementsAre(""));  // refused without running the filter
    EXPECT_THAT(runner.Transcript(),
                ElementsAre("iptables -t filter -S koravel 1",  //
                            "iptables -t filter -D OUTPUT -j koravel",
                            "iptables -t filter -N koravel",  // clear chain on a missing chain
                            "iptables -t filter -X koravel",  //
                            "iptables -t filter -N koravel", "iptables -t filter -C OUTPUT -j koravel",
                            "iptables -t filter -I OUTPUT 1 -j koravel", "iptables-restore --noflush",
                            "< *filter", "< -A koravel -o vltr_ssltunnel -d 203.0.113.0/24 -j ACCEPT",
                            "< COMMIT", "iptables -t filter -C koravel -o vltr_ssltunnel -j DROP",
                            "iptables -t filter -A koravel -o vltr_ssltunnel -j DROP"));
}

// One ACCEPT rule per network, as a test for the rule before each append would leave it: destinations
// naming a network that came before share its rule and its outcome. A batch the filter refuses (it
// goes in whole or not at all) is added again rule by rule, so only the refused ones fail.
TEST(FirewallTest, OneRulePerNetworkAndARefusedBatchRuleByRule) {
    const std::vector<std::string> v4 = {"203.0.113.0/24", "203.0.113.7/24", "203.0.113.5", "203.0.113.5/32",
                                         "203.0.113.64/26"};
    const std::vector<std::string> v6 = {"2001:db8::/32", "2001:DB8:0::1/32", "2001:db8::1", ""};
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        RecordingRunner runner;
        onMissingRules(runner);
        if (refused) {
            runner.On("iptables-restore", {1, "", "iptables-restore: line 3 failed\n"});
            runner.On("iptables -t filter -A koravel -o tun0 -d 203.0.113.5 ",
                      {1, "", "iptables: Bad rule.\n"});
        }
        auto fw = Firewall::NewFirewall("koravel", "tun0", v4, v6, runner);
        ASSERT_TRUE(fw);
        auto r = fw->Setup();
        ASSERT_TRUE(r.error);
        auto lines = runner.Transcript();
        auto from = std::find(lines.begin(), lines.end(), "iptables-restore --noflush");
        auto to = std::find(lines.begin(), lines.end(), "iptables -t filter -C koravel -o tun0 -j DROP");
        ASSERT_LT(from, to);
        std::vector<std::string> want = {"iptables-restore --noflush",
                                         "< *filter",
                                         "< -A koravel -o tun0 -d 203.0.113.0/24 -j ACCEPT",
                                         "< -A koravel -o tun0 -d 203.0.113.5 -j ACCEPT",
                                         "< -A koravel -o tun0 -d 203.0.113.64/26 -j ACCEPT",
                                         "< COMMIT"};
        if (refused) {
            want.insert(want.end(), {"iptables -t filter -A koravel -o tun0 -d 203.0.113.0/24 -j ACCEPT",
                                     "iptables -t filter -A koravel -o tun0 -d 203.0.113.5 -j ACCEPT",
                                     "iptables -t filter -A koravel -o tun0 -d 203.0.113.64/26 -j ACCEPT"});
        }
        EXPECT_THAT(std::vector<std::string>(from, to), ElementsAreArray(want));
        EXPECT_THAT(
            std::vector<std::string>(
                std::find(lines.begin(), lines.end(), "ip6tables-restore --noflush"),
                std::find(lines.begin(), lines.end(), "ip6tables -t filter -C koravel -o tun0 -j DROP")),
            ElementsAre("ip6tables-restore --noflush", "< *filter",
                        "< -A koravel -o tun0 -d 2001:db8::/32 -j ACCEPT",
                        "< -A koravel -o tun0 -d 2001:db8::1 -j ACCEPT", "< COMMIT"));
        EXPECT_EQ(lines.back(), "ip6tables -t filter -A koravel -o tun0 -j DROP");
        std::vector<std::string> added = {"203.0.113.0/24", "203.0.113.7/24", "203.0.113.64/26"};
        std::vector<std::string> failed = {"203.0.113.5", "203.0.113.5/32"};
        if (!refused) {
            added = {v4[0], v4[1], v4[2], v4[3], v4[4]};
            failed.clear();
        }
        added.insert(added.end(), v6.begin(), v6.begin() + 3);
        failed.push_back("");
        EXPECT_THAT(r.added, ElementsAreArray(added));
        EXPECT_THAT(r.failed, ElementsAreArray(failed));
    }
}

TEST(FirewallTest, Errors) {
    {
        RecordingRunner runner;
        runner.Missing("ip6tables");
        auto fw = Firewall::NewFirewall("koravel", "tun0", {"203.0.113.0/24"}, {}, runner);
        ASSERT_FALSE(fw);
        EXPECT_EQ(fw.error().message, "failed to create IPv6 iptables instance: ip6tables not found");
    }
    {
        RecordingRunner runner;
        auto fw = Firewall::NewFirewall("koravel", "tun0", {}, {}, runner);
        ASSERT_TRUE(fw);
        auto r = fw->Setup();
        EXPECT_TRUE(r.error);
        EXPECT_THAT(runner.Lines(), IsEmpty());
    }
    {
        RecordingRunner runner;
        runner.On("iptables -t filter -S", {1, "", ""});
        runner.On("iptables -t filter -C koravel -o tun0 -j DROP", {1, "", ""});
        runner.On("iptables -t filter -C", {0, "", ""});  // everything else already there
        runner.On("iptables -t filter -A koravel -o tun0 -j DROP", {4, "", "iptables: Resource problem.\n"});
        auto fw = Firewall::NewFirewall("koravel", "tun0", {"203.0.113.0/24"}, {"2001:db8::/32"}, runner);
        auto r = fw->Setup();
        ASSERT_FALSE(r.error);
        EXPECT_EQ(r.error.error().message,
                  "[IPv4] failed to add default outbound DROP rule: running [-A koravel -o tun0 -j DROP]: "
                  "exit status "
                  "4: iptables: Resource problem.");
        for (const auto& l : runner.Lines()) EXPECT_FALSE(l.starts_with("ip6tables")) << l;
    }
    {
        RecordingRunner runner;
        runner.On("iptables -t filter -S", {2, "", "bad"});
        auto fw = Firewall::NewFirewall("koravel", "tun0", {"203.0.113.0/24"}, {}, runner);
        auto r = fw->Setup();
        ASSERT_FALSE(r.error);
        EXPECT_TRUE(r.error.error().message.starts_with("[IPv4] failed to check if chain exists: "))
            << r.error.error().message;
    }
}

TEST(ApplianceRouteTest, HostRouteCommands) {
    struct Case {
        const char* name;
        const char* addr;
        const char* lookup;  // "ip FAMILY route get ADDR" output
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"gateway",
         "203.0.113.80",
         "203.0.113.80 via 198.51.100.1 dev eth0 src 198.51.100.7 uid 0 \n    cache \n",
         {"ip -4 route get 203.0.113.80", "ip route add 203.0.113.80/32 via 198.51.100.1 dev eth0"}},
        {"on-link v4",
         "198.51.100.2",
         "198.51.100.2 dev eth0 src 198.51.100.7 uid 0 \n    cache \n",
         {"ip -4 route get 198.51.100.2", "ip route add 198.51.100.2/32 via 198.51.100.7 dev eth0"}},
        {"on-link v6",
         "2001:db8::2",
         "2001:db8::2 from :: dev eth0 proto kernel src 2001:db8::7 metric 256 pref medium\n",
         {"ip -6 route get 2001:db8::2", "ip route add 2001:db8::2/128 dev eth0"}},
        {"mapped v4",
         "::ffff:203.0.113.80",
         "203.0.113.80 via 198.51.100.1 dev eth0",
         {"ip -4 route get ::ffff:203.0.113.80",
          "ip route add ::ffff:203.0.113.80/32 via 198.51.100.1 dev eth0"}},
        {"src last, no gateway",
         "198.51.100.2",
         "198.51.100.2 dev eth0 src",
         {"ip -4 route get 198.51.100.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRunner runner;
        runner.On("ip -", {0, c.lookup, ""});
        auto r = addApplianceRoute(c.addr, runner);
        EXPECT_THAT(runner.Lines(), ElementsAreArray(c.want));
        if (c.want.size() == 1) {
            EXPECT_EQ(r.error.error().message, "failed to add appliance route");
        }
    }
    RecordingRunner runner;
    auto bad = addApplianceRoute("appliance.example", runner);
    EXPECT_EQ(bad.error.error().message, "failed to parse ip address");
    EXPECT_THAT(runner.Lines(), IsEmpty());
}

TEST(ApplianceRouteTest, ProxyChoiceFileExistsAndRemoval) {
    TempDir tmp("netconf_route");
    const std::string record = tmp.file("apphost-route");
    const std::string lookup = "x via 198.51.100.1 dev eth0 src 198.51.100.7";
    {  // proxy and appliance both IPv4: the route goes to the proxy, and is removed from there
        RecordingRunner runner;
        runner.On("ip -4 route get", {0, lookup, ""});
        ApplianceRoute route(runner, record);
        ProxyRoute proxy{true, std::string("198.51.100.3")};
        ASSERT_TRUE(route.addRouteToAppliance("203.0.113.80", proxy));
        EXPECT_EQ(route.RouteAddress(), "198.51.100.3");
        route.deleteRouteToAppliance("203.0.113.80", proxy);
        EXPECT_THAT(runner.Lines(), ElementsAre("ip -4 route get 198.51.100.3",
                                                "ip route add 198.51.100.3/32 via 198.51.100.1 dev eth0",
                                                "ip route del 198.51.100.3/32 via 198.51.100.1 dev eth0"));
    }
    {  // IPv4 proxy, IPv6 appliance: the route goes to the appliance; proxyRouteHost is kept
        RecordingRunner runner;
        runner.On("ip -6 route get", {0, "2001:db8::80 from :: via 2001:db8::1 dev eth0", ""});
        ApplianceRoute route(runner, record);
        EXPECT_EQ(ApplianceRoute::getApplianceHost("2001:db8::80", {true, std::string("198.51.100.3")}),
                  "2001:db8::80");
        ASSERT_TRUE(route.addRouteToAppliance("2001:db8::80", {true, std::string("198.51.100.3")}));
        EXPECT_EQ(route.RouteAddress(), "2001:db8::80");
        EXPECT_EQ(route.ProxyRouteHost(), "");
        EXPECT_EQ(runner.Lines().back(), "ip route add 2001:db8::80/128 via 2001:db8::1 dev eth0");
    }
    {  // an existing route counts as made; another failure carries the outputs
        RecordingRunner runner;
        runner.On("ip -4 route get", {0, lookup, ""});
        runner.On("ip route add 203.0.113.80/32", {2, "", "RTNETLINK answers: File exists\n"});
        runner.On("ip route add 203.0.113.81/32", {2, "out", "RTNETLINK answers: Network is unreachable\n"});
        ApplianceRoute route(runner, record);
        EXPECT_TRUE(route.addRouteToAppliance("203.0.113.80", {}));
        auto failed = route.addRouteToAppliance("203.0.113.81", {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().Error(), "exit status 2");
        EXPECT_EQ(failed.error().Stdout(), "out");
        EXPECT_EQ(failed.error().Stderr(), "RTNETLINK answers: Network is unreachable\n");
    }
    {  // a proxy that could not be resolved: no route at all
        RecordingRunner runner;
        ApplianceRoute route(runner, record);
        ProxyRoute proxy{true, kv::Fail("lookup failed")};
        auto r = route.addRouteToAppliance("203.0.113.80", proxy);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Error(), "failed to parse proxy server: lookup failed");
        EXPECT_EQ(ApplianceRoute::getApplianceHost("203.0.113.80", proxy), "203.0.113.80");
        EXPECT_THAT(runner.Lines(), IsEmpty());
    }
}

// The record of the routes this process added lets a start after a killed run remove them; a route
// that was already there ("File exists") is not ours and is never recorded.
TEST(ApplianceRouteTest, RecordOfAddedRoutes) {
    TempDir tmp("netconf_record");
    const std::string record = tmp.file("run/apphost-route");
    RecordingRunner runner;
    runner.On("ip -4 route get", {0, "x via 198.51.100.1 dev eth0 src 198.51.100.7", ""});
    runner.On("ip route add 203.0.113.81/32", {2, "", "RTNETLINK answers: File exists\n"});
    ApplianceRoute route(runner, record);

    ASSERT_TRUE(route.addRouteToAppliance("203.0.113.81", {}));
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_TRUE(route.addRouteToAppliance("203.0.113.80", {}));
    EXPECT_EQ(kv::ReadFile(record).value_or(""), "203.0.113.80/32 via 198.51.100.1 dev eth0\n");
    route.deleteRouteToAppliance("203.0.113.80", {});
    EXPECT_FALSE(std::filesystem::exists(record));

    ASSERT_TRUE(route.addRouteToAppliance("203.0.113.80", {}));
    EXPECT_TRUE(std::filesystem::exists(record));
    route.ForgetRoutes();  // the stop deleted the route itself
    EXPECT_FALSE(std::filesystem::exists(record));
}

// The stop removes the routes by what was added, without a lookup (which may find a route the
// tunnel put in front of ours): the start's, one that was there already, and the re-check's. One that
// is gone counts as removed; one that could not be removed stays in the record for the next try.
TEST(ApplianceRouteTest, RemovalByWhatWasAdded) {
    TempDir tmp("netconf_removal");
    const std::string record = tmp.file("apphost-route");
    const std::string lookup = "x via 198.51.100.1 dev eth0 src 198.51.100.7";
    {
        RecordingRunner runner;
        runner.On("ip -4 route get", {0, lookup, ""});
        runner.On("ip route add 203.0.113.81/32", {2, "", "RTNETLINK answers: File exists\n"});
        runner.On("ip route del 203.0.113.81/32", {2, "", "RTNETLINK answers: No such process\n"});
        ApplianceRoute route(runner, record);
        ASSERT_TRUE(route.addRouteToAppliance("203.0.113.80", {}));
        ASSERT_TRUE(route.addRouteToAppliance("203.0.113.81", {}));
        ASSERT_TRUE(route.addRouteToAppliance("203.0.113.80", {}));  // a restart finds its own route
        auto removed = route.RemoveRoutes();
        EXPECT_TRUE(removed.error);
        EXPECT_THAT(runner.Lines(), ElementsAre("ip -4 route get 203.0.113.80",
                                                "ip route add 203.0.113.80/32 via 198.51.100.1 dev eth0",
                                                "ip -4 route get 203.0.113.81",
                                                "ip route add 203.0.113.81/32 via 198.51.100.1 dev eth0",
                                                "ip -4 route get 203.0.113.80",
                                                "ip route add 203.0.113.80/32 via 198.51.100.1 dev eth0",
                                                "ip route del 203.0.113.81/32 via 198.51.100.1 dev eth0",
                                                "ip route del 203.0.113.80/32 via 198.51.100.1 dev eth0"));
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_TRUE(route.RemoveRoutes().error);  // nothing is left to remove
        EXPECT_EQ(runner.Lines().size(), 8u);
    }
    {
        RecordingRunner runner;
        runner.On("ip -4 route get", {0, lookup, ""});
        runner.On("ip route del", {2, "", "RTNETLINK answers: Operation not permitted\n"});
        ApplianceRoute route(runner, record);
        ASSERT_TRUE(route.addRouteToAppliance("203.0.113.80", {}));
        auto failed = route.RemoveRoutes();
        ASSERT_FALSE(failed.error);
        EXPECT_EQ(failed.err, "RTNETLINK answers: Operation not permitted\n");
        EXPECT_EQ(kv::ReadFile(record).value_or(""), "203.0.113.80/32 via 198.51.100.1 dev eth0\n");
        EXPECT_FALSE(route.RemoveRoutes().error);  // tried again
        EXPECT_EQ(runner.Lines().back(), "ip route del 203.0.113.80/32 via 198.51.100.1 dev eth0");
    }
}

TEST(LeftoversTest, RemovesWhatAnEarlierRunLeft) {
    TempDir tmp("netconf_leftovers");
    LeftoverPaths paths{tmp.file("apphost-route"), tmp.file("resolv.conf")};
    // One good record, and lines that must never reach a command.
    ASSERT_TRUE(kv::WriteFileAtomic(paths.appHostRouteFile,
                                    "198.51.100.2/32 via 198.51.100.1 dev eth0\n"
                                    "203.0.113.80/32 dev eth0 table 7\n"
                                    "-h/32 dev eth0\n"
                                    "2001:db8::2/128 dev -eth0\n",
                                    0644));
    RecordingRunner runner;
    runner.On("resolvconf -l", {0, "# resolv.conf from vltr_ssltunnel\nnameserver 203.0.113.53\n", ""});
    DnsConfigurer dns(true, runner);
    RemoveLeftovers(runner, dns, paths);
    EXPECT_THAT(runner.Lines(),
                ElementsAre("ip link show dev vltr_ssltunnel",  //
                            "ip link del dev vltr_ssltunnel", "iptables -t filter -S koravel 1",
                            "iptables -t filter -D OUTPUT -j koravel", "iptables -t filter -F koravel",
                            "iptables -t filter -X koravel", "ip6tables -t filter -S koravel 1",
                            "ip6tables -t filter -D OUTPUT -j koravel", "ip6tables -t filter -F koravel",
                            "ip6tables -t filter -X koravel", "resolvconf -l vltr_ssltunnel",
                            "resolvconf -d vltr_ssltunnel -f",
                            "ip route del 198.51.100.2/32 via 198.51.100.1 dev eth0"));
    EXPECT_FALSE(std::filesystem::exists(paths.appHostRouteFile));

    // A clean host: only the look-ups run. Without openresolv, only a resolver file of ours is unmounted.
    RecordingRunner clean;
    clean.On("ip link show", {1, "", "Device \"vltr_ssltunnel\" does not exist.\n"});
    clean.On("iptables -t filter -S", {1, "", ""});
    clean.On("ip6tables -t filter -S", {1, "", ""});
    DnsConfigurer mounted(false, clean, DnsPaths{tmp.file("shm"), paths.resolvConf});
    ASSERT_TRUE(kv::WriteFileAtomic(paths.resolvConf, "nameserver 198.51.100.1\n", 0644));
    RemoveLeftovers(clean, mounted, paths);
    EXPECT_THAT(clean.Lines(),
                ElementsAre("ip link show dev vltr_ssltunnel", "iptables -t filter -S koravel 1",
                            "ip6tables -t filter -S koravel 1"));
    ASSERT_TRUE(
        kv::WriteFileAtomic(paths.resolvConf, ResolverFile({{"203.0.113.53"}, {}, "vltr_ssltunnel"}), 0644));
    clean.Clear();
    RemoveLeftovers(clean, mounted, paths);
    EXPECT_EQ(clean.Lines().back(), "umount " + paths.resolvConf);
}

TEST(RouteListTest, ListingsAndFullAddressTest) {
    auto v4 = parseRoutesV4(
        "default via 198.51.100.1 dev eth0\n10.1.2.128/25 dev eth1\n169.254.0.0/16 dev eth0 scope link "
        "metric 100\n"
        "127.0.0.0/8 dev lo\n198.51.100.9 dev eth0\n203.0.113.0/24 dev vltr_ssltunnel\n"
        "198.51.100.0/24 dev eth2 proto kernel scope link src 198.51.100.7 linkdown link-down\n",
        "vltr_ssltunnel");
    ASSERT_EQ(v4.size(), 2u);
    EXPECT_EQ(ToString(v4[0]),
              "{Destination:169.254.0.0/16 Gateway: Interface:eth0 Protocol: Scope:link Source: Metric:100 "
              "LinkDown:false}");
    EXPECT_TRUE(v4[1].LinkDown);

    auto v6 = parseRoutesV6(
        "fe80::/64 dev eth0 proto kernel metric 256 pref medium\n::1 dev lo\nff00::/8 dev eth0 multicast\n"
        "2001:db8:0:0:0:0:0:1 dev eth0\n2001:db8::/32 dev vltr_ssltunnel\ndefault via fe80::1 dev eth0\n",
        "vltr_ssltunnel");
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(
        ToString(v6[0]),
        "{Destination:fe80::/64 Gateway: Interface:eth0 Protocol:kernel Metric:256 Source: MTU: AdvMSS: "
        "Pref:medium}");

    EXPECT_TRUE(isValidIPv6("2001:db8:0:0:0:0:0:1"));
    EXPECT_FALSE(isValidIPv6("2001:db8::1"));
    EXPECT_FALSE(isValidIPv6("fe80::/64"));
    EXPECT_FALSE(isValidIPv6("2001:db8:0:0:0:0:0:10000"));
}

TEST(TunInterfaceTest, CloseWakesAReaderAndClosesOnce) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    auto tun = TunInterface::Adopt(sv[0], "t");
    ASSERT_TRUE(tun);
    std::uint8_t packet[] = {0x45, 0, 0, 20};
    ASSERT_EQ(write(sv[1], packet, sizeof packet), 4);
    std::uint8_t buf[64];
    auto n = (*tun)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);

    kv::Result<std::size_t> blocked = 0;
    std::jthread reader([&] { blocked = (*tun)->Read(buf); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE((*tun)->Close());
    reader.join();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "tun interface is closed");
    EXPECT_EQ((*tun)->Fd(), -1);

    // The number may now belong to someone else: a second Close must not touch it.
    int reused = dup(sv[1]);
    ASSERT_TRUE((*tun)->Close());
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
    close(sv[1]);
}

// A socket whose first read fails with ECONNREFUSED once `Fail` sent it a datagram: UDP to a port
// on 127.0.0.1 where nobody listens.
struct RefusingSocket {
    int fd = -1;
    kv::Result<detail::RouteSubscription> Open() {
        kv::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!s || bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return kv::Fail("udp socket");
        // Its own port, which it then leaves: connected to a port without a listener.
        kv::UniqueFd gone(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in b = a;
        b.sin_port = 0;
        len = sizeof b;
        bind(gone.Get(), reinterpret_cast<sockaddr*>(&b), sizeof b);
        getsockname(gone.Get(), reinterpret_cast<sockaddr*>(&b), &len);
        gone = kv::UniqueFd();
        if (connect(s.Get(), reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return kv::Fail("udp connect");
        fd = s.Get();
        return detail::RouteSubscription::Adopt(std::move(s));
    }
    void Fail() const { (void)!send(fd, "x", 1, 0); }
};

// A route notification of the given type, as the kernel sends it.
void notify(int fd, std::uint16_t type) {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    h.nlmsg_type = type;
    char msg[NLMSG_SPACE(sizeof(rtmsg))] = {};
    std::memcpy(msg, &h, sizeof h);
    ASSERT_EQ(send(fd, msg, h.nlmsg_len, 0), static_cast<ssize_t>(h.nlmsg_len));
}

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The watcher outlives a failed subscription socket: it logs the error, subscribes again after its
// pause, notices a change it missed meanwhile, and goes on reading the new subscription.
TEST(NetworkWatcherTest, ASocketErrorIsLoggedAndTheSubscriptionMadeAgain) {
    const auto dir = std::filesystem::temp_directory_path() / ("watcher-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(logger::InitLogger((dir / "service.log").string(), true));

    std::mutex mu;
    std::optional<DefaultRoute> route = DefaultRoute{2, "198.51.100.1"};
    auto setRoute = [&](std::string gw) {
        std::lock_guard lock(mu);
        route = DefaultRoute{2, std::move(gw)};
    };
    RefusingSocket broken;
    int fake = -1;  // the test's end of the second subscription
    std::atomic<int> opens{0}, calls{0};
    WatcherSource source;
    source.subscribe = [&]() -> kv::Result<detail::RouteSubscription> {
        if (++opens == 1) return broken.Open();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
            return kv::Fail("pair");
        fake = sv[1];
        return detail::RouteSubscription::Adopt(kv::UniqueFd(sv[0]));
    };
    source.route = [&] {
        std::lock_guard lock(mu);
        return route;
    };
    source.resubscribePause = std::chrono::milliseconds(20);
    auto watcher = StartNetworkWatcher(
        std::chrono::milliseconds(10), [&] { ++calls; }, source);
    ASSERT_TRUE(watcher);

    setRoute("198.51.100.254");  // changes while the socket is failing
    broken.Fail();
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(opens.load(), 2);

    setRoute("198.51.100.7");
    notify(fake, RTM_NEWROUTE);
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
    watcher->Cancel();
    close(fake);

    const auto log = kv::ReadFile((dir / "service.log").string());
    ASSERT_TRUE(log);
    EXPECT_THAT(*log,
                ::testing::HasSubstr("The route subscription failed, subscribing again: netlink receive: "));
    std::filesystem::remove_all(dir);
}

// A lasting error waits out the pause before each new subscription, and a cancel ends the pause.
TEST(NetworkWatcherTest, ALastingErrorDoesNotSpinAndCancelEndsThePause) {
    RefusingSocket broken;
    std::atomic<int> opens{0};
    WatcherSource source;
    source.subscribe = [&]() -> kv::Result<detail::RouteSubscription> {
        if (++opens == 1) return broken.Open();
        return kv::Fail("still failing");
    };
    source.route = [] { return std::optional<DefaultRoute>(); };
    source.resubscribePause = std::chrono::hours(1);
    auto watcher = StartNetworkWatcher(
        std::chrono::milliseconds(10), [] {}, source);
    ASSERT_TRUE(watcher);
    broken.Fail();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(opens.load(), 1);  // waiting in the pause, not subscribing again and again
    watcher->Cancel();           // returns at once, not after the hour
}

}  // namespace
}  // namespace netconf
