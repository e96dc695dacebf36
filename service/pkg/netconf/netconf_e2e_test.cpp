// Real host changes, run only inside the throw-away hosts that testdata/netconf_e2e.sh makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/kv/files.h"
#include "common/kv/process.h"
#include "service/pkg/netconf/netconf.h"

namespace netconf {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// These tests run real ip, iptables and resolver commands through TunnelNetwork, Firewall,
// ApplianceRoute and the network watcher, then read the result back with the host's own listing
// tools. The usual path is a snapshot of the host, a set-up, checks of routes, rules and resolver,
// a teardown and a second snapshot that must equal the first. The tests change one shared host, so
// a change left behind by one would show up in the next. The fixture skips a test before its body
// when the sandbox variable is unset.
class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("NETCONF_SANDBOX")) GTEST_SKIP() << "runs only inside testdata/netconf_e2e.sh";
    }
};

// Gives standard output followed by standard error and drops the exit status, so a caller that
// cares about success compares the text. A program that could not be run yields its error message
// in angle brackets, which no expected listing matches.
std::string sh(std::vector<std::string> argv) {
    auto r = kv::Run(argv);
    if (!r) return "<" + r.error().message + ">";
    return r->out + r->err;
}

// Joins the listings that a set-up can change into one text, so that comparing two snapshots
// proves a full restore. The command line before each listing shows where a difference lies. "ip
// route" lists the main table, so a change in the local table does not appear here.
std::string snapshot() {
    std::string s;
    for (auto argv : std::vector<std::vector<std::string>>{{"ip", "-o", "link"},
                                                           {"ip", "-o", "addr"},
                                                           {"ip", "route"},
                                                           {"ip", "-6", "route"},
                                                           {"iptables", "-S"},
                                                           {"ip6tables", "-S"},
                                                           {"cat", "/etc/resolv.conf"},
                                                           {"findmnt", "-n", "/etc/resolv.conf"}})
        s += "$ " + CommandLine(argv) + "\n" + sh(argv);
    // Duplicate address detection of the link's own address may still be running: not ours.
    for (std::size_t at; (at = s.find(" tentative")) != std::string::npos;) s.erase(at, 10);
    return s;
}

// The blank before "0%" matters: without it "100% packet loss" would match too.
bool ping(const std::string& addr) {
    return sh({"ping", "-c1", "-W2", addr}).find(" 0% packet loss") != std::string::npos;
}

// The split-tunnel baseline that other tests edit. Both name servers lie outside the routed
// networks (.53 is neither in .0 to .15 nor in .64 to .127), so each needs a host route and an
// ACCEPT rule of its own. The MTU is above 1280, so the device carries IPv6.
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

