/*
 * Assign stores a new session's parameters under mu_, and InterfaceParams, Addresses and
 * Statistics copy them out under the same lock. Comma-separated texts are split into lists on the
 * way in and joined again for the statistics. Clear restarts the counters, the connected time and
 * the meter but leaves addresses and routes as they are, so they can still be read until the next
 * Assign.
 */
#include "service/app/streamsession/session_state.h"

#include <unordered_set>

namespace streamsession {

namespace {

// Two /1 routes cover a whole family yet are more specific than a /0, so they win over an existing
// default route without replacing it.
constexpr const char* kTunnelAllV4 = "0.0.0.0/1,128.0.0.0/1";
constexpr const char* kTunnelAllV6 = "::/1,8000::/1";

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> newSliceFromStr(std::string_view s) {
    std::vector<std::string> items;
    std::unordered_set<std::string_view> seen;  // views into `s`
    for (;;) {
        auto comma = s.find(',');
        std::string_view item = s.substr(0, comma);
        // remove_prefix moves the view and not the characters, so the views already in `seen` stay
        // valid. "a,,a" gives "a" and "", and an empty text gives a list of one empty item.
        if (seen.insert(item).second) items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return items;
}

void SessionState::Assign(const tunnel::VpnParams& p) {
    std::string v4Routes = p.allowedIPsv4;
    std::string v6Routes = p.allowedIPsv6;
    const bool tunnelAll = p.krTunnelAll == 1;
    if (tunnelAll) {
        // A family without routes stays without them, even with tunnel-all.
        if (!v4Routes.empty()) v4Routes = kTunnelAllV4;
        if (!v6Routes.empty()) v6Routes = kTunnelAllV6;
    }
    std::lock_guard lock(mu_);
    ipv4_ = p.clientIPv4;
    ipv6_ = p.clientIPv6;
    routesV4_ = newSliceFromStr(v4Routes);
    routesV6_ = newSliceFromStr(v6Routes);
    dns_ = newSliceFromStr(p.dns);
    suffixes_ = newSliceFromStr(p.domainSuffixes);
    tunnelAll_ = tunnelAll;
    routeAllTraffic_ = p.krRouteAllTrafficInTunnel == 1;
}

netconf::TunnelParams SessionState::InterfaceParams(const std::string& acknowledgedIpv4) {
    netconf::TunnelParams p;
    std::lock_guard lock(mu_);
    // The acknowledged address is kept, so Addresses and Statistics report it from here on as
    // well.
    if (!acknowledgedIpv4.empty()) ipv4_ = acknowledgedIpv4;
    p.ipv4 = ipv4_;
    p.ipv6 = ipv6_;
    p.routesV4 = routesV4_;
    p.routesV6 = routesV6_;
    p.dnsServers = dns_;
    p.suffixes = suffixes_;
    p.tunnelAll = tunnelAll_;
    p.routeAllTraffic = routeAllTraffic_;
    return p;
}

std::pair<std::string, std::string> SessionState::Addresses() {
    std::lock_guard lock(mu_);
    return {ipv4_, ipv6_};
}

void SessionState::MarkConnected() {
    std::lock_guard lock(mu_);
    connectTime_ = Clock::now();
}

void SessionState::Clear() {
    counters.Reset();
    std::lock_guard lock(mu_);
    connectTime_.reset();
    meter_ = tunnel::ThroughputMeter();
}

tunnel::TunStatistics SessionState::Statistics() {
    tunnel::TunStatistics s;
    const auto now = Clock::now();
    s.recvBytes = counters.recv.load(std::memory_order_relaxed);
    s.sentBytes = counters.sent.load(std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (connectTime_)
        s.connectedSeconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - *connectTime_).count());
    // The cast drops fractions: 900 ms after MarkConnected this is still 0 and the meter is not
    // fed yet.
    if (s.connectedSeconds != 0) {
        meter_.Measure(s.sentBytes, s.recvBytes, now);
        s.throughput = meter_.Current();
    }
    s.ipv4 = ipv4_;
    s.ipv6 = ipv6_;
    s.routesv4 = join(routesV4_);
    s.routesv6 = join(routesV6_);
    s.nameServers = join(dns_);
    s.domainSuffixes = join(suffixes_);
    s.tunnelAll = tunnelAll_;
    return s;
}

}  // namespace streamsession
