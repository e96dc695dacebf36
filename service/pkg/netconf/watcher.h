// Watches the kernel's route notifications (netlink) and calls a function once per burst of changes
// of the IPv4 default route, a debounce time after the last change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/kv/error.h"
#include "service/pkg/netconf/netlink.h"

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

struct WatcherSource;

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
                                                               std::function<void()>, WatcherSource);
    explicit NetworkWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Where the watcher reads from, and how long it waits before it subscribes again after the
// subscription's socket failed. The defaults are the kernel's route groups and its main table.
struct WatcherSource {
    std::function<kv::Result<detail::RouteSubscription>()> subscribe = detail::RouteSubscription::Open;
    std::function<std::optional<DefaultRoute>()> route;  // empty: getDefaultRoute
    std::chrono::milliseconds resubscribePause{1000};
};

// Subscribes to the IPv4 and IPv6 route groups and starts the watcher; returns null (after logging
// "RouteSubscribe error: %v") when the subscription cannot be made. A socket error other than an
// overrun later on is logged and the subscription is made again after the pause; the default
// route is then compared anew, since changes may have passed unseen meanwhile.
std::unique_ptr<NetworkWatcher> StartNetworkWatcher(std::chrono::milliseconds debounce,
                                                    std::function<void()> fn, WatcherSource source = {});

}  // namespace netconf
