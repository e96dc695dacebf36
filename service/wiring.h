// How KRService's components are joined: the dispatcher's handlers, the hooks of the application
// state, and the tunnel's neighbours.
#pragma once

#include <chrono>

#include "service/app/ipc/dispatcher.h"

namespace service {

// The handlers of the local protocol, bound to the real components.
ipc::Handlers MakeHandlers();

// Registrations made once before start-up: the application state follows the tunnel and the login
// (in this order) and cleans up temporary profiles through the profile store; the tunnel reaches the
// login, the endpoint check and the host networking.
void JoinComponents();

// At start-up, before listening: removes what an earlier run that ended with a tunnel up left on the
// host (device, chains, resolver entry, appliance route). Skipped while another instance holds the
// local port, whose tunnel is not ours to take down.
void RemoveHostLeftovers();

// At shutdown: stops a running or connecting tunnel as StopTunnelRequest does (logout included),
// waiting at most `limit` for it.
void StopTunnelForShutdown(std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace service
