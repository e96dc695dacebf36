// What an earlier run of the service can leave on the host when it ended with a tunnel up and no
// stop ran (it was killed): the tunnel device, the split-tunnel chains, the tunnel's resolver entry
// and the host route to the appliance. RemoveLeftovers takes them away at start-up, before any
// client can start a tunnel, logging each thing it removes.
#pragma once

#include <string>

#include "service/pkg/netconf/dns.h"
#include "service/pkg/netconf/runner.h"

namespace netconf {

struct LeftoverPaths {
    std::string appHostRouteFile;  // the record of ApplianceRoute; kAppHostRouteFile when empty
    std::string resolvConf;        // the bind-mount target of the resolver file; kSystemResolvConf when empty
};

void RemoveLeftovers(Runner& runner, DnsConfigurer& dns, const LeftoverPaths& paths);
// On the real host: SystemRunner(), Resolver() and the fixed paths.
void RemoveLeftovers();

}  // namespace netconf
