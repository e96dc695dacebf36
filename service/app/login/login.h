// The login: one login manager per process that carries a user's login conversation with the
// appliance, from StartConnectionRequest to LOGON_SUCCESS (or a failure), and the accessors the
// tunnel reads afterwards.
//
//     ipc::Handlers h;                       // the service's start-up; the login knows no ipc
//     h.login = login::Handle;               // every login request; it picks its step by "tag"
//     h.loginReset = login::Reset;
//     h.loginProfile = login::GetProfile;
//     h.isPasswordChanged = login::IsPasswordChanged;
//     login::OnAfterStateUpdate(kvapp::MakeStateHook());
//     login::OnLoginContentUpdate(kvapp::MakeContentHook());
//
// Every login request runs under the dispatcher's request lock. Lock order: the request lock, the
// login manager's lock (taken only to make the per-session key and by Reset, which runs the state
// hooks while holding it), then the application state's lock. The accessors the tunnel reads from
// its own tasks (LoginMode, GetServerType, GetEPCSetting) take no lock of the manager's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/app/auth/auth.h"
#include "service/app/kvapp/kvapp.h"
#include "common/constants/constants.h"

namespace login {

// The appliance kind found at login.
enum class ServerType : int { RVG = 0, UTM = 1 };
// "RVG" for 0, "UTM" for any other value.
std::string String(ServerType type);

// Handles one login request (its JSON, "tag" holding the message code) and answers the JSON of the
// login reply. Always answers; a failed login is answered once and the manager is then reset.
std::optional<std::string> Handle(std::string_view request);

// Ends the login session: state IDLE (the state hooks run), every field cleared, the per-session
// key dropped.
void Reset();

// The held profile as JSON with its password in clear; empty when none is held or the password
// cannot be decrypted.
std::string GetProfile();
// True when the password was changed in this session.
bool IsPasswordChanged();
// The dialect of the current login: 0 the JSON API, 1 the CGI pages.
auth::LoginModeType LoginMode();
ServerType GetServerType();
// The endpoint-check setting of this logon, when one was fetched.
std::optional<auth::EPCSetting> GetEPCSetting();
// The login manager's State.
constants::State CurrentState();

// Hook lists, one each for the process; hooks run in order of registration. A hook must not call
// back into the login.
void OnAfterStateUpdate(kvapp::StateHook hook);
void OnLoginContentUpdate(kvapp::ContentHook hook);

}  // namespace login
