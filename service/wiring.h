// How KRService's components are joined: the dispatcher's handlers, the hooks of the application
// state, and the tunnel's neighbours.
#pragma once

#include "service/app/ipc/dispatcher.h"

namespace service {

// The handlers of the local protocol, bound to the real components.
ipc::Handlers MakeHandlers();

// Registrations made once before start-up: the application state follows the tunnel and the login
// (in this order) and cleans up temporary profiles through the profile store; the tunnel reaches the
// login, the endpoint check and the host networking.
void JoinComponents();

}  // namespace service
