#include "service/app/ipc/dispatcher.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "service/app/kvapp/kvapp.h"
#include "service/locale/locale.h"
#include "common/jsontext/jsontext.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "common/tlv/tlv.h"

namespace ipc {

namespace {

using json = nlohmann::ordered_json;

std::string masked(std::string_view text) {
    auto m = mask::MaskJson(text);
    return m ? *m : std::string();
}

std::string messageText(std::uint8_t code) { return constants::String(static_cast<Message>(code)); }

// A handler call never lets an exception out: a failing handler answers as one without a reply.
std::optional<std::string> guarded(const IpcHandleFunc& f, std::string_view request) {
    if (!f) return std::nullopt;
    try {
        return f(request);
    } catch (const std::exception& e) {
        logger::Errorf("Handler failed: {}\n", e.what());
    } catch (...) {
        logger::Errorf("Handler failed with an unknown exception\n");
    }
    return std::nullopt;
}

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

std::string ErrorReply(std::string_view key) {
    return fmt::format(R"({{"status": 1, "content": {{"defaultMessage": {}}}}})",
                       jsontext::Quote(locale::Translate(key)));
}

std::uint8_t Dispatcher::responseMessageType(std::uint8_t code) {
    return code >= 254 ? code : static_cast<std::uint8_t>(code + 1);
}

Dispatcher::Dispatcher(Handlers handlers) : h_(std::move(handlers)), table_(256) {
    auto every = [](IpcHandleFunc f) { return MessageHandler{StateHandler{true, {}, std::move(f)}, std::nullopt}; };
    auto in = [](std::vector<State> states, IpcHandleFunc f) {
        return MessageHandler{StateHandler{false, std::move(states), std::move(f)}, std::nullopt};
    };
    auto set = [this](Message m, MessageHandler mh) { table_[static_cast<std::uint8_t>(m)] = std::move(mh); };
    auto fwd = [](const IpcHandleFunc& f) { return [&f](std::string_view r) { return guarded(f, r); }; };
    auto plain = [](const std::function<std::optional<std::string>()>& f) {
        return [&f](std::string_view) -> std::optional<std::string> {
            if (!f) return std::nullopt;
            return guardedCall(f);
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

    const IpcHandleFunc& login = h_.login;
    set(Message::LoadProfileRequest, every(fwd(h_.loadProfile)));
    set(Message::AddProfileRequest, in({State::IDLE}, fwd(h_.addProfile)));
    set(Message::DeleteProfileRequest, in({State::IDLE}, fwd(h_.deleteProfile)));
    set(Message::EditProfileRequest, in({State::IDLE, State::CONNECT_NOTICE}, fwd(h_.editProfile)));
    set(Message::StartConnectionRequest, in({State::IDLE, State::PASSWD_CHANGED},
                                            [this](std::string_view r) { return startConnection(r); }));
    set(Message::DoAuthenticationRequest, in({State::LOGGING}, fwd(login)));
    set(Message::ConnectNoticeRequest, in({State::CONNECT_NOTICE}, fwd(login)));
    set(Message::CertificateAuthRequest, in({State::NEED_CERT}, fwd(login)));
    set(Message::ResetStateRequest, in(resetStates, [this](std::string_view r) { return resetState(r); }));
    set(Message::LoadCertificatesRequest, every(fwd(h_.loadCertificates)));
    set(Message::AddCertificateRequest, every(fwd(h_.addCertificate)));
    set(Message::DeleteCertificateRequest, every(fwd(h_.deleteCertificate)));
    set(Message::TotpBindRequest, in({State::NEED_TOTP_BIND}, fwd(login)));
    set(Message::SelectOtpMethodRequest, in(otpStates, fwd(login)));
    set(Message::QueryOtpMethodsRequest, in(otpStates, fwd(login)));
    set(Message::OtpAuthRequest, in({State::NEED_OTP, State::NEED_TOTP, State::NEED_TOTP_BIND, State::NEED_SMS,
                                     State::NEED_BACKUPCODE},
                                    fwd(login)));
    set(Message::QueryLoginStateRequest, in({State::NEED_SAML, State::DUO, State::NEED_SAML_INFO}, fwd(login)));
    set(Message::EpcCheckRequest, in({State::NEED_EPC}, fwd(login)));
    set(Message::PdaRegisterRequest, in({State::NEED_PDA_REG}, fwd(login)));
    set(Message::PdaCheckRequest, in({State::NEED_PDA}, fwd(login)));
    set(Message::QuerySessionStatusRequest, in({State::CONNECTED, State::CANCELING},
                                               [this](std::string_view r) { return querySessionStatus(r); }));
    set(Message::ChangePasswordRequest, in({State::NEED_CHANGE_PASS, State::CONNECTED},
                                           [this](std::string_view r) { return changePassword(r); }));
    set(Message::StartTunnelRequest, in({State::LOGON_SUCCESS}, [this](std::string_view) { return startTunnel(); }));
    set(Message::QueryStateRequest, every([this](std::string_view) { return stateQuery(); }));
    // Also while reconnecting: the reconnect may wait minutes for the appliance, and a stop ends it.
    set(Message::StopTunnelRequest, in({State::CONNECTED, State::CONNECTING, State::RECONNECTING},
                                       [this](std::string_view) {
            return h_.tunnelStop ? guardedCall(h_.tunnelStop) : std::nullopt;
        }));
    set(Message::LoadAboutInfoRequest, every(plain(h_.about)));
    set(Message::ClearLogsRequest, every(plain(h_.clearLogs)));
    set(Message::TfaAuthRequest,
        in({State::NEED_NEW_PIN, State::NEED_SYS_PIN, State::NEED_NEXT_PIN, State::NEED_CHALLENGE}, fwd(login)));
    set(Message::SmartCardAuthRequest, in({State::NEED_CERT_PIN}, fwd(login)));
    set(Message::GetSettingRequest, every(fwd(h_.getSetting)));
    set(Message::SetSettingRequest, every(fwd(h_.setSetting)));
    set(Message::SelectProfileRequest, in({State::IDLE}, fwd(h_.switchDefaultProfile)));
    set(Message::ProxyAuthRequest, in({State::IDLE}, fwd(h_.proxyAuth)));
    set(Message::ClearTempVarsRequest, every(fwd(h_.clearTempVars)));
}

std::string Dispatcher::errorFrame(std::uint8_t code, std::string_view key) {
    auto frame = tlv::Encode(static_cast<std::uint8_t>(code + 1), ErrorReply(key));
    return frame ? *frame : std::string();
}

std::string Dispatcher::Manage(std::string_view frame) {
    std::lock_guard guard(requestLock_);
    logger::Debugf("Handling IPC data\n");
    std::string reply;
    try {
        auto decoded = tlv::Decode(frame);
        if (!decoded.text) {
            logger::Errorf("Failed to decode data: {}\n", decoded.text.error());
            reply = errorFrame(decoded.code, "ipcTlvDecodeFailed");
        } else if (!jsontext::Valid(*decoded.text, jsontext::Names::Unique)) {
            // The text is logged masked; a text that is no JSON cannot be masked and is left out.
            std::string shown = masked(*decoded.text);
            logger::Errorf("The data('{}') is not a valid json str: {}\n", shown, logger::Hex{shown});
            reply = errorFrame(decoded.code, "ipcInvalidJson");
        } else {
            reply = handle(decoded.code, std::move(*decoded.text));
        }
    } catch (const std::exception& e) {
        logger::Errorf("Failed to handle IPC data: {}\n", e.what());
        reply = errorFrame(frame.empty() ? 0 : static_cast<std::uint8_t>(frame[0]), "ipcNotSupport");
    }
    // A request that left an end state is reported once; the next request finds IDLE.
    if (isEndState(kvapp::CurrentState()) && h_.loginReset) {
        guardedCall([this] {
            h_.loginReset();
            return 0;
        });
    }
    return reply;
}

std::string Dispatcher::handle(std::uint8_t code, std::string request) {
    // Stamp the request with its message code; login handlers pick their step by it.
    if (auto tagged = jsontext::Set(request, "tag", std::to_string(code))) request = std::move(*tagged);

    std::optional<std::string> ctx;
    if (auto member = jsontext::Find(request, "ctx")) {
        ctx = jsontext::StringValue(request, "ctx").value_or("");
        if (auto cut = jsontext::Remove(request, "ctx")) {
            request = std::move(*cut);
        } else {
            logger::Errorf("Failed to delete ctx, the err is {}\n", cut.error());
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
    logger::Debugf("Recieve a message '{}', the receiving json is:\n{}\n", messageText(tagCode), masked(request));

    std::optional<std::string> replyText;
    const auto& entry = table_[code];
    if (!entry) {
        logger::Errorf("Unknown message type: {}\n", messageText(code));
        replyText = ErrorReply("ipcUnknownMessageType");
    } else {
        State state = kvapp::CurrentState();
        logger::Debugf("Checking allow func for message '{}' in state {}\n", messageText(code), state);
        if (entry->allow && entry->allow->Holds(state)) {
            replyText = entry->allow->handler(request);
        } else {
            if (!entry->allow)
                logger::Debugf("Not existing allow func for message '{}' in state {}\n", messageText(code), state);
            logger::Debugf("Allow func does not match\n");
            logger::Debugf("Checking deny func for message '{}' in state {}\n", messageText(code), state);
            if (entry->deny && entry->deny->Holds(state)) {
                logger::Infof("Handle message '{}' in state {} is forbidden, fallback to deny handler\n",
                              messageText(code), state);
                replyText = entry->deny->handler(request);
            } else if (entry->deny) {
                logger::Debugf("Deny func does not match\n");
            } else {
                logger::Debugf("Not existing deny func for message '{}' in state {}\n", messageText(code), state);
                replyText = stateQuery();
            }
        }
        if (!replyText) {
            logger::Errorf("Handle message '{}' in state {} is not supported\n", messageText(code),
                           kvapp::CurrentState());
            replyText = ErrorReply("ipcNotSupport");
        }
    }

    if (ctx) {
        if (auto withCtx = jsontext::Set(*replyText, "ctx", jsontext::Quote(*ctx))) {
            replyText = std::move(*withCtx);
        } else {
            logger::Errorf("Failed to set ctx, the err is {}\n", withCtx.error());
        }
    }

    std::uint8_t replyCode = responseMessageType(code);
    logger::Debugf("Sending a message is '{}', the sending json is:\n{}\n", messageText(replyCode),
                   masked(*replyText));
    auto frame = tlv::Encode(replyCode, *replyText);
    if (!frame) return errorFrame(code, "ipcTlvEncodeFailed");
    return std::move(*frame);
}

std::optional<std::string> Dispatcher::stateQuery() {
    State state = kvapp::CurrentState();
    json reply;
    reply["status"] = 0;
    reply["state"] = static_cast<std::uint64_t>(state);
    if (state == State::CONNECTED) {
        json content = json::object();
        if (h_.tunnelStatistics) content["connection"] = h_.tunnelStatistics();
        if (h_.postScriptsOption) {
            if (auto option = h_.postScriptsOption()) content["postScriptOption"] = *option;
        }
        reply["content"] = std::move(content);
    } else if (auto content = kvapp::GetContent()) {
        reply["content"] = content->ToJson();
    }
    try {
        return reply.dump();
    } catch (const std::exception&) {
        return std::nullopt;  // not writable as JSON: answered as not supported
    }
}

std::optional<std::string> Dispatcher::startConnection(std::string_view request) {
    std::string server = jsontext::StringValue(request, "profile.server").value_or("");
    if (h_.setServer) h_.setServer(server);
    kvapp::SetDisableZorvik(readFlag(request, "noUpgrade"));
    if (h_.refreshProxy) h_.refreshProxy();
    if (h_.getConfig) {
        auto config = h_.getConfig();
        if (!config) {
            logger::Errorf("Failed to get config: {}\n", config.error());
        } else {
            if (config->proxy && config->proxy->enabled && !config->proxy->bypass.empty() && h_.checkBypassRule &&
                h_.checkBypassRule(server)) {
                config->proxy->enabled = false;  // this copy only; the file keeps its value
            }
            kvapp::SetCurrentConfig(std::move(*config));
        }
    }
    return guarded(h_.login, request);
}

std::optional<std::string> Dispatcher::startTunnel() {
    if (!h_.tunnelStart) return std::nullopt;
    std::string profileText = h_.loginProfile ? guardedCall(h_.loginProfile) : std::string();
    json options = json::parse(profileText, nullptr, false);
    if (options.is_discarded() || !options.is_object()) options = json::object();
    options["disableZorvik"] = kvapp::DisableZorvik();
    if (auto config = kvapp::CurrentConfig()) {
        options["proxy"] = config->proxy ? json(setting::ToJson(*config->proxy)) : json(nullptr);
    }
    std::string text = options.dump();
    return guardedCall([&] { return h_.tunnelStart(text); });
}

std::optional<std::string> Dispatcher::resetState(std::string_view request) {
    if (kvapp::CurrentState() == State::CONNECTING) {
        return h_.tunnelCancel ? guardedCall([&] { return h_.tunnelCancel(true); }) : std::nullopt;
    }
    return guarded(h_.login, request);
}

// A session the appliance ended by its schedule ends the login in DISCONNECTED; a tunnel that still
// runs is stopped with it, so the service never reports IDLE with a tunnel up.
std::optional<std::string> Dispatcher::querySessionStatus(std::string_view request) {
    auto reply = guarded(h_.login, request);
    if (kvapp::CurrentState() == State::DISCONNECTED && h_.tunnelStopForLogout) {
        guardedCall([&] {
            h_.tunnelStopForLogout();
            return 0;
        });
    }
    return reply;
}

std::optional<std::string> Dispatcher::changePassword(std::string_view request) {
    auto reply = guarded(h_.login, request);
    if (h_.isPasswordChanged && guardedCall([&] { return h_.isPasswordChanged(); }) &&
        kvapp::CurrentState() == State::CONNECTED && h_.tunnelStop) {
        guardedCall(h_.tunnelStop);  // its reply is dropped
    }
    return reply;
}

}  // namespace ipc
