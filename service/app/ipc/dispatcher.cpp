#include "service/app/ipc/dispatcher.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "service/locale/locale.h"
#include "common/jsontext/jsontext.h"
#include "common/jsontext/members.h"
#include "common/kv/cut.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "common/tlv/tlv.h"

namespace ipc {

namespace {

using json = nlohmann::ordered_json;

// A request or reply as its log lines show it: masked, and cut to a few KiB with its length.
std::string masked(std::string_view text) {
    return mask::MaskForLog(text);
}

std::string messageText(std::uint8_t code) { return constants::String(static_cast<Message>(code)); }

// A handler call never lets an exception out: a failing handler answers as one without a reply.
template <class F>
auto guardedCall(const F& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        logger::Errorf("Handler failed: {}\n", e.what());
    } catch (...) {
        logger::Errorf("Handler failed with an unknown exception\n");
    }
    return {};
}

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

bool isEndState(State s) {
    return s == State::DISCONNECTED || s == State::CONNECTING_FAILED || s == State::LOGGING_FAILED;
}

}  // namespace

bool StateHandler::Holds(State s) const {
    return everyState || std::find(states.begin(), states.end(), s) != states.end();
}

void FairLock::lock() {
    std::unique_lock guard(mu_);
    if (!held_ && queue_.empty() && ahead_.empty()) {
        held_ = true;
        ++turn_;
        return;
    }
    Waiter me;
    queue_.push_back(&me);
    me.cv.wait(guard, [&] { return me.granted; });
}

bool FairLock::lock(std::stop_token stop, bool ahead) {
    std::unique_lock guard(mu_);
    if (stop.stop_requested()) return false;
    if (!held_ && queue_.empty() && ahead_.empty()) {
        held_ = true;
        ++turn_;
        return true;
    }
    Waiter me;
    auto& line = ahead ? ahead_ : queue_;
    line.push_back(&me);
    if (me.cv.wait(guard, stop, [&] { return me.granted; })) return true;
    line.erase(std::find(line.begin(), line.end(), &me));  // not granted: still queued
    return false;
}

bool FairLock::try_lock() {
    std::lock_guard guard(mu_);
    if (held_ || !queue_.empty() || !ahead_.empty()) return false;
    held_ = true;
    ++turn_;
    return true;
}

void FairLock::unlock() {
    std::lock_guard guard(mu_);
    auto& line = ahead_.empty() ? queue_ : ahead_;
    if (line.empty()) {
        held_ = false;
        return;
    }
    // Handed over: the lock stays held, by the first waiter now.
    Waiter* next = line.front();
    line.pop_front();
    ++turn_;
    next->granted = true;
    next->cv.notify_one();
}

bool FairLock::Busy() const {
    std::lock_guard guard(mu_);
    return held_;
}

std::uint64_t FairLock::Turn() const {
    std::lock_guard guard(mu_);
    return held_ ? turn_ : 0;
}

std::size_t FairLock::Waiting() const {
    std::lock_guard guard(mu_);
    return ahead_.size() + queue_.size();
}

std::string ErrorReply(std::string_view key) {
    return fmt::format(R"({{"status": 1, "content": {{"defaultMessage": {}}}}})",
                       jsontext::Quote(locale::Translate(key)));
}

std::uint8_t Dispatcher::responseMessageType(std::uint8_t code) {
    return code >= 254 ? code : static_cast<std::uint8_t>(code + 1);
}