TEST_F(Sandbox, SplitTunnelWithBindMountedResolverAndFullRestore) {
    std::string before = snapshot();
    // With false the resolver file is bind-mounted over /etc/resolv.conf instead of being handed
    // to resolvconf.
    DnsConfigurer dns(false);
    {
        TunnelNetwork net(SystemRunner(), dns, TunnelOptions{});
        auto r = net.connectTunIf(splitParams());
        ASSERT_EQ(r.outcome, SetupOutcome::Complete) << (r.error ? "" : r.error.error().message);
        // The field is a result, not a plain error: holding a value means that nothing failed.
        EXPECT_TRUE(r.error.has_value());

        std::string addr = sh({"ip", "addr", "show", "dev", "vltr_ssltunnel"});
        EXPECT_THAT(addr, HasSubstr("mtu 1420"));
        EXPECT_THAT(addr, HasSubstr("inet 203.0.113.10/32 scope global vltr_ssltunnel"));
        EXPECT_THAT(addr, HasSubstr("inet6 2001:db8:1::10/128 scope global"));
        // The whole listing is compared, so an extra route fails too: two routes of the list plus
        // the name server's host route, which ip prints without its /32. The blank at each line's
        // end is ip's own.
        EXPECT_EQ(sh({"ip", "route", "show", "dev", "vltr_ssltunnel"}),
                  "203.0.113.0/28 via 203.0.113.10 \n"
                  "203.0.113.53 via 203.0.113.10 \n"
                  "203.0.113.64/26 via 203.0.113.10 \n");
        // Substrings are used here because the kernel adds IPv6 routes of its own to the device.
        // The preference tells the two kinds apart: high for the list's routes, the default medium
        // for the name server's host route.
        std::string v6 = sh({"ip", "-6", "route", "show", "dev", "vltr_ssltunnel"});
        EXPECT_THAT(v6, HasSubstr("2001:db8:1::53 metric 1024 pref medium"));
        EXPECT_THAT(v6, HasSubstr("2001:db8:2::/48 metric 1024 pref high"));
        // Order is part of the check: the filter takes the first match, so the DROP must come
        // after the ACCEPT rules. Each rule names the tunnel device, so traffic through other
        // devices falls out of the chain and meets OUTPUT's ACCEPT policy.
        EXPECT_EQ(sh({"iptables", "-S"}),
                  "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-N koravel\n-A OUTPUT -j koravel\n"
                  "-A koravel -d 203.0.113.0/28 -o vltr_ssltunnel -j ACCEPT\n"
                  "-A koravel -d 203.0.113.64/26 -o vltr_ssltunnel -j ACCEPT\n"
                  "-A koravel -d 203.0.113.53/32 -o vltr_ssltunnel -j ACCEPT\n"
                  "-A koravel -o vltr_ssltunnel -j DROP\n");
        EXPECT_EQ(sh({"ip6tables", "-S"}),
                  "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-N koravel\n-A OUTPUT -j koravel\n"
                  "-A koravel -d 2001:db8:2::/48 -o vltr_ssltunnel -j ACCEPT\n"
                  "-A koravel -d 2001:db8:1::53/128 -o vltr_ssltunnel -j ACCEPT\n"
                  "-A koravel -o vltr_ssltunnel -j DROP\n");
        auto resolv = kv::ReadFile("/etc/resolv.conf");
        ASSERT_TRUE(resolv);
        EXPECT_EQ(*resolv,
                  ResolverFile({splitParams().dnsServers, splitParams().suffixes, "vltr_ssltunnel"}));
        EXPECT_THAT(sh({"findmnt", "-n", "-o", "OPTIONS", "/etc/resolv.conf"}), HasSubstr("ro"));

        // A second set-up over a leftover chain (as after a crash) rebuilds it: one jump from OUTPUT.
        auto fw = Firewall::NewFirewall("koravel", "vltr_ssltunnel", {"203.0.113.0/28"}, {});
        ASSERT_TRUE(fw);
        ASSERT_TRUE(fw->Setup().error);
        EXPECT_EQ(sh({"iptables", "-S", "OUTPUT"}), "-P OUTPUT ACCEPT\n-A OUTPUT -j koravel\n");

        // The IPv4 chain now holds the rules of the second Firewall object, yet this teardown has
        // to remove it as well; the snapshot comparison below proves that.
        ASSERT_TRUE(net.disconnectTunIf());
        EXPECT_TRUE(net.disconnectTunIf());  // nothing left: no second umount, no second close
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Sandbox, TunnelAllWithResolvconfRecordAndMtu1279) {
    std::string before = snapshot();
    DnsConfigurer dns(DetectOpenresolv(SystemRunner()));
    // Without openresolv the configurer would take the bind-mount way, and this test would not
    // cover the resolvconf record.
    ASSERT_TRUE(dns.HasResolvConf()) << "openresolv is not installed";
    sh({"ip", "route", "add", "192.168.77.0/24", "via", "198.51.100.1", "dev", "c0"});
    // The teardown must return to this state, with the private route still in place, and not to
    // the state before it was added.
    std::string withPrivate = snapshot();
    TunnelParams p = splitParams();
    p.tunnelAll = true;
    // With false, private networks among the host's routes are left out when the system routes are
    // copied to the tunnel.
    p.routeAllTraffic = false;
    // The two halves are more specific than the host's default route, so they win over it without
    // replacing it.
    p.routesV4 = {"0.0.0.0/1", "128.0.0.0/1"};
    p.routesV6 = {"::/1", "8000::/1"};
    p.mtu = std::optional<std::uint64_t>(1279);
    {
        TunnelNetwork net(SystemRunner(), dns, TunnelOptions{});
        auto r = net.connectTunIf(p);
        ASSERT_EQ(r.outcome, SetupOutcome::Complete);
        EXPECT_THAT(sh({"ip", "link", "show", "vltr_ssltunnel"}), HasSubstr("mtu 1279"));
        // The copy of the host's own link network carries metric 10; with the same metric as the
        // original the kernel would refuse it as existing.
        EXPECT_EQ(sh({"ip", "route", "show", "dev", "vltr_ssltunnel"}),
                  "0.0.0.0/1 via 203.0.113.10 \n"
                  "128.0.0.0/1 via 203.0.113.10 \n"
                  "198.51.100.0/24 scope link metric 10 \n"
                  "203.0.113.53 via 203.0.113.10 \n");  // the private 192.168.77.0/24 is not copied
        // Neither the two halves nor a copied system route may be there: those are the IPv6 routes
        // added with high preference.
        EXPECT_THAT(sh({"ip", "-6", "route", "show", "dev", "vltr_ssltunnel"}), Not(HasSubstr("pref high")));
        // Tunnel-all mode makes no chain, so the name must not occur at all.
        EXPECT_THAT(sh({"iptables", "-S"}), Not(HasSubstr("koravel")));
        auto resolv = kv::ReadFile("/etc/resolv.conf");
        ASSERT_TRUE(resolv);
        // Below MTU 1280 the device carries no IPv6: the IPv6 name server, which no route could take into
        // the tunnel, is not given to the resolver either.
        EXPECT_THAT(*resolv, HasSubstr("nameserver 203.0.113.53\n"));
        EXPECT_THAT(*resolv, Not(HasSubstr("2001:db8:1::53")));
        EXPECT_THAT(*resolv, HasSubstr("search corp.example lab.example\n"));
        ASSERT_TRUE(net.disconnectTunIf());
    }
    EXPECT_EQ(snapshot(), withPrivate);
    sh({"ip", "route", "del", "192.168.77.0/24"});
    EXPECT_EQ(snapshot(), before);
}

// Thousands of routes and rules go in through a few batches; a route the kernel refuses inside a
// batch fails the set-up, which takes back everything, and a failing DNS host route does not.
TEST_F(Sandbox, BatchesOfRoutesAndRulesAndAFailureInsideOne) {
    const std::string before = snapshot();
    DnsConfigurer dns(DetectOpenresolv(SystemRunner()));
    TunnelParams p = splitParams();
    p.routesV4.clear();
    // The step is the size of the network, 128 addresses for a /25 and 2 for a /31, so the lengths
    // give 2 + 4 + 8 + 16 + 32 + 64 + 128 = 254 distinct routes.
    for (int len = 25; len <= 31; ++len)
        for (int at = 0; at < 256; at += 1 << (32 - len)) p.routesV4.push_back(fmt::format("203.0.113.{}/{}", at, len));
    p.routesV6.clear();
    // The last index, 2999, is bb7 in hexadecimal, the network looked for below as proof that the
    // end of the batch arrived.
    for (int i = 0; i < 3000; ++i) p.routesV6.push_back(fmt::format("2001:db8:100:{:x}::/64", i));
    p.dnsServers = {"203.0.113.53", "203.0.113.53", "2001:db8:1::53"};  // the second host route exists
    {
        TunnelNetwork net(SystemRunner(), dns, TunnelOptions{});
        auto r = net.connectTunIf(p);
        ASSERT_EQ(r.outcome, SetupOutcome::Complete) << (r.error ? "" : r.error.error().message);
        auto count = [](const std::string& text, const std::string& what) {
            std::size_t n = 0;
            for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
            return n;
        };
        const std::string v4 = sh({"ip", "route", "show", "dev", "vltr_ssltunnel"});
        // The 254 routes of the list and one host route for the name server, although that server
        // is listed twice.
        EXPECT_EQ(count(v4, " via 203.0.113.10 \n"), 254u + 1);
        EXPECT_THAT(v4, HasSubstr("203.0.113.128/25 via 203.0.113.10 \n"));
        EXPECT_THAT(v4, HasSubstr("203.0.113.254/31 via 203.0.113.10 \n"));
        EXPECT_THAT(v4, HasSubstr("203.0.113.53 via 203.0.113.10 \n"));
        const std::string v6 = sh({"ip", "-6", "route", "show", "dev", "vltr_ssltunnel"});
        // The name server's host route is not counted: it has no /64 and its preference is medium.
        EXPECT_EQ(count(v6, "::/64 metric 1024 pref high"), 3000u);
        EXPECT_THAT(v6, HasSubstr("2001:db8:100:bb7::/64 metric 1024 pref high"));
        EXPECT_THAT(v6, HasSubstr("2001:db8:1::53 metric 1024 pref medium"));
        const std::string rules4 = sh({"iptables", "-S", "koravel"});
        // 203.0.113.53 twice is one rule, as before a rule was tested for before it was appended.
        EXPECT_EQ(count(rules4, "-j ACCEPT\n"), 254u + 1);
        EXPECT_THAT(rules4, HasSubstr("-A koravel -d 203.0.113.0/25 -o vltr_ssltunnel -j ACCEPT\n-A koravel -d "
                                      "203.0.113.128/25 -o vltr_ssltunnel -j ACCEPT\n"));
        // The name server's rule follows those of the list and the DROP closes the chain. An
        // ACCEPT after the DROP would never be reached.
        EXPECT_TRUE(rules4.ends_with("-A koravel -d 203.0.113.53/32 -o vltr_ssltunnel -j ACCEPT\n"
                                     "-A koravel -o vltr_ssltunnel -j DROP\n"))
            << rules4.substr(rules4.size() - 200);
        const std::string rules6 = sh({"ip6tables", "-S", "koravel"});
        EXPECT_EQ(count(rules6, "-j ACCEPT\n"), 3000u + 1);
        EXPECT_TRUE(rules6.ends_with("-A koravel -d 2001:db8:100:bb7::/64 -o vltr_ssltunnel -j ACCEPT\n"
                                     "-A koravel -d 2001:db8:1::53/128 -o vltr_ssltunnel -j ACCEPT\n"
                                     "-A koravel -o vltr_ssltunnel -j DROP\n"));
        EXPECT_EQ(sh({"iptables", "-S", "OUTPUT"}), "-P OUTPUT ACCEPT\n-A OUTPUT -j koravel\n");
        ASSERT_TRUE(net.disconnectTunIf());
    }
    EXPECT_EQ(snapshot(), before);

    // A route of the IPv6 list equal to the name server's host route goes in once, with the set-up.
    {
        TunnelNetwork net(SystemRunner(), dns, TunnelOptions{});
        // Written in upper case on purpose: the comparison with the name server's host route has
        // to go by the address and not by its spelling.
        p.routesV6[300] = "2001:DB8:1::53/128";
        auto r = net.connectTunIf(p);
        ASSERT_EQ(r.outcome, SetupOutcome::Complete);
        const std::string v6 = sh({"ip", "-6", "route", "show", "dev", "vltr_ssltunnel"});
        // Equal first and last positions mean at most one occurrence. They are also equal when the
        // text is missing, which the next check rules out.
        EXPECT_EQ(v6.find("2001:db8:1::53 "), v6.rfind("2001:db8:1::53 ")) << "the host route twice";
        EXPECT_NE(v6.find("2001:db8:1::53 "), std::string::npos);
        ASSERT_TRUE(net.disconnectTunIf());
    }
    EXPECT_EQ(snapshot(), before);

    // The kernel refuses the 101st IPv4 route, the host's own link: the set-up is taken back.
    {
        TunnelNetwork net(SystemRunner(), dns, TunnelOptions{});
        p.routesV4[100] = "198.51.100.0/24";
        auto r = net.connectTunIf(p);
        EXPECT_EQ(r.outcome, SetupOutcome::RouteFailed);
        ASSERT_FALSE(r.error);
        EXPECT_EQ(r.error.error().message, "RTNETLINK answers: File exists");
        // No teardown was called here: the failed set-up itself must have removed the device, and
        // its addresses and first 100 routes with it.
        EXPECT_EQ(sh({"ip", "link", "show", "vltr_ssltunnel"}), "Device \"vltr_ssltunnel\" does not exist.\n");
    }
    EXPECT_EQ(snapshot(), before);
}

// The real host's programs, with the IPv6 routes' batch held running once its routes are in place:
// a set-up caught in its middle, which only a kill ends.
class HeldBatchRunner : public Runner {
  public:
    CommandResult Run(const std::vector<std::string>& argv, std::string_view input) override {
        return SystemRunner().Run(argv, input);
    }
    // Passes commands on unchanged except the batch of the IPv6 list. The name servers' batch has
    // an extra -force, so it does not match and is not held.
    CommandResult RunInterruptible(const std::vector<std::string>& argv, std::string_view input,
                                   const Interrupt& interrupt) override {
        if (CommandLine(argv) != "ip -6 -batch -") return SystemRunner().RunInterruptible(argv, input, interrupt);
        // Set before the batch starts, so it says that the step was reached and not that the
        // routes are in. The test therefore looks for the last route as well.
        held = true;
        // The shell hands its input to ip, and the sleep starts only if ip succeeds. The exec
        // turns the shell itself into the sleep, so killing that process leaves no child behind.
        return SystemRunner().RunInterruptible({"sh", "-c", "ip -6 -batch - && exec sleep 60"}, input, interrupt);
    }
    bool Has(std::string_view program) override { return SystemRunner().Has(program); }
    // Atomic because the set-up's thread writes it while the test's thread polls it.
    std::atomic<bool> held{false};
};

TEST_F(Sandbox, CancelKillsTheRunningBatchAndTakesTheHostBack) {
    const std::string before = snapshot();
    DnsConfigurer dns(DetectOpenresolv(SystemRunner()));
    HeldBatchRunner runner;
    TunnelNetwork net(runner, dns, TunnelOptions{});
    TunnelParams p = splitParams();
    for (int i = 0; i < 2000; ++i) p.routesV6.push_back(fmt::format("2001:db8:100:{:x}::/64", i));
    SetupResult result;
    // The thread works on net, p and result by reference. Declared after them, it is joined before
    // they are destroyed, even when an assertion ends the test early.
    std::jthread setUp([&] { result = net.connectTunIf(p); });
    // Waits through up to 300 pauses of 100 ms for the last route of the batch: index 1999 is 7cf
    // in hexadecimal. The batch runs in order, so the earlier routes are in by then.
    for (int i = 0; i < 300; ++i) {
        if (runner.held && sh({"ip", "-6", "route", "show", "dev", "vltr_ssltunnel"}).find("2001:db8:100:7cf::/64") !=
                               std::string::npos)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_THAT(sh({"ip", "-6", "route", "show", "dev", "vltr_ssltunnel"}), HasSubstr("2001:db8:100:7cf::/64"));
    const auto since = std::chrono::steady_clock::now();
    net.Cancel();
    setUp.join();
    // The held command would sleep for 60 seconds, so ending within 5 shows that it was killed and
    // not waited for. The time includes taking the host back.
    EXPECT_LT(std::chrono::steady_clock::now() - since, 5s);
    EXPECT_EQ(result.outcome, SetupOutcome::Cancelled);
    EXPECT_EQ(snapshot(), before);
}

// With offloads every read starts with the virtio_net_hdr; without, with the IP header.
TEST_F(Sandbox, DeviceWithAndWithoutOffloads) {
    for (bool offload : {true, false}) {
        SCOPED_TRACE(offload);
        DnsConfigurer dns(DetectOpenresolv(SystemRunner()));
        TunnelOptions o;
        o.offload = offload;
        TunnelNetwork net(SystemRunner(), dns, o);
        TunnelParams p = splitParams();
        p.dnsServers.clear();
        ASSERT_EQ(net.connectTunIf(p).outcome, SetupOutcome::Complete);
        auto dev = net.Device();
        ASSERT_TRUE(dev);
        EXPECT_EQ(dev->VnetHdr(), offload);
        // Shifts the packet offsets below: with offloads the IP header starts at byte 10, its
        // protocol is byte 19 and the low byte of the UDP destination port is byte 33; without
        // them these are bytes 0, 9 and 23.
        const std::size_t at = offload ? 10 : 0;  // sizeof(struct virtio_net_hdr)
        sh({"bash", "-c", "echo probe > /dev/udp/203.0.113.1/9"});
        bool seen = false;
        // Larger than the biggest IP packet, 65535 bytes, plus the header in front, so a read is
        // never cut short by the buffer.
        std::vector<std::uint8_t> buf(70000);
        // Other packets may come first, so up to 20 reads are tried until the probe turns up.
        for (int i = 0; i < 20 && !seen; ++i) {
            pollfd wait{dev->Fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&wait, 1, 5000), 1) << "nothing read from the device";
            auto n = dev->Read(buf);
            ASSERT_TRUE(n);
            // IPv4, UDP, to port 9 (the device also sees IPv6 neighbour discovery).
            seen = *n > at + 28 && buf[at] == 0x45 && buf[at + 9] == 17 && buf[at + 23] == 9;
            if (offload && seen) {
                EXPECT_EQ(buf[1], 0) << "gso_type of a plain packet";
            }
        }
        EXPECT_TRUE(seen);
        ASSERT_TRUE(net.disconnectTunIf());
    }
}

TEST_F(Sandbox, ApplianceRouteViaGatewayOnLinkAndToProxy) {
    struct Case {
        const char* name;
        std::string host;
        // Empty means no proxy. With a proxy address the host route goes to the proxy in place of
        // the appliance, as the third case shows.
        ProxyRoute proxy;
        const char* route;  // the line "ip route" shows for it
    };
    // On the link there is no gateway to name, so the route goes via the host's own address,
    // 198.51.100.7.
    const Case cases[] = {
        {"via gateway", "203.0.113.80", {}, "203.0.113.80 via 198.51.100.1 dev c0"},
        {"on the link", "198.51.100.2", {}, "198.51.100.2 via 198.51.100.7 dev c0"},
        {"to the proxy",
         "203.0.113.80",
         {true, std::string("203.0.113.81")},
         "203.0.113.81 via 198.51.100.1 dev c0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = snapshot();
        ApplianceRoute route;
        auto added = route.addRouteToAppliance(c.host, c.proxy);
        ASSERT_TRUE(added) << added.error().Error() << added.error().Stderr();
        EXPECT_THAT(sh({"ip", "route"}), HasSubstr(c.route));
        // Forgets resolved link addresses, so the ping has to resolve its next hop again through
        // the new route. A cached entry could hide a route that cuts the appliance off.
        sh({"ip", "neigh", "flush", "all"});
        EXPECT_TRUE(ping(route.RouteAddress())) << "the appliance is cut off by its own host route";
        route.deleteRouteToAppliance(c.host, c.proxy);
        EXPECT_EQ(snapshot(), before);
    }
}

// The appliance gave the client its own address (an IPCP Nak): the tunnel's address puts a local
// route to it in front of the host route. The stop still removes the host route it added, and only
// that.
TEST_F(Sandbox, ApplianceRouteRemovedWhileTheTunnelHoldsTheAppliancesAddress) {
    std::string before = snapshot();
    ApplianceRoute route;
    ASSERT_TRUE(route.addRouteToAppliance("203.0.113.80", {}));
    ASSERT_EQ(sh({"ip", "tuntap", "add", "dev", "kvtest0", "mode", "tun"}), "");
    sh({"ip", "addr", "add", "203.0.113.80/32", "dev", "kvtest0"});
    sh({"ip", "link", "set", "kvtest0", "up"});
    // Makes sure the situation is real: a lookup now answers with the local route, so a removal
    // that relied on a lookup would not find the host route.
    ASSERT_THAT(sh({"ip", "-4", "route", "get", "203.0.113.80"}), HasSubstr("local 203.0.113.80"));
    route.deleteRouteToAppliance("203.0.113.80", {});
    EXPECT_THAT(sh({"ip", "route"}), Not(HasSubstr("203.0.113.80 via")));
    // Checked separately because the snapshot does not list the local table. This route goes when
    // the device is deleted below.
    EXPECT_THAT(sh({"ip", "route", "show", "table", "local"}), HasSubstr("local 203.0.113.80 dev kvtest0"));
    sh({"ip", "link", "del", "kvtest0"});
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Sandbox, WatcherCallsOncePerBurstAndTheCheckReAddsTheRoute) {
    ApplianceRoute route;
    ASSERT_TRUE(route.addRouteToAppliance("203.0.113.80", {}));
    std::atomic<int> calls = 0;
    // The first argument is the quiet time after which a burst leads to one call. The callback
    // runs the check that adds the host route again through the current gateway.
    auto watcher = StartNetworkWatcher(300ms, [&] {
        ++calls;
        route.checkApplianceRoute();
    });
    ASSERT_NE(watcher, nullptr);

    // Routes that leave the default route alone: no call.
    sh({"ip", "route", "add", "203.0.113.128/25", "via", "198.51.100.1"});
    sh({"ip", "-6", "route", "add", "2001:db8:9::/48", "dev", "c0"});
    // Three times the quiet time, so a timer started by mistake would have fired by now.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(calls, 0);

    // The default moves to the other gateway in a burst; the old host route is gone meanwhile.
    sh({"ip", "route", "del", "203.0.113.80/32"});
    sh({"ip", "route", "replace", "default", "via", "198.51.100.2", "dev", "c0"});
    sh({"ip", "route", "replace", "default", "via", "198.51.100.1", "dev", "c0"});
    // The burst ends on the other gateway, so the default route really differs from the one at the
    // start.
    sh({"ip", "route", "replace", "default", "via", "198.51.100.2", "dev", "c0"});
    // Waits up to 2.5 seconds for the first call; the longer sleep after it gives a wrong second
    // call time to show.
    for (int i = 0; i < 50 && calls == 0; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(sh({"ip", "route"}), HasSubstr("203.0.113.80 via 198.51.100.2 dev c0 \n"));
    EXPECT_TRUE(ping("203.0.113.80"));

    // A pending timer does not call after Cancel.
    sh({"ip", "route", "replace", "default", "via", "198.51.100.1", "dev", "c0"});
    // Long enough for the change to be noticed, yet well below the 300 ms quiet time, so the
    // cancel meets a pending timer. The 600 ms afterwards outlast what was left of it.
    std::this_thread::sleep_for(50ms);
    watcher->Cancel();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(calls, 1);

    sh({"ip", "route", "del", "203.0.113.128/25"});
    sh({"ip", "-6", "route", "del", "2001:db8:9::/48"});
    sh({"ip", "route", "del", "203.0.113.80/32"});
}

}  // namespace
}  // namespace netconf
