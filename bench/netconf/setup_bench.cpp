// The set-up of a start with long route lists, in the service's own process: the checks, the route set,
// the "ip -batch" inputs, the packet filter's restore inputs and the resolver record of an SSL-VPN or
// DTLS start (netconf::TunnelNetwork::connectTunIf and its teardown), and WireGuard's configuration
// file (NewWireguard and BuildIni) and routes (SetUpPeerRoutes). The programs the set-up runs (ip,
// iptables-restore, resolvconf, wg) are answered at once by a runner that runs nothing, and the device
// is one end of a socketpair, so the figure is the service's own work, which must grow linearly with
// the entries.
//
// BM_HostSetUp and BM_HostTeardown run the same set-up and its teardown on a real host: a network
// namespace of the benchmark's own (root only; skipped otherwise), a real TUN device, the real ip,
// iptables-restore and ip6tables-restore (only resolvconf is answered without running, so the
// machine's resolver stays as it is). The teardown is what a stop waits for: the packet filter's
// clean-up and the device's close, which takes its routes with it.
//
//     build/bench/netconf/kv_setup_bench
//     build/bench/netconf/kv_setup_bench --benchmark_filter=Host   # as root
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/app/wireguard/config.h"
#include "service/app/wireguard/wireguard.h"
#include "service/pkg/netconf/netconf.h"

