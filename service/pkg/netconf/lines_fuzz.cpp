// libFuzzer target: whatever the appliance puts into the tunnel's addresses, routes, name servers and
// suffixes (every byte, NUL included), and whatever the host's route listings say, each command the
// set-up runs and each line it hands to `ip -batch`, `iptables-restore` or `resolvconf` is one of the
// forms the set-up writes, and each value in it parses back to itself and is one that was allowed:
// the formatted form of an entry that was given. An IPv6 text that carries an IPv4 address goes on only
// as that IPv4 address, and a client address the host cannot use gets no command at all.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/pkg/netconf/fuzz_input.h"
#include "service/pkg/netconf/netconf.h"
#include "service/pkg/netconf/recording_runner.h"
#include "service/pkg/netconf/values.h"

namespace {

using netconf::ParseAddress;
using netconf::ParseNetwork;
using netconf::fuzz::Check;
using netconf::fuzz::Fields;
using netconf::fuzz::Split;

// A comma list split as the session splits it (empty entries kept, repeats dropped).
std::vector<std::string> list(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        auto comma = s.find(',');
        std::string item(s.substr(0, comma));
        if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

// A value written by us: it parses and writes back to the same bytes, and (but for a copy of the
// host's own routes) no IPv6 text is an IPv4-mapped one.
bool ownNetwork(std::string_view t, bool copied = false) {
    auto n = ParseNetwork(t);
    return n && n->Text() == t && (copied || !netconf::CarriesV4Text(t));
}
bool ownAddress(std::string_view t) {
    auto a = ParseAddress(t);
    return a && a->Text() == t && !a->V4Mapped();
}

struct Allowed {
    std::set<std::string> networks;  // routes and client addresses, as formatted
    std::set<std::string> servers;   // name servers, as formatted
    std::set<std::string> suffixes;
    std::string ipv4, ipv6;  // the client addresses as the address commands name them
    std::string gateway;     // the IPv4 one as the routes name it

    // The routes as the host gets them: an IPv4 route written as IPv6 is that IPv4 route, and such a
    // route of the IPv6 list is none; the route lines name the network (host bits cleared), the rules
    // the entry as written from its parse.
    void add(std::set<std::string>& to, const std::vector<std::string>& from, bool v6) {
        for (const auto& e : from)
            if (auto n = netconf::ParseMemberNetwork(e); n && !(v6 && netconf::CarriesV4Text(e))) {
                to.insert(n->Text());
                to.insert(n->Masked().Text());
            }
    }
};

constexpr std::string_view kIface = "vltr_ssltunnel";

// "route add NET [via ADDR] dev IFACE [pref high | metric 10]"; `copied`: a route of the host's listing
// (whatever the listing said, written from its parse).
void checkRouteLine(std::string_view line, const Allowed& a, bool copied) {
    auto t = Split(line, ' ');
    Check(t.size() >= 5 && t[0] == "route" && t[1] == "add" && ownNetwork(t[2], copied));
    std::size_t i = 3;
    std::string_view via;
    if (t[i] == "via") {
        Check(t.size() > i + 1 && ownAddress(t[i + 1]));
        via = t[i + 1];
        i += 2;
    }
    Check(t.size() >= i + 2 && t[i] == "dev" && t[i + 1] == kIface);
    i += 2;
    const std::string net(t[2]);
    if (t.size() == i + 2 && t[i] == "metric" && t[i + 1] == "10") return;  // a copy of the host's route
    if (t.size() == i + 2) {
        Check(t[i] == "pref" && t[i + 1] == "high");
        if (copied) return;
        if (via.empty() && (net == "::/1" || net == "8000::/1")) return;  // tunnel-all
        Check(via.empty() && a.networks.count(net));                      // an IPv6 route
        return;
    }
    Check(t.size() == i);
    const auto slash = net.rfind('/');
    const std::string host = net.substr(0, slash);
    if (via.empty()) {
        Check(net.ends_with("/128") && a.servers.count(host));  // an IPv6 name server
        return;
    }
    Check(!copied && via == a.gateway);
    if (net.ends_with("/32") && a.servers.count(host)) return;  // an IPv4 name server
    Check(a.networks.count(net) || net == "0.0.0.0/1" || net == "128.0.0.0/1");
}

void checkRestore(std::string_view input, const Allowed& a) {
    auto lines = Split(input, '\n');
    Check(!lines.empty() && lines.back().empty());
    lines.pop_back();
    Check(lines.size() >= 2 && lines.front() == "*filter" && lines.back() == "COMMIT");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        auto t = Split(lines[i], ' ');
        if (i + 2 == lines.size() && t.size() == 6) {  // the last restore ends the chain with its DROP rule
            Check(t[0] == "-A" && t[1] == "koravel" && t[2] == "-o" && t[3] == kIface && t[4] == "-j" &&
                  t[5] == "DROP");
            continue;
        }
        Check(t.size() == 8 && t[0] == "-A" && t[1] == "koravel" && t[2] == "-o" && t[3] == kIface &&
              t[4] == "-d" && t[6] == "-j" && t[7] == "ACCEPT");
        Check(ownNetwork(t[5]) &&
              (a.networks.count(std::string(t[5])) || a.servers.count(std::string(t[5]))));
    }
}

void checkResolver(std::string_view text, const Allowed& a) {
    for (auto line : Split(text, '\n')) {
        if (line.empty()) continue;
        auto t = Split(line, ' ');
        if (t[0] == "nameserver") {
            Check(t.size() == 2 && ownAddress(t[1]) && a.servers.count(std::string(t[1])));
            continue;
        }
        Check(t[0] == "search" && t.size() >= 2);
        for (std::size_t i = 1; i < t.size(); ++i) Check(a.suffixes.count(std::string(t[i])) > 0);
    }
}

// Every argument: our own words or a value written by us; never a control byte, a blank or a NUL.
void checkArgv(const std::vector<std::string>& argv, const Allowed& a) {
    for (const auto& arg : argv)
        for (unsigned char c : arg) Check(c > 0x20 && c < 0x7f);
    if (argv.size() >= 4 && argv[0] == "ip" && argv[2] == "address") {
        Check(argv.size() == 7 && argv[3] == "add" && argv[5] == "dev" && argv[6] == kIface);
        Check(argv[4] == (argv[1] == "-4" ? a.ipv4 : a.ipv6));
    }
    const bool filter = argv[0] == "iptables" || argv[0] == "ip6tables";
    for (std::size_t i = 0; filter && i + 1 < argv.size(); ++i)
        if (argv[i] == "-d") Check(a.networks.count(argv[i + 1]) || a.servers.count(argv[i + 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fields f{std::string_view(reinterpret_cast<const char*>(data), size)};
    netconf::TunnelParams p;
    p.ipv4 = f.Next();
    p.ipv6 = f.Next();
    p.routesV4 = list(f.Next());
    p.routesV6 = list(f.Next());
    p.dnsServers = list(f.Next());
    p.suffixes = list(f.Next());
    const std::string routes4 = f.Next(), routes6 = f.Next(), flags = f.Next();
    const unsigned char bits = flags.empty() ? 0 : static_cast<unsigned char>(flags[0]);
    p.tunnelAll = bits & 1;
    p.routeAllTraffic = bits & 2;
    if (bits & 4) p.mtu = std::optional<std::uint64_t>(bits & 8 ? 1200 : 1420);
    const bool refuseRestore = bits & 16;

    Allowed a;
    const auto broadcasts = netconf::LocalBroadcasts();
    auto usable = [&](const netconf::IpAddress& n) {
        return netconf::ClientAddressUnusable(n, broadcasts) == netconf::Unusable::None;
    };
    // The client addresses go in alone (their host prefix).
    auto v4 = netconf::ParseClientAddress(p.ipv4, AF_INET);
    auto v6 = netconf::ParseClientAddress(p.ipv6, AF_INET6);
    // An unusable client address refuses the whole set-up: then nothing runs but the clean-up.
    const bool refused = (v4 && !usable(*v4)) || (v6 && !usable(*v6));
    if (v4 && !refused) a.ipv4 = v4->Text(), a.gateway = v4->Text();
    if (v6 && !refused) a.ipv6 = v6->Text();
    a.add(a.networks, p.routesV4, false);
    a.add(a.networks, p.routesV6, true);
    for (const auto& s : p.dnsServers)
        if (auto ip = netconf::ParseMemberAddress(s)) a.servers.insert(ip->Text());
    for (const auto& s : p.suffixes)
        if (auto n = netconf::DnsName(s)) a.suffixes.insert(*n);

    netconf::RecordingRunner runner;
    runner.On("ip route", {0, routes4});
    runner.On("ip -6 route", {0, routes6});
    runner.On("iptables -t filter -S", {1});
    runner.On("ip6tables -t filter -S", {1});
    runner.On("iptables -t filter -C", {1});
    runner.On("ip6tables -t filter -C", {1});
    if (refuseRestore) {  // the rules then go one by one
        runner.On("iptables-restore", {1});
        runner.On("ip6tables-restore", {1});
    }
    netconf::DnsConfigurer dns(true, runner);
    int peer = -1;
    netconf::TunnelOptions o;
    o.openDevice = [&](const std::string& name) -> kv::Result<std::shared_ptr<netconf::TunInterface>> {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
            return kv::Fail("socketpair");
        peer = sv[1];
        return netconf::TunInterface::Adopt(sv[0], name);
    };
    {
        netconf::TunnelNetwork net(runner, dns, o);
        (void)net.connectTunIf(p);
        (void)net.disconnectTunIf();
    }
    if (peer >= 0) close(peer);
    if (refused) Check(peer < 0 && runner.Calls().empty());

    for (const auto& call : runner.Calls()) {
        checkArgv(call.argv, a);
        const std::string& prog = call.argv[0];
        if ((prog == "ip" || prog == "/sbin/ip") && call.argv.back() == "-") {
            auto lines = Split(call.input, '\n');
            Check(lines.back().empty());
            lines.pop_back();
            for (auto line : lines) checkRouteLine(line, a, prog == "/sbin/ip");
        } else if (prog.ends_with("-restore")) {
            checkRestore(call.input, a);
        } else if (prog == "resolvconf") {
            checkResolver(call.input, a);
        } else {
            Check(call.input.empty());
        }
    }
    // The bind-mounted resolver file: the header naming the interface, then only our lines.
    const std::string file =
        netconf::ResolverFile(netconf::DNSSetting{p.dnsServers, p.suffixes, "vltr_ssltunnel"});
    auto lines = Split(file, '\n');
    Check(lines.size() >= 6 && lines[5].empty());
    for (std::size_t i = 0; i < 5; ++i) Check(lines[i].starts_with("# "));
    std::string rest;
    for (std::size_t i = 6; i < lines.size(); ++i) rest += std::string(lines[i]) + "\n";
    checkResolver(rest, a);
    return 0;
}
