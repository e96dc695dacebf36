// What a tunnel session over the appliance's own protocol knows of itself: the addresses, routes and
// name servers the VPN parameters gave, the time the interface came up and the payload counters.
// The stream transports report their statistics from it and build the interface set-up from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/app/tunnel/tunnel.h"
#include "service/pkg/netconf/netconf.h"

namespace streamsession {

// Payload bytes (IP packets without their framing) once the session carries packets; read by the
// statistics while the loop counts, so relaxed atomics.
struct Counters {
    std::atomic<std::uint64_t> recv{0};
    std::atomic<std::uint64_t> sent{0};
    void Reset() {
        recv.store(0, std::memory_order_relaxed);
        sent.store(0, std::memory_order_relaxed);
    }
};

// A text split at "," with repeats dropped (first occurrences kept, empty items stay).
std::vector<std::string> newSliceFromStr(std::string_view text);

class SessionState {
  public:
    using Clock = std::chrono::steady_clock;

    // Takes the values of a new session; with tunnel-all, each address family's routes become the two
    // halves of that family (when the parameters route it at all).
    void Assign(const tunnel::VpnParams& params);
    // The interface set-up of the assigned values. A non-empty `acknowledgedIpv4` (the address the
    // appliance acknowledged in the negotiation) replaces the assigned IPv4 address first.
    netconf::TunnelParams InterfaceParams(const std::string& acknowledgedIpv4 = {});
    // The assigned IPv4 and IPv6 addresses.
    std::pair<std::string, std::string> Addresses();
    // The connected time counts from now.
    void MarkConnected();
    // No connection any more: counters, connected time and throughput start again.
    void Clear();
    tunnel::TunStatistics Statistics();

    // Payload bytes, counted by the session's loop.
    Counters counters;

  private:
    // Short stores and reads only, nothing else taken under it.
    std::mutex mu_;
    std::string ipv4_, ipv6_;
    std::vector<std::string> routesV4_, routesV6_, dns_, suffixes_;
    bool tunnelAll_ = false;
    bool routeAllTraffic_ = true;
    std::optional<Clock::time_point> connectTime_;
    tunnel::ThroughputMeter meter_;
};

}  // namespace streamsession