namespace {

// Answers every program at once, with success.
class NullRunner final : public netconf::Runner {
  public:
    netconf::CommandResult Run(const std::vector<std::string>&, std::string_view) override { return {}; }
    bool Has(std::string_view) override { return true; }
};

// `n` entries, half IPv4 (/32 host routes of 10.0.0.0/8) and half IPv6 (/64 networks), every tenth
// one a second spelling of the entry before it (the repeat check's work).
std::pair<std::vector<std::string>, std::vector<std::string>> routeLists(std::size_t n) {
    std::vector<std::string> v4, v6;
    for (std::size_t i = 0; i < n / 2; ++i) {
        v4.push_back(i % 10 == 9 ? fmt::format("::ffff:10.{}.{}.{}/128", (i - 1) >> 16 & 0xff,
                                               (i - 1) >> 8 & 0xff, (i - 1) & 0xff)
                                 : fmt::format("10.{}.{}.{}/32", i >> 16 & 0xff, i >> 8 & 0xff, i & 0xff));
        v6.push_back(i % 10 == 9 ? fmt::format("2001:DB8:{:x}:{:x}::1/64", (i - 1) >> 16, (i - 1) & 0xffff)
                                 : fmt::format("2001:db8:{:x}:{:x}::/64", i >> 16, i & 0xffff));
    }
    return {v4, v6};
}

// The host's programs, except resolvconf, which is answered at once: the namespace is the network's
// alone, the resolver is the machine's.
class HostRunner final : public netconf::Runner {
  public:
    netconf::CommandResult Run(const std::vector<std::string>& argv, std::string_view input) override {
        if (argv[0] == "resolvconf") return {};
        return netconf::SystemRunner().Run(argv, input);
    }
    netconf::CommandResult RunInterruptible(const std::vector<std::string>& argv, std::string_view input,
                                            const netconf::Interrupt& interrupt) override {
        if (argv[0] == "resolvconf") return {};
        return netconf::SystemRunner().RunInterruptible(argv, input, interrupt);
    }
    bool Has(std::string_view program) override { return netconf::SystemRunner().Has(program); }
};

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

void BM_TunnelSetUp(benchmark::State& state) {
    auto [v4, v6] = routeLists(static_cast<std::size_t>(state.range(0)));
    netconf::TunnelParams p;
    p.ipv4 = "203.0.113.10";
    p.ipv6 = "2001:db8:1::10";
    p.routesV4 = std::move(v4);
    p.routesV6 = std::move(v6);
    p.dnsServers = {"203.0.113.53", "2001:db8:1::53"};
    p.suffixes = {"corp.example"};
    p.mtu = std::optional<std::uint64_t>(1420);
    NullRunner runner;
    netconf::DnsConfigurer dns(true, runner);
    netconf::TunnelOptions options;
    options.openDevice = [](const std::string& name) -> kv::Result<std::shared_ptr<netconf::TunInterface>> {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
            return kv::Fail("socketpair");
        ::close(sv[1]);
        return netconf::TunInterface::Adopt(sv[0], name);
    };
    netconf::TunnelNetwork net(runner, dns, options);
    for (auto _ : state) {
        auto r = net.connectTunIf(p);
        if (r.outcome != netconf::SetupOutcome::Complete) state.SkipWithError("the set-up failed");
        (void)net.disconnectTunIf();
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

netconf::TunnelParams hostParams(std::size_t n) {
    auto [v4, v6] = routeLists(n);
    netconf::TunnelParams p;
    p.ipv4 = "203.0.113.10";
    p.ipv6 = "2001:db8:1::10";
    p.routesV4 = std::move(v4);
    p.routesV6 = std::move(v6);
    p.dnsServers = {"203.0.113.53", "2001:db8:1::53"};
    p.mtu = std::optional<std::uint64_t>(1420);
    return p;
}

// The benchmark's own network namespace, made once (the whole process moves into it).
bool ownNetwork() {
    static const bool made = ::unshare(CLONE_NEWNET) == 0;
    return made;
}

// The real set-up (`teardown` false) or its teardown, timed alone; each iteration makes and removes
// the whole interface.
void hostRun(benchmark::State& state, bool teardown) {
    if (!ownNetwork()) {
        state.SkipWithError("needs root: a network namespace of its own");
        return;
    }
    const auto p = hostParams(static_cast<std::size_t>(state.range(0)));
    HostRunner runner;
    netconf::DnsConfigurer dns(true, runner);
    netconf::TunnelNetwork net(runner, dns, netconf::TunnelOptions{});
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        auto r = net.connectTunIf(p);
        const auto setUp = std::chrono::steady_clock::now();
        if (r.outcome != netconf::SetupOutcome::Complete) {
            state.SkipWithError("the set-up failed");
            break;
        }
        (void)net.disconnectTunIf();
        const auto ended = std::chrono::steady_clock::now();
        state.SetIterationTime(
            std::chrono::duration<double>(teardown ? ended - setUp : setUp - began).count());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HostSetUp(benchmark::State& state) {
    hostRun(state, false);
}

void BM_HostTeardown(benchmark::State& state) {
    hostRun(state, true);
}

tunnel::VpnParams wireguardParams(std::size_t n) {
    auto [v4, v6] = routeLists(n);
    tunnel::VpnParams p;
    p.clientPrivateKey = "YBmSO1nhNsM+vDzZTXFSGfHaXPqJjwpYiUuA6Kx3G1E=";
    p.serverPublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
    p.clientIPv4 = "203.0.113.10";
    p.clientIPv6 = "2001:db8:1::10";
    p.allowedIPsv4 = joined(v4);
    p.allowedIPsv6 = joined(v6);
    p.dns = "203.0.113.53,2001:db8:1::53";
    p.domainSuffixes = "corp.example";
    p.serverPort = 51820;
    p.persistentKeepAlive = 25;
    return p;
}

void BM_WireguardConfig(benchmark::State& state) {
    auto p = wireguardParams(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto w = wireguard::NewWireguard(p, "198.51.100.2", std::nullopt);
        if (!w) state.SkipWithError("the parameters were refused");
        benchmark::DoNotOptimize(wireguard::BuildIni(*w));
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// WireGuard's routes after `wg-quick up` (wireguard::SetUpPeerRoutes): the `wg addconf` input with the
// peer's allowed IPs, which the file leaves out at these lengths, and one "ip -batch" input per family.
void BM_WireguardRoutes(benchmark::State& state) {
    auto p = wireguardParams(static_cast<std::size_t>(state.range(0)));
    auto w = wireguard::NewWireguard(p, "198.51.100.2", std::nullopt);
    if (!w) {
        state.SkipWithError("the parameters were refused");
        return;
    }
    NullRunner runner;
    netconf::Interrupt interrupt;
    const wireguard::Options options;
    for (auto _ : state)
        if (!wireguard::SetUpPeerRoutes(runner, *w, options, interrupt))
            state.SkipWithError("the routes failed");
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The list lengths every benchmark here runs, in milliseconds, with the growth fitted.
void listSizes(benchmark::internal::Benchmark* b) {
    b->Arg(10000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->Complexity();
}

BENCHMARK(BM_TunnelSetUp)->Apply(listSizes);
// A real host's set-up or its teardown takes seconds: one run of each, timed by the benchmark itself.
BENCHMARK(BM_HostSetUp)->Apply(listSizes)->Iterations(1)->UseManualTime();
BENCHMARK(BM_HostTeardown)->Apply(listSizes)->Iterations(1)->UseManualTime();
BENCHMARK(BM_WireguardConfig)->Apply(listSizes);
BENCHMARK(BM_WireguardRoutes)->Apply(listSizes);

}  // namespace

BENCHMARK_MAIN();