Dispatcher::Dispatcher(kvapp::App& app, Neighbours neighbours) : app_(app), n_(neighbours), table_(256) {
    auto every = [](IpcHandleFunc f) { return MessageHandler{StateHandler{true, {}, std::move(f)}, std::nullopt, {}}; };
    auto in = [](std::vector<State> states, IpcHandleFunc f) {
        return MessageHandler{StateHandler{false, std::move(states), std::move(f)}, std::nullopt, {}};
    };
    auto set = [this](Message m, MessageHandler mh) { table_[static_cast<std::uint8_t>(m)] = std::move(mh); };
    // A handler of a neighbour: no reply when the neighbour is missing or throws.
    auto of = [](auto* neighbour, auto method) -> IpcHandleFunc {
        if (!neighbour) return {};
        return [neighbour, method](std::string_view r) {
            return guardedCall([&]() -> std::optional<std::string> { return (neighbour->*method)(r); });
        };
    };
    auto plain = [](auto* neighbour, auto method) -> IpcHandleFunc {
        if (!neighbour) return {};
        return [neighbour, method](std::string_view) {
            return guardedCall([&]() -> std::optional<std::string> { return (neighbour->*method)(); });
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
    set(Message::QueryStateRequest, every([this](std::string_view) { return stateQuery(); }));
    // Also while reconnecting: the reconnect may wait minutes for the appliance, and a stop ends it.
    IpcHandleFunc stopTunnel;
    if (n_.tunnel)
        stopTunnel = [this](std::string_view) { return guardedCall([this] { return n_.tunnel->Stop(); }); };
    set(Message::StopTunnelRequest,
        in({State::CONNECTED, State::CONNECTING, State::RECONNECTING}, stopTunnel));
    set(Message::LoadAboutInfoRequest, every(plain(n_.info, &Info::About)));
    set(Message::ClearLogsRequest, every(plain(n_.info, &Info::ClearLogs)));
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
    // The list only: a probe changes the HTTPS client's server and waits for the appliance.
    reads(Message::LoadProfileRequest, [this](std::string_view r) {
        return n_.profiles && !guardedCall([&] { return n_.profiles->Probes(r); });
    });
}

std::string Dispatcher::errorFrame(std::uint8_t code, std::string_view key) {
    auto frame = tlv::Encode(static_cast<std::uint8_t>(code + 1), ErrorReply(key));
    return frame ? *frame : std::string();
}

std::string Dispatcher::Manage(std::string_view frame, const Caller& caller) {
    if (caller.gone.stop_requested()) return {};
    const bool logged = caller.root || logMemberRequest();
    // Verified before it has any effect: only a frame that verifies chooses how it waits.
    tlv::Decoded decoded = tlv::Decode(frame);
    const std::uint8_t code = decoded.code;
    const auto& entry = table_[code];
    const bool readsOnly = !decoded.text || !jsontext::Valid(*decoded.text, jsontext::Names::Unique) ||
                           (entry && entry->readsOnly && entry->readsOnly(*decoded.text));
    if (readsOnly) {
        // A read, or a frame answered with an error: beside the running request, whose end-state
        // reset is left to it.
        std::unique_lock guard(requestLock_, std::try_to_lock);
        return manageLocked(frame, std::move(decoded), guard.owns_lock(), caller, logged);
    }
    const auto message = static_cast<Message>(code);
    if (message == Message::AddCertificateRequest) {
        // An import (a PKCS#12 key derivation of up to seconds) touches only the certificate store,
        // which has its own lock: it runs beside the other requests instead of holding them up, and
        // leaves the end-state reset to them.
        if (!importLock_.lock(caller.gone, caller.root)) return {};
        std::lock_guard guard(importLock_, std::adopt_lock);
        return manageLocked(frame, std::move(decoded), false, caller, logged);
    }
    std::stop_token gone = caller.gone;
    if ((message == Message::ResetStateRequest || message == Message::StopTunnelRequest) &&
        requestLock_.Busy()) {
        const bool allowed = entry && allows(*entry, code, app_.CurrentState(), caller);
        if (caller.root || allowed) cutRunning(fmt::format("Message '{}'", messageText(code)));
        // A tunnel start in progress ends before its next step; this request then takes down what
        // it set up, so it runs even when its client has gone meanwhile.
        if (allowed && n_.tunnel && guardedCall([this] { return n_.tunnel->InterruptStart(); }))
            gone = std::stop_token();
    }
    if (!requestLock_.lock(gone, caller.root)) return {};
    std::lock_guard guard(requestLock_, std::adopt_lock);
    if (cuttable(code)) return manageCuttable(frame, std::move(decoded), caller, logged);
    return manageLocked(frame, std::move(decoded), true, caller, logged);
}

bool Dispatcher::cuttable(std::uint8_t code) {
    switch (static_cast<Message>(code)) {
        // The login steps (a reset is the login's clean-up, and is not one).
        case Message::StartConnectionRequest:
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
        // A profile load that waits for its turn probes a server (the list is read beside the others).
        case Message::LoadProfileRequest:
            return true;
        default:
            return false;
    }
}

// GCC 12 at -Og takes std::stop_source's constructor, which hands the object to its own state, for a
// read of an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::string Dispatcher::manageCuttable(std::string_view frame, tlv::Decoded decoded, const Caller& caller,
                                       bool logged) {
    std::stop_source cut;
    const std::uint64_t turn = requestLock_.Turn();
    {
        std::lock_guard lock(cutMu_);
        running_ = Running{turn, cut};
        if (cutTurn_ == turn) cut.request_stop();  // it came for this turn before this cut was made
    }
    struct Ended {
        Dispatcher& d;
        ~Ended() {
            std::lock_guard lock(d.cutMu_);
            d.running_.reset();
        }
    } ended{*this};
    // Its client gone while it runs: what it waits for from the appliance ends, so the requests
    // behind it need not wait for an answer nobody reads.
    std::stop_callback onGone(caller.gone, [this] { cutRunning("The client's leaving"); });
    kv::CutScope scope(cut.get_token());
    return manageLocked(frame, std::move(decoded), true, caller, logged);
}
#pragma GCC diagnostic pop

void Dispatcher::cutRunning(std::string_view why) {
    const std::uint64_t turn = requestLock_.Turn();
    if (turn == 0) return;
    std::lock_guard lock(cutMu_);
    if (running_ && running_->turn == turn) {
        if (!running_->cut.stop_requested())
            logger::Infof("{} cuts the running login step or probe short\n", why);
        running_->cut.request_stop();
    } else {
        cutTurn_ = turn;  // no cut made yet for that turn: a request that is no login step or probe
    }
}

bool Dispatcher::logMemberRequest() {
    std::uint64_t leftOut = 0;
    if (!memberLines_.Take(kv::LineBudget::Clock::now(), leftOut)) return false;
    if (leftOut > 0)
        logger::Infof(
            "{} more requests of members were handled without their log lines (at most {} a second "
            "have them)\n",
            leftOut, kLoggedMemberRequests);
    return true;
}

std::string Dispatcher::manageLocked(std::string_view frame, tlv::Decoded decoded, bool resetAfter,
                                     const Caller& caller, bool logged) {
    if (logged) logger::Debugf("Handling IPC data\n");
    std::string reply;
    try {
        if (!decoded.text) {
            if (logged) logger::Errorf("Failed to decode data: {}\n", decoded.text.error());
            reply = errorFrame(decoded.code, "ipcTlvDecodeFailed");
        } else if (!jsontext::Valid(*decoded.text, jsontext::Names::Unique) ||
                   jsontext::TooDeepAt(*decoded.text)) {
            // The text is logged masked; a text that is no JSON cannot be masked and is left out. A
            // request nested past the parse bound of outside JSON is refused here, for every handler.
            std::string shown = masked(*decoded.text);
            if (logged)
                logger::Errorf("The data('{}') is not a valid json str: {}\n", shown, logger::Hex{shown});
            reply = errorFrame(decoded.code, "ipcInvalidJson");
        } else {
            reply = handle(decoded.code, std::move(*decoded.text), caller, logged);
        }
    } catch (const std::exception& e) {
        if (logged) logger::Errorf("Failed to handle IPC data: {}\n", e.what());
        reply = errorFrame(frame.empty() ? 0 : static_cast<std::uint8_t>(frame[0]), "ipcNotSupport");
    }
    // A request that left an end state is reported once; the next request finds IDLE.
    if (resetAfter && isEndState(app_.CurrentState()) && n_.login) {
        guardedCall([this] {
            n_.login->Reset();
            return 0;
        });
    }
    return reply;
}

bool Dispatcher::allows(const MessageHandler& entry, std::uint8_t code, State state,
                        const Caller& caller) const {
    if (!entry.allow || !entry.allow->Holds(state)) return false;
    // A login that has succeeded without a tunnel yet is logged out only by root or by the user whose
    // login it is: nobody else ends it between its last step and its tunnel start.
    if (static_cast<Message>(code) == Message::ResetStateRequest && state == State::LOGON_SUCCESS)
        return caller.root || (caller.uid && static_cast<std::int64_t>(*caller.uid) == loginOwner_.load());
    return true;
}

std::string Dispatcher::handle(std::uint8_t code, std::string request, const Caller& caller, bool logged) {
    // Stamp the request with its message code; login handlers pick their step by it.
    if (auto tagged = jsontext::Set(request, "tag", std::to_string(code))) request = std::move(*tagged);

    std::optional<std::string> ctx;
    if (auto member = jsontext::Find(request, "ctx")) {
        ctx = jsontext::StringValue(request, "ctx").value_or("");
        if (auto cut = jsontext::Remove(request, "ctx")) {
            request = std::move(*cut);
        } else {
            if (logged) logger::Errorf("Failed to delete ctx, the err is {}\n", cut.error());
        }
    }

    auto tag = jsontext::Find(request, "tag");
    std::uint8_t tagCode = code;
    if (tag) {
        try {
            tagCode = static_cast<std::uint8_t>(
                std::stoi(request.substr(tag->value.begin, tag->value.end - tag->value.begin)));
        } catch (...) {
        }
    }
    if (logged)
        logger::Debugf("Recieve a message '{}', the receiving json is:\n{}\n", messageText(tagCode),
                       masked(request));

    std::optional<std::string> replyText;
    const auto& entry = table_[code];
    if (!entry) {
        if (logged) logger::Errorf("Unknown message type: {}\n", messageText(code));
        replyText = ErrorReply("ipcUnknownMessageType");
    } else {
        State state = app_.CurrentState();
        if (logged)
            logger::Debugf("Checking allow func for message '{}' in state {}\n", messageText(code), state);
        if (allows(*entry, code, state, caller)) {
            if (static_cast<Message>(code) == Message::StartConnectionRequest)
                loginOwner_.store(caller.uid ? static_cast<std::int64_t>(*caller.uid) : -1);
            replyText = entry->allow->handler(request);
        } else {
            if (logged) {
                if (!entry->allow)
                    logger::Debugf("Not existing allow func for message '{}' in state {}\n", messageText(code),
                                   state);
                logger::Debugf("Allow func does not match\n");
                logger::Debugf("Checking deny func for message '{}' in state {}\n", messageText(code), state);
            }
            if (entry->deny && entry->deny->Holds(state)) {
                if (logged)
                    logger::Infof("Handle message '{}' in state {} is forbidden, fallback to deny handler\n",
                                  messageText(code), state);
                replyText = entry->deny->handler(request);
            } else if (entry->deny) {
                if (logged) logger::Debugf("Deny func does not match\n");
            } else {
                if (logged)
                    logger::Debugf("Not existing deny func for message '{}' in state {}\n", messageText(code),
                                   state);
                replyText = stateQuery();
            }
        }
        if (!replyText) {
            if (logged)
                logger::Errorf("Handle message '{}' in state {} is not supported\n", messageText(code),
                               app_.CurrentState());
            replyText = ErrorReply("ipcNotSupport");
        }
    }

    // Whatever a handler's reply holds (a certificate's dump, a long list), it fits a frame.
    replyText = kvapp::FitReplyText(std::move(*replyText));
    if (ctx) {
        if (auto withCtx = jsontext::Set(*replyText, "ctx", jsontext::Quote(*ctx))) {
            replyText = std::move(*withCtx);
        } else {
            if (logged) logger::Errorf("Failed to set ctx, the err is {}\n", withCtx.error());
        }
    }

    std::uint8_t replyCode = responseMessageType(code);
    if (logged)
        logger::Debugf("Sending a message is '{}', the sending json is:\n{}\n", messageText(replyCode),
                       masked(*replyText));
    auto frame = tlv::Encode(replyCode, *replyText);
    if (!frame) return errorFrame(code, "ipcTlvEncodeFailed");
    return std::move(*frame);
}

std::optional<std::string> Dispatcher::stateQuery() {
    State state = app_.CurrentState();
    json reply;
    reply["status"] = 0;
    reply["state"] = static_cast<std::uint64_t>(state);
    if (state == State::CONNECTED) {
        json content = json::object();
        if (n_.tunnel) {
            content["connection"] = guardedCall([this] { return n_.tunnel->Statistics(); });
            if (auto option = guardedCall([this] { return n_.tunnel->PostScriptsOption(); }))
                content["postScriptOption"] = *option;
        }
        reply["content"] = std::move(content);
    } else if (auto content = app_.GetContent()) {
        reply["content"] = content->ToJson();
    }
    // Whatever the lists of the content hold, the reply fits a frame.
    return kvapp::FitReply(reply);
}

std::optional<std::string> Dispatcher::startConnection(std::string_view request) {
    std::string server = jsontext::StringValue(request, "profile.server").value_or("");
    if (n_.client) n_.client->SetServer(server);
    app_.SetDisableZorvik(readFlag(request, "noUpgrade"));
    if (n_.client) {
        n_.client->RefreshProxy();
        auto config = n_.client->GetConfig();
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
