// The dispatcher's messages: in which States each request is answered and by which handler, what
// answers it outside them, who may end a login or its tunnel and who may act on it, and
// which requests only read; with the handlers the dispatcher runs itself around its neighbours' (the
// state query, the start of a login and of a tunnel, the reset, and the clean-ups after a session's
// end or a password's change).
#include "service/app/ipc/dispatcher.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "common/jsontext/jsontext.h"
#include "common/jsontext/members.h"
#include "common/kv/cut.h"
#include "service/app/ipc/dispatcher_internal.h"
#include "service/pkg/logger/logger.h"

namespace ipc {

namespace {

using json = nlohmann::ordered_json;

// The answer to a connect notice that ends the login waiting for it.
constexpr std::string_view kDeclineNotice = "decline";

// "noUpgrade": true for JSON true, a number other than 0, or a text that reads as true.
bool readFlag(std::string_view request, std::string_view name) {
    auto member = jsontext::Find(request, name);
    if (!member) return false;
    std::string_view raw = request.substr(member->value.begin, member->value.end - member->value.begin);
    if (raw == "true") return true;
    if (raw == "false" || raw == "null") return false;
    if (auto s = jsontext::StringValue(request, name)) {
        std::string v = *s;
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
        return v == "1" || v == "t" || v == "true";
    }
    if (!raw.empty() && (raw[0] == '-' || std::isdigit(static_cast<unsigned char>(raw[0])))) {
        try {
            return std::stod(std::string(raw)) != 0;
        } catch (...) {
            return true;  // a number too large for a double is not 0
        }
    }
    return false;
}

}  // namespace

bool StateHandler::Holds(State s) const {
    return everyState || std::find(states.begin(), states.end(), s) != states.end();
}

Dispatcher::Dispatcher(kvapp::App& app, Neighbours neighbours) : app_(app), n_(neighbours), table_(256) {
    // A handler of the request and its caller, or of the request alone.
    auto handler = []<class F>(F f) -> IpcHandleFunc {
        if constexpr (std::is_invocable_v<F&, std::string_view, const Caller&>) {
            return f;
        } else {
            return [f = std::move(f)](std::string_view r, const Caller&) { return f(r); };
        }
    };
    auto every = [handler](auto f) {
        return MessageHandler{StateHandler{true, {}, handler(std::move(f))}, std::nullopt, {}};
    };
    auto in = [handler](std::vector<State> states, auto f) {
        return MessageHandler{StateHandler{false, std::move(states), handler(std::move(f))}, std::nullopt, {}};
    };
    auto set = [this](Message m, MessageHandler mh) { table_[static_cast<std::uint8_t>(m)] = std::move(mh); };
    // A handler of a neighbour, whose method takes the request, the caller, both or neither: no reply
    // when the neighbour is missing or throws.
    auto of = [](auto* neighbour, auto method) -> IpcHandleFunc {
        if (!neighbour) return {};
        return [neighbour, method](std::string_view r, const Caller& c) {
            return guardedCall([&]() -> std::optional<std::string> {
                using N = decltype(neighbour);
                if constexpr (std::is_invocable_v<decltype(method), N, std::string_view, const Caller&>)
                    return (neighbour->*method)(r, c);
                else if constexpr (std::is_invocable_v<decltype(method), N, const Caller&>)
                    return (neighbour->*method)(c);
                else if constexpr (std::is_invocable_v<decltype(method), N, std::string_view>)
                    return (neighbour->*method)(r);
                else
                    return (neighbour->*method)();
            });
        };
    };

    std::vector<State> otpStates = {State::NEED_OTP,        State::NEED_TOTP,   State::NEED_TOTP_BIND,
                                    State::NO_TOTP_BIND,    State::NEED_SMS,    State::NEED_BACKUPCODE,
                                    State::OTP_FAILED};
    std::vector<State> resetStates = {State::LOGGING,      State::NEED_CHANGE_PASS, State::NEED_CERT,
                                      State::NEED_CHALLENGE, State::NEED_NEW_PIN,   State::NEED_SYS_PIN,
                                      State::NEED_NEXT_PIN};
    for (auto s = static_cast<std::uint64_t>(State::NEED_OTP); s <= static_cast<std::uint64_t>(State::NEED_SAML_INFO);
         ++s)
        resetStates.push_back(static_cast<State>(s));
    resetStates.push_back(State::CONNECTING);
    // A login that has succeeded and has no tunnel yet (its client went away before starting one)
    // is logged out the same way; nothing else ends it.
    resetStates.push_back(State::LOGON_SUCCESS);

    IpcHandleFunc login = of(n_.login, &Login::Handle);
    set(Message::LoadProfileRequest, every(of(n_.profiles, &Profiles::Load)));
    set(Message::AddProfileRequest, in({State::IDLE}, of(n_.profiles, &Profiles::Add)));
    set(Message::DeleteProfileRequest, in({State::IDLE}, of(n_.profiles, &Profiles::Delete)));
    set(Message::EditProfileRequest, in({State::IDLE, State::CONNECT_NOTICE}, of(n_.profiles, &Profiles::Edit)));
    set(Message::StartConnectionRequest, in({State::IDLE, State::PASSWD_CHANGED},
                                            [this](std::string_view r) { return startConnection(r); }));
    set(Message::DoAuthenticationRequest, in({State::LOGGING}, login));
    set(Message::ConnectNoticeRequest, in({State::CONNECT_NOTICE}, login));
    set(Message::CertificateAuthRequest, in({State::NEED_CERT}, login));
    set(Message::ResetStateRequest, in(resetStates, [this](std::string_view r) { return resetState(r); }));
    set(Message::LoadCertificatesRequest, every(of(n_.certificates, &Certificates::Load)));
    set(Message::AddCertificateRequest, every(of(n_.certificates, &Certificates::Add)));
    set(Message::DeleteCertificateRequest, every(of(n_.certificates, &Certificates::Delete)));
    set(Message::TotpBindRequest, in({State::NEED_TOTP_BIND}, login));
    set(Message::SelectOtpMethodRequest, in(otpStates, login));
    set(Message::QueryOtpMethodsRequest, in(otpStates, login));
    set(Message::OtpAuthRequest, in({State::NEED_OTP, State::NEED_TOTP, State::NEED_TOTP_BIND, State::NEED_SMS,
                                     State::NEED_BACKUPCODE},
                                    login));
    set(Message::QueryLoginStateRequest, in({State::NEED_SAML, State::DUO, State::NEED_SAML_INFO}, login));
    set(Message::EpcCheckRequest, in({State::NEED_EPC}, login));
    set(Message::PdaRegisterRequest, in({State::NEED_PDA_REG}, login));
    set(Message::PdaCheckRequest, in({State::NEED_PDA}, login));
    set(Message::QuerySessionStatusRequest, in({State::CONNECTED, State::CANCELING},
                                               [this](std::string_view r) { return querySessionStatus(r); }));
    set(Message::ChangePasswordRequest, in({State::NEED_CHANGE_PASS, State::CONNECTED},
                                           [this](std::string_view r) { return changePassword(r); }));
    set(Message::StartTunnelRequest, in({State::LOGON_SUCCESS}, [this](std::string_view) { return startTunnel(); }));
    // Answered by handle() with the caller's view (stateQuery); the entry makes it a request of every State.
    set(Message::QueryStateRequest, every([](std::string_view) { return std::optional<std::string>(); }));
    // Also while reconnecting: the reconnect may wait minutes for the appliance, and a stop ends it.
    IpcHandleFunc stopTunnel;
    if (n_.tunnel)
        stopTunnel = [this](std::string_view, const Caller&) {
            return guardedCall([this] { return n_.tunnel->Stop(); });
        };
    set(Message::StopTunnelRequest,
        in({State::CONNECTED, State::CONNECTING, State::RECONNECTING}, stopTunnel));
    set(Message::LoadAboutInfoRequest, every(of(n_.info, &Info::About)));
    set(Message::ClearLogsRequest, every(of(n_.info, &Info::ClearLogs)));
    set(Message::TfaAuthRequest,
        in({State::NEED_NEW_PIN, State::NEED_SYS_PIN, State::NEED_NEXT_PIN, State::NEED_CHALLENGE}, login));
    set(Message::SmartCardAuthRequest, in({State::NEED_CERT_PIN}, login));
    set(Message::GetSettingRequest, every(of(n_.client, &Client::GetSetting)));
    set(Message::SetSettingRequest, every(of(n_.client, &Client::SetSetting)));
    set(Message::SelectProfileRequest, in({State::IDLE}, of(n_.profiles, &Profiles::SwitchDefaultProfile)));
    set(Message::ProxyAuthRequest, in({State::IDLE}, of(n_.client, &Client::ProxyAuth)));
    set(Message::ClearTempVarsRequest, every([this](std::string_view r) -> std::optional<std::string> {
            return guardedCall([&]() -> std::optional<std::string> { return app_.ClearTempVars(r); });
        }));
    // The requests that only read: each store has a lock of its own, so they need not wait for the
    // request that runs.
    auto reads = [this](Message m, std::function<bool(std::string_view)> when) {
        if (auto& entry = table_[static_cast<std::uint8_t>(m)]) entry->readsOnly = std::move(when);
    };
    auto always = [](std::string_view) { return true; };
    reads(Message::QueryStateRequest, always);
    reads(Message::GetSettingRequest, always);
    reads(Message::LoadAboutInfoRequest, always);
    reads(Message::LoadCertificatesRequest, always);
    // The list only: a probe waits for the server, in a turn of its user's own (manageProbe).
    reads(Message::LoadProfileRequest, [this](std::string_view r) {
        return n_.profiles && !guardedCall([&] { return n_.profiles->Probes(r); });
    });
}

Dispatcher::Right Dispatcher::rightOf(std::uint8_t code, State state, std::string_view request) {
    switch (static_cast<Message>(code)) {
        case Message::ResetStateRequest:
        case Message::StopTunnelRequest:
            return Right::Ends;
        // Declining the notice is how a login that waits for it is ended; any other answer goes on.
        case Message::ConnectNoticeRequest:
            return jsontext::StringValue(request, "action").value_or("") == kDeclineNotice ? Right::Ends
                                                                                           : Right::Acts;
        // In IDLE there is no login to act on: these begin one or touch only the stores.
        case Message::StartConnectionRequest:
        case Message::EditProfileRequest:
        case Message::ClearTempVarsRequest:
            return state == State::IDLE ? Right::Anyone : Right::Acts;
        case Message::StartTunnelRequest:
            return Right::Acts;
        default:
            return loginStep(code) ? Right::Acts : Right::Anyone;
    }
}

bool Dispatcher::loginStep(std::uint8_t code) {
    switch (static_cast<Message>(code)) {
        case Message::DoAuthenticationRequest:
        case Message::ConnectNoticeRequest:
        case Message::CertificateAuthRequest:
        case Message::TotpBindRequest:
        case Message::SelectOtpMethodRequest:
        case Message::QueryOtpMethodsRequest:
        case Message::OtpAuthRequest:
        case Message::QueryLoginStateRequest:
        case Message::EpcCheckRequest:
        case Message::PdaRegisterRequest:
        case Message::PdaCheckRequest:
        case Message::QuerySessionStatusRequest:
        case Message::ChangePasswordRequest:
        case Message::TfaAuthRequest:
        case Message::SmartCardAuthRequest:
            return true;
        default:
            return false;
    }
}

bool Dispatcher::owns(const Caller& caller) const {
    return caller.uid && static_cast<std::int64_t>(*caller.uid) == loginOwner_.load();
}

bool Dispatcher::ownsState(const Caller& caller, State state) const {
    return state == State::IDLE || owns(caller);
}

bool Dispatcher::allows(const MessageHandler& entry, std::uint8_t code, State state, std::string_view request,
                        const Caller& caller) const {
    if (!entry.allow || !entry.allow->Holds(state)) return false;
    // A login and its tunnel are ended only by root or the user whose request began that login, and
    // acted on only by that user: an answer from anyone else would send their secrets, or their
    // trust, to an appliance the owner chose (or the owner's to one they chose).
    switch (rightOf(code, state, request)) {
        case Right::Anyone:
            return true;
        case Right::Ends:
            return caller.root || owns(caller);
        case Right::Acts:
            return owns(caller);
    }
    return false;
}

std::optional<std::string> Dispatcher::stateQuery(const Caller& caller) {
    State state = app_.CurrentState();
    const bool own = ownsState(caller, state);
    json reply;
    reply["status"] = 0;
    reply["state"] = static_cast<std::uint64_t>(state);
    if (state == State::CONNECTED) {
        json content = json::object();
        if (n_.tunnel) {
            content["connection"] = guardedCall([this] { return n_.tunnel->Statistics(); });
            // The scripts are handed out once, to the owner's client only: they run as its user.
            if (own) {
                if (auto option = guardedCall([this] { return n_.tunnel->PostScriptsOption(); }))
                    content["postScriptOption"] = *option;
            }
        }
        reply["content"] = std::move(content);
    } else if (auto content = app_.GetContent()) {
        if (own) {
            reply["content"] = content->ToJson();
        } else if (auto shown = content->ForOthers()) {
            reply["content"] = std::move(*shown);
        }
    }
    if (!own) reply["own"] = false;
    // Whatever the lists of the content hold, the reply fits a frame.
    return kvapp::FitReply(reply);
}

std::optional<std::string> Dispatcher::startConnection(std::string_view request) {
    std::string server = jsontext::StringValue(request, "profile.server").value_or("");
    app_.SetDisableZorvik(readFlag(request, "noUpgrade"));
    if (n_.client) {
        // The login runs on the settings as they stand now, read once for its client and its tunnel.
        auto config = n_.client->GetConfig();
        n_.client->BeginLogin(server, config ? std::optional<setting::Config>(*config) : std::nullopt,
                              loginOwner_.load());
        if (!config) {
            logger::Errorf("Failed to get config: {}\n", config.error());
        } else {
            if (config->proxy && config->proxy->enabled && !config->proxy->bypass.empty() &&
                n_.client->CheckBypassRule(server)) {
                config->proxy->enabled = false;  // this copy only; the file keeps its value
            }
            app_.SetCurrentConfig(std::move(*config));
        }
    }
    return loginHandle(request);
}

std::optional<std::string> Dispatcher::loginHandle(std::string_view request) {
    if (!n_.login) return std::nullopt;
    return guardedCall([&]() -> std::optional<std::string> { return n_.login->Handle(request); });
}

std::optional<std::string> Dispatcher::startTunnel() {
    if (!n_.tunnel) return std::nullopt;
    std::string profileText = n_.login ? guardedCall([this] { return n_.login->GetProfile(); }) : std::string();
    json options = jsontext::Parse(profileText).value_or(json());
    if (!options.is_object()) options = json::object();
    options["disableZorvik"] = app_.DisableZorvik();
    if (auto config = app_.CurrentConfig()) {
        options["proxy"] = config->proxy ? json(setting::ToJson(*config->proxy)) : json(nullptr);
    }
    std::string text = options.dump(-1, ' ', false, json::error_handler_t::replace);
    return guardedCall([&] { return n_.tunnel->Start(text); });
}

std::optional<std::string> Dispatcher::resetState(std::string_view request) {
    if (app_.CurrentState() == State::CONNECTING) {
        return n_.tunnel ? guardedCall([&] { return n_.tunnel->Cancel(true); }) : std::nullopt;
    }
    return loginHandle(request);
}

// A session the appliance ended by its schedule ends the login in DISCONNECTED; a tunnel that still
// runs is stopped with it, so the service never reports IDLE with a tunnel up.
std::optional<std::string> Dispatcher::querySessionStatus(std::string_view request) {
    auto reply = loginHandle(request);
    if (app_.CurrentState() == State::DISCONNECTED && n_.tunnel) {
        kv::CutScope cleanUp{std::stop_token()};  // a stop runs to its end, whatever cut the query short
        guardedCall([&] {
            n_.tunnel->StopForLogout();
            return 0;
        });
    }
    return reply;
}

std::optional<std::string> Dispatcher::changePassword(std::string_view request) {
    auto reply = loginHandle(request);
    if (n_.login && guardedCall([&] { return n_.login->IsPasswordChanged(); }) &&
        app_.CurrentState() == State::CONNECTED && n_.tunnel) {
        // A stop runs to its end, whatever cut the change short.
        kv::CutScope cleanUp{std::stop_token()};
        guardedCall([this] { return n_.tunnel->Stop(); });  // its reply is dropped
    }
    return reply;
}

}  // namespace ipc
