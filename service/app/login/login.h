// The login: the login manager (manager.h) carries a user's login conversation with the appliance,
// from StartConnectionRequest to LOGON_SUCCESS (or a failure), and answers what the tunnel reads
// afterwards. The service's application object owns the one manager and joins it to the others:
//
//     login::LoginManager manager;
//     manager.UseClient(client);            // the HTTPS client, the certificates, the endpoint check
//     manager.addStateHook(state.MakeStateHook());
//     manager.addContentHook(state.MakeContentHook());
//     auto reply = manager.Handle(request);  // every login request; it picks its step by "tag"
//
// Every login request runs under the dispatcher's request lock. Lock order: the request lock, the
// login manager's lock (taken only to make the per-session key and by Reset, which runs the state
// hooks while holding it), then the application state's lock. What the tunnel reads from its own
// tasks (Mode, Kind, EpcSetting) takes no lock of the manager's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/constants/constants.h"
#include "service/app/auth/auth.h"
#include "service/app/kvapp/kvapp.h"

namespace login {

// The appliance kind found at login.
enum class ServerType : int { RVG = 0, UTM = 1 };
// "RVG" for 0, "UTM" for any other value.
std::string String(ServerType type);

}  // namespace login
