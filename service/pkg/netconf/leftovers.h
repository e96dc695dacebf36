// What an earlier run of the service can leave on the host when it ended with a tunnel up and no
// stop ran (it was killed): the tunnel device, the split-tunnel chains, the tunnel's resolver entry
// and the host route to the appliance. RemoveLeftovers takes them away at start-up, before any
// client can start a tunnel, logging each thing it removes.
#pragma once

#include <string>
#include <string_view>

#include "service/pkg/netconf/dns.h"
#include "service/pkg/netconf/runner.h"

namespace netconf {

struct LeftoverPaths {
    std::string appHostRouteFile;  // the record of ApplianceRoute; kAppHostRouteFile when empty
    std::string resolvConf;        // the bind-mount target of the resolver file; kSystemResolvConf when empty
};

void RemoveLeftovers(Runner& runner, DnsConfigurer& dns, const LeftoverPaths& paths);

inline constexpr std::string_view kByAnEarlierRun = "by an earlier run";
// Removes the resolver entry of the interface `iface` when there is one, whoever made it and whether
// or not the interface still exists: with openresolv its record (`resolvconf -d IFACE -f`), otherwise
// a resolver file of ours mounted over `resolvConf` whose header names `iface`. `why` ends the log
// line that tells what was removed ("... left by an earlier run").
void RemoveResolverEntry(Runner& runner, DnsConfigurer& dns, const std::string& iface,
                         const std::string& resolvConf, std::string_view why);
// On the real host: SystemRunner(), Resolver() and the fixed paths.
void RemoveLeftovers();

}  // namespace netconf
