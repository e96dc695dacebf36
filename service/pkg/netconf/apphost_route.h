// The host route (/32 or /128) to the appliance, or to its proxy, through the gateway and device the
// host uses for that address before the tunnel comes up; and its re-check after a network change.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "common/kv/error.h"
#include "service/pkg/netconf/runner.h"

namespace netconf {

// The host routes to the appliance this process added and has not deleted, one per line as the
// arguments of "ip route add" ("203.0.113.80/32 via 198.51.100.1 dev eth0"): a start after a run that
// was killed with a tunnel up removes them (RemoveLeftovers).
inline constexpr const char* kAppHostRouteFile = "/run/koravel/apphost-route";

// The tunnel's proxy setting as the route needs it: whether it is enabled and its server turned into
// an IP address text (or the error of that parse).
struct ProxyRoute {
    bool enabled = false;
    kv::Result<std::string> address = std::string();
};

// applianceRouteError and the other failures of a route command.
struct RouteError {
    std::string errMsg;
    std::string stdout_;
    std::string stderr_;
    bool command = false;  // the route command ran and failed (stdout_/stderr_ are its outputs)
    const std::string& Error() const { return errMsg; }
    const std::string& Stdout() const { return stdout_; }
    const std::string& Stderr() const { return stderr_; }
};

struct Gateway {
    std::string device, gateway, source;
};

// discoverGateway: "ip FAMILY route get ADDR" and its "via", "dev" and "src".
kv::Result<Gateway> discoverGateway(const std::string& addr, Runner& runner = SystemRunner());
// One host route; the error is set when the lookup or the command failed (with the outputs).
struct RouteCommand {
    kv::Result<void> error;
    std::string out, err;
    std::vector<std::string> route;  // an add's arguments after "add" (empty when none ran)
};
RouteCommand addApplianceRoute(const std::string& addr, Runner& runner = SystemRunner());
RouteCommand deleteApplianceRoute(const std::string& addr, Runner& runner = SystemRunner());

class ApplianceRoute {
  public:
    // recordFile: where the routes this object added are recorded, so that a later start can remove
    // them after a killed run. debugBuild: a debug build also logs every route the kernel gives to
    // the target.
    explicit ApplianceRoute(Runner& runner = SystemRunner(), std::string recordFile = kAppHostRouteFile,
                            bool debugBuild = false)
        : runner_(&runner), recordFile_(std::move(recordFile)), debugBuild_(debugBuild) {}

    // The address the route must reach: the proxy's when it is enabled, parsed and of the same
    // family as host; else host.
    static std::string getApplianceHost(const std::string& host, const ProxyRoute& proxy);

    // Remembers host and proxy for checkApplianceRoute and adds the route. "File exists" is success,
    // and that route is then taken as this one: it is removed with it.
    std::expected<void, RouteError> addRouteToAppliance(const std::string& host, const ProxyRoute& proxy);
    // Removes the route made by addRouteToAppliance (to the proxy or to host), logging failures.
    void deleteRouteToAppliance(const std::string& host, const ProxyRoute& proxy);
    // Removes every route this object added or took as its own (the start's, and those the re-check
    // added after a network change), each with "ip route del" and the arguments it was added with:
    // no lookup, so a route in front of it (the tunnel's own address, say, when the appliance gave the
    // client its own address) can neither hide it nor be removed in its place. A route that is gone
    // already counts as removed. Those that could not be removed are kept, in the record too, for the
    // next try; the result is the first failure's command and outputs.
    RouteCommand RemoveRoutes();
    // The routes this object added are gone (deleted by the stop): their record is removed.
    void ForgetRoutes();
    // The address of the last route made: the proxy address when it went to the proxy, else host.
    std::string RouteAddress() const;
    std::string ProxyRouteHost() const;

    // The watcher's callback: when the kernel's route to the target is not a /32 leaving through the
    // IPv4 default route's interface, adds one through the default route's gateway (netlink).
    void checkApplianceRoute();

  private:
    struct Added {
        std::vector<std::string> route;  // the arguments after "ip route add"
        bool recorded = false;           // made by us, so in the record file
    };
    // Adds a route to those to remove; `made`: this object made it (it goes into the record file).
    void remember(std::vector<std::string> route, bool made = true);
    // Writes the record file anew from `added_` (removes it when no route of ours is left).
    void writeRecordLocked();

    Runner* runner_;
    std::string recordFile_;
    std::mutex recordMu_;  // leaf: added_ and the record file
    std::vector<Added> added_;
    bool debugBuild_;
    mutable std::mutex mu_;  // guards the three texts and the flag; held only to copy them
    std::string host_;
    ProxyRoute proxy_;
    std::string proxyRouteHost_;
    bool routedToProxy_ = false;
};

}  // namespace netconf
