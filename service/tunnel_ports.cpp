/*
 * Gives the tunnel a new login when it reconnects, and records the user name and default profile
 * when it has connected. TunnelRelogin sends one or two actions through authenticate, which turns
 * an unusable reply or a refusal into nullopt, so the first one that fails ends the login with
 * false. TunnelConnected writes to the profile store under the owner's uid.
 */
#include "service/tunnel_ports.h"

#include <exception>
#include <optional>

#include "service/app/auth/auth.h"
#include "service/app/profile/profile.h"
#include "service/pkg/logger/logger.h"

namespace service {
namespace {

using Json = nlohmann::ordered_json;

// One action of the login entry; nullopt (logged) when the reply is unusable or not a success.
std::optional<auth::Data> authenticate(request::Client& client, const auth::AuthParams& params,
                                       const char* what) {
    const std::string reply = auth::Authenticate(client, auth::ToJson(params));
    auto result = auth::DecodeAuthResult(reply);
    if (!result) {
        logger::Errorf("Failed to unmarshal {} result: {}\n", what, result.error());
        return std::nullopt;
    }
    // A success without data is refused too, so the callers may read the result's fields.
    if (result->code != auth::Success || !result->data) {
        logger::Errorf("Unsupport authentication status while reconnecting: {}\n",
                       auth::String(static_cast<auth::ErrorCode>(result->code)));
        return std::nullopt;
    }
    return std::move(result->data);
}

}  // namespace

bool TunnelRelogin(request::Client& client, const Json& profile, int loginMode) {
    std::string logonId;
    // In the other login modes the logon id stays empty.
    if (loginMode == auth::LoginModeApi) {
        auto fetched = authenticate(
            client, {auth::ActionFetchLogonId, auth::LoginModeApi, "", {{"profile", profile}}}, "logonid");
        if (!fetched) return false;
        logonId = fetched->logonId;
    }
    auto data = authenticate(client, {auth::ActionAuthenticate, loginMode, logonId, {{"profile", profile}}},
                             "authenticate");
    if (!data) return false;
    // The code checked in authenticate is not enough: a reply can succeed and still carry another
    // status, which counts as a failed login.
    if (data->status != auth::kStatusSuccess) {
        logger::Debugf("Unsupport authentication status '{}' while reconnecting\n", data->status);
        return false;
    }
    return true;
}

void TunnelConnected(profile::ProfileStore& profiles, uid_t owner, const tunnel::ConnectedProfile& connected) {
    const Json& o = connected.startOptions;
    if (connected.credentials) {
        // A missing id, or one that is not a string, reaches the store as an empty text.
        auto it = o.find("id");
        const std::string id = it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
        profiles.SaveUsernameAndPassword(owner, id, connected.credentials->first);  // the password is never stored
    }
    Json request = Json::object();
    request["profile"] = o;
    // An exception stops here, so it does not reach the tunnel that has just connected; the user
    // name is already handed over by then.
    try {
        profiles.SwitchDefaultProfile(request.dump(), owner);
    } catch (const std::exception& e) {
        logger::Errorf("Failed to switch the default profile: {}\n", e.what());
    }
}

}  // namespace service
