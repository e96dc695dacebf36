// Watches the kernel's route notifications (netlink) and calls a function once per burst of changes
// of the IPv4 default route, a debounce time after the last change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/kv/error.h"

namespace netconf {

struct DefaultRoute {
    int LinkIndex = 0;
    std::string Gw;  // empty when the route has no gateway
    bool operator==(const DefaultRoute&) const = default;
    std::string String() const;  // "{LinkIndex:2 Gw:198.51.100.1}"
};
// Equal as the watcher compares: both absent, or the same index and gateway text.
bool Equal(const std::optional<DefaultRoute>& a, const std::optional<DefaultRoute>& b);

// The first IPv4 route of the main table without destination; error "no default route".
kv::Result<DefaultRoute> getDefaultRoute();

class NetworkWatcher {
  public:
    ~NetworkWatcher();  // Cancel()
    NetworkWatcher(const NetworkWatcher&) = delete;
    NetworkWatcher& operator=(const NetworkWatcher&) = delete;
    // Ends the watcher and joins its threads: a pending timer never calls; a call already running
    // finishes first. Safe to call more than once.
    void Cancel();

    struct Impl;

  private:
    friend std::unique_ptr<NetworkWatcher> StartNetworkWatcher(std::chrono::milliseconds,
                                                               std::function<void()>);
    explicit NetworkWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Subscribes to the IPv4 and IPv6 route groups and starts the watcher; returns null (after logging
// "RouteSubscribe error: %v") when the subscription cannot be made.
std::unique_ptr<NetworkWatcher> StartNetworkWatcher(std::chrono::milliseconds debounce,
                                                    std::function<void()> fn);

}  // namespace netconf
