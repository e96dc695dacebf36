// Route look-ups, additions and notifications over rtnetlink (libmnl). Internal to this component.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"

namespace netconf::detail {

struct NlRoute {
    int family = 0;
    int dstLen = 0;
    bool hasDst = false;
    std::string dst;  // address text
    int oif = 0;
    std::string gw;  // address text, empty when none
    int table = 0;
    std::string String() const;
};

// The IPv4 routes of the main table.
kv::Result<std::vector<NlRoute>> ListRoutesV4Main();
// The route entries the kernel uses for `addr` (the matching table entry, with its real prefix).
kv::Result<std::vector<NlRoute>> RouteGet(const std::string& addr);
// A route to dst/dstLen through oif and gw (gw may be empty); gw of the other family is refused by
// the kernel, which is reported as the error.
kv::Result<void> AddRoute(const std::string& dst, int dstLen, int oif, const std::string& gw);

// A socket subscribed to the IPv4 and IPv6 route groups.
class RouteSubscription {
  public:
    static kv::Result<RouteSubscription> Open();
    // A subscription read from a socket given by the caller (a test's stand-in for the kernel).
    static RouteSubscription Adopt(kv::UniqueFd fd) { return RouteSubscription(std::move(fd)); }
    RouteSubscription(RouteSubscription&& o) noexcept = default;
    RouteSubscription& operator=(RouteSubscription&&) = delete;
    int Fd() const { return fd_.Get(); }
    // Reads what is queued (non-blocking) and returns the message types seen (RTM_NEWROUTE, ...).
    kv::Result<std::vector<int>> Drain();

  private:
    explicit RouteSubscription(kv::UniqueFd fd) : fd_(std::move(fd)) {}
    kv::UniqueFd fd_;
};

}  // namespace netconf::detail
