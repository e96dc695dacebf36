// The tunnel's ports onto the login and the profile store, as KRService wires them.
#pragma once

#include <nlohmann/json.hpp>

#include "service/app/tunnel/tunnel.h"

namespace profile {
class ProfileStore;
}  // namespace profile

namespace request {
class Client;
}  // namespace request

namespace service {

// A new login with `profile` through `client` for the tunnel's reconnect: in the JSON API the logon
// id is fetched first; true when the appliance accepted the authentication.
bool TunnelRelogin(request::Client& client, const nlohmann::ordered_json& profile, int loginMode);

// What an entry into CONNECTED stores in `profiles`, in the profile of the login's `owner` only: the
// credentials the caching policy allows, then the profile becomes the owner's default one.
void TunnelConnected(profile::ProfileStore& profiles, uid_t owner, const tunnel::ConnectedProfile& connected);

}  // namespace service
