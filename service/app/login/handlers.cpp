// The login requests: Handle picks one step by the request's "tag", runs it between the manager's
// before- and after-steps, and answers the login reply.
#include <openssl/crypto.h>

#include <array>
#include <map>
#include <utility>

#include "common/jsontext/members.h"
#include "service/app/login/manager.h"
#include "service/app/request/proxy.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace login {

namespace {

using Handler = bool (*)(LoginManager&, Context&);

// The three kStatus words are compared here because these handlers give them a meaning of their
// own; the other status words go through authStatusToState.
constexpr std::string_view kStatusNeedSendSLO = "needSendSLO";
constexpr std::string_view kStatusNeedChallenge = "needChallenge";
constexpr std::string_view kStatusNeedAuthenticate = "needAuthenticate";
// Either token means that the code was refused but may be typed again: handleOtpAuth then leaves
// the state alone and answers API_LOGON_ERR, which the client sees as 576.
constexpr std::string_view kTokenOtpWrong = "RVG_AUTHENTICATION_ERROR_OTP_PASSWORD_WRONG";
constexpr std::string_view kTokenRetry = "KORAVEL_TWOFACTOR_RETRY";
constexpr std::string_view kOsName = "Linux";
constexpr std::string_view kArch = "amd64";
constexpr std::string_view kActionDecline = "decline";
// Refusals after which the user may try another password; any other token ends
// handleChangePassword with false. Entries are compared as whole text, so each must be spelled
// exactly as the appliance sends it. Keep the array size equal to the number of entries: a size
// left too large adds empty views, and these would match the empty token of a failure that names
// none.
constexpr std::array<std::string_view, 7> kRetryPasswordTokens = {
    "RVG_PASSWORD_CHANGE_ERROR_SAME_PASSWORD",
    "RVG_PASSWORD_CHANGE_ERROR_AUTH_FAILED",
    "RVG_PASSWORD_CHANGE_ERROR_FIELD_REQUIRE",
    "RVG_PASSWORD_CHANGE_ERORR_PASSWORD_TOO_SHORT",
    "RVG_PASSWORD_CHANGE_ERORR_PASSWORD_TOO_SIMPLE",
    "RVG_PASSWORD_CHANGE_ERORR_PASSWORD_PREVIOUSLY_USED",
    "RVG_PASSWORD_CHANGE_ERORR_PASSWORD_HISTORY_UPDATE_ERROR",
};

// A result without data reads as an empty status, so callers test one value for both cases.
std::string statusOf(const auth::AuthResult& r) {
    return r.data ? r.data->status : std::string();
}

std::string tokenOf(const auth::AuthResult& r) {
    return r.data ? r.data->messageToken : std::string();
}

// A request member in clear that must not outlive the request.
struct Secret {
    std::string text;
    explicit Secret(std::string t) : text(std::move(t)) {}
    // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
    // optimised away. The destructor runs on every way out of a handler, early returns and
    // exceptions included.
    ~Secret() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
    // With copying deleted and a destructor declared there is no implicit move either, so the text
    // stays in the one buffer that the destructor wipes.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
};

// The held profile as the two-factor action reads it (user name and domain): no password.
json profileWithoutPassword(const LoginManager& m) {
    // value_or makes a copy, so clearing the password here leaves the manager's held profile as it
    // was. Without a held profile the action gets the default one.
    profile::Profile p = m.prof.value_or(profile::Profile{});
    p.password.clear();
    return profileJson(p);
}

// Steps 2-5 of the one-action pattern: the result with code 0, or nullopt with the reply's status
// and content set (status 1 and the appliance's message for a code other than 0).
std::optional<auth::AuthResult> oneAction(LoginManager& m, Context& ctx, int action, json data,
                                          bool withLogonId = true) {
    // Callers turn nullopt into false, which makes handle end a login that has not yet reached
    // LOGON_SUCCESS. A handler that must survive a refused action, or tell one code from another,
    // calls runAction itself, as handleQueryOtpMethods and handleSmartCardAuth do.
    auto result = runAction(m, ctx, action, std::move(data), withLogonId);
    if (!result) return std::nullopt;
    if (logger::DebugMode())
        logger::Debugf("{} result is {}\n", auth::String(static_cast<auth::Action>(action)),
                       auth::LogText(action, *result));
    if (result->code != auth::Success) {
        ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
        return std::nullopt;
    }
    return result;
}

// Step 6 of the pattern.
bool enterReplyState(LoginManager& m, Context& ctx, const auth::AuthResult& result) {
    // The true returned here says that the request was handled, not that the login succeeded: the
    // state just set tells the client what comes next, and handle goes on to afterHandleLogin with
    // the result kept in ctx.
    ctx.authResult = result;
    m.SetState(authStatusToState(statusOf(result)));
    return true;
}

// A false from checkLogonId is a failure and ends the login. A false from the notice or profile
// check is answered with true instead, because the login only waits for the user: the reply
// carries state 255 for a notice or 256 for missing profile data, and a later request carries on
// from there.
bool handleStartConnection(LoginManager& m, Context& ctx) {
    // The logon id's reply is the first appliance reply of a login: the connect notice it carries is
    // examined before anything else.
    if (m.logonId.empty()) {
        logger::Infof("Start connection, fetch logonId...\n");
        ctx.logonIdFetched = true;
        if (!m.checkLogonId(ctx)) return false;
    }
    if (!doCheckConnectNotice(m, ctx)) return true;
    if (!doCheckProfileParams(m, ctx)) return true;
    return doBaseLogin(m, ctx);
}

// Carries on after a start that stopped to ask for profile data. In the "password asked" scenario
// the start answers 256, and this request then reaches 511 without asking for the domains or the
// logon id again.
bool handleDoAuthentication(LoginManager& m, Context& ctx) {
    return doBaseLogin(m, ctx);
}

// Declared ahead of its definition because declining the connect notice ends in the same logout
// and reset.
bool handleResetState(LoginManager& m, Context& ctx);

// The user's decision is submitted before it is looked at here, so the appliance hears of a
// decline as well. Accepting goes on to the profile check and the authentication; declining sends
// the notice reply and then the logout, with no authentication in between.
bool handleConnectNotice(LoginManager& m, Context& ctx) {
    if (!doSubmitConnectNotice(m, ctx)) return false;
    // Declining the notice ends the login, whatever the appliance answered: one that goes on with
    // it is logged out of, as a reset logs out.
    if (requestText(ctx.loginParams, "action") == kActionDecline) return handleResetState(m, ctx);
    if (!doCheckProfileParams(m, ctx)) return true;
    // A start request normally has the id already, and then it is not fetched a second time; this
    // covers a manager that holds none at this point.
    if (m.logonId.empty()) {
        logger::Infof("Start connection, fetch logonId...\n");
        ctx.logonIdFetched = true;
        if (!m.checkLogonId(ctx)) return false;
    }
    return doBaseLogin(m, ctx);
}

bool handleCertificateAuth(LoginManager& m, Context& ctx) {
    // No held profile and an empty certificate are treated alike: false without a call to
    // ctx.Fail, so handle ends a login that is still under way.
    if (!m.prof || m.prof->clientCert.empty()) {
        logger::Debugf("User deselected client certificate\n");
        return false;
    }
    return doCertificateAuth(m, ctx);
}

bool handleResetState(LoginManager& m, Context& ctx) {
    // The logout is sent before m.Reset() because it needs the mode and logon id of the login
    // being ended.
    std::string answer = auth::Logout(
        m.HttpClient(), auth::ToJson(auth::LogoutParams{.mode = m.Mode(), .logonId = m.logonId}));
    auto body = decodeLogout(answer);
    // An answer that cannot be decoded is only logged. The reset below runs in any case, so a
    // cancellation is not held up by what the appliance replies.
    if (!body) {
        logger::Errorf("Failed to unmarshal logout result: {}\n", "not a JSON object");
    } else {
        // The appliance wants a SAML single logout as well; its location is passed to the client
        // as samlLogoutURL in the reply's content.
        if (body->status == kStatusNeedSendSLO) {
            auto content = std::make_shared<SamlLogoutContent>();
            content->samlLogoutURL = body->location;
            ctx.loginResult.content = std::move(content);
        }
    }
    m.Reset();
    ctx.loginResult.state = State::IDLE;
    // This count belongs to the HTTP client, not to the manager, so it is cleared by a call of its
    // own.
    m.HttpClient().ResetProxyAuthFailedCount();
    return true;
}

// Fetches the data for setting up the authenticator app. The state is left alone: the reply still
// says 266 (NEED_TOTP_BIND), and the user's code arrives later through handleOtpAuth.
bool handleTotpBind(LoginManager& m, Context& ctx) {
    logger::Infof("Get TOTP bind info.\n");
    json data{{"hostname", m.prof ? m.prof->host : std::string()}};
    auto result = oneAction(m, ctx, auth::ActionTotpBind, std::move(data));
    if (!result) return false;
    if (result->data && result->data->bindinfo) {
        const auto& bind = *result->data->bindinfo;
        ctx.authResult = *result;
        ctx.loginResult.bindinfo = bind;
        // Kept in the manager because ctx lives for one request only, while the scratch code is
        // shown again in the reply to the later request that completes the login.
        m.scratchCode = bind.scratchCode;
        m.totpBinded = true;
    }
    return true;
}

bool handleSelectOtpMethod(LoginManager& m, Context& ctx) {
    std::string method = requestText(ctx.loginParams, "otpMethod");
    logger::Infof("Select OTP method: {}\n", mask::ForLog(method));
    auto result = oneAction(m, ctx, auth::ActionSelectOtpMethod, json{{"method", method}});
    if (!result) return false;
    State s = authStatusToState(statusOf(*result));
    // A failed selection sets the error status but still falls through to enterReplyState, so
    // OTP_FAILED becomes the login's state and the request counts as handled. A selection that
    // works moves on by the appliance's status, for example from 264 to 268 (NEED_SMS) for "sms".
    if (s == State::OTP_FAILED) {
        logger::Debugf("Select otp method ({}) failed.\n", mask::ForLog(method));
        ctx.Fail(Status::API_LOGON_ERR, MessageFields::From(result->data));
    }
    return enterReplyState(m, ctx, *result);
}

bool handleQueryOtpMethods(LoginManager& m, Context& ctx) {
    logger::Infof("Query OTP methods\n");
    // runAction is called directly because a refused query must not end the login. It returns true
    // with API_ERR set, where oneAction would lead to false, and handle would fail a login waiting
    // in NEED_OTP (264, below 511).
    auto result = runAction(m, ctx, auth::ActionQueryOtpMethods, json());
    if (!result) return false;
    ctx.authResult = *result;
    if (result->code == auth::Success) {
        if (result->data && result->data->methods) {
            if (logger::DebugMode())
                logger::Debugf("query OTP methods result is {}\n",
                               login::ToJson(*result->data->methods)
                                   .dump(-1, ' ', false, json::error_handler_t::replace));
            ctx.loginResult.methods = result->data->methods;
        }
    } else {
        ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
    }
    return true;
}

bool handleOtpAuth(LoginManager& m, Context& ctx) {
    logger::Infof("User do OTP authentication.\n");
    Secret code(requestText(ctx.loginParams, "password"));
    auto result = oneAction(m, ctx, auth::ActionSendOtpCode, json{{"password", code.text}});
    if (!result) return false;
    ctx.authResult = *result;
    std::string token = tokenOf(*result);
    // The tokens are checked before the status, and the early return keeps the current state so
    // the code can be sent again: a wrong code answers 264 with status 576, and the right one
    // after it answers 511.
    if (token == kTokenOtpWrong || token == kTokenRetry) {
        ctx.Fail(Status::API_LOGON_ERR, MessageFields::From(result->data));
        return true;
    }
    // Without a status there is no next step to derive, so the state stays as it is.
    if (statusOf(*result).empty()) return true;
    State s = authStatusToState(statusOf(*result));
    // Too many wrong codes still count as a handled request: the state is set to CONNECTING_FAILED
    // and true is returned, so the reply passes through afterHandleLogin instead of handle's own
    // failure branch.
    if (s == State::CONNECTING_FAILED)
        logger::Infof("User enter password failed too many times, now user has been blocked.\n");
    m.SetState(s);
    return true;
}

// The client polls with this while the user finishes a step elsewhere, such as Duo or a SAML page.
// Each poll moves the state by the appliance's status; a poll without a status changes nothing,
// and a refused one returns false and so ends an unfinished login.
bool handleQueryLoginState(LoginManager& m, Context& ctx) {
    logger::Infof("Query login status...\n");
    json data = json::object();
    // Only a poll made in DUO carries the flag. The appliance then sees "status?duoEnable=True",
    // while a SAML poll asks for plain "status".
    if (m.GetState() == State::DUO) data["duoEnable"] = true;
    auto result = runAction(m, ctx, auth::ActionQueryLoginStatus, std::move(data));
    if (!result) return false;
    if (result->code != auth::Success) {
        ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
        return false;
    }
    ctx.authResult = *result;
    std::string status = statusOf(*result);
    if (status.empty()) return true;
    // Two words are mapped here before the shared table is asked: in a poll needChallenge stands
    // for DUO and needAuthenticate for NEED_SAML_INFO. The SAML scenario goes from 272 to 280 this
    // way, and then to 511.
    State s = status == kStatusNeedChallenge      ? State::DUO
              : status == kStatusNeedAuthenticate ? State::NEED_SAML_INFO
                                                  : authStatusToState(status);
    m.SetState(s);
    logger::Infof("Login status is: {}\n", s);
    return true;
}

// The endpoint evaluation and its submission; the appliance's reply to the submission is the next step.
bool handleEpcCheck(LoginManager& m, Context& ctx) {
    logger::Infof("Server need user do EPC check.\n");
    auto result = oneAction(m, ctx, auth::ActionEpcEvaluate, json());
    if (!result) return false;
    return enterReplyState(m, ctx, *result);
}

bool handlePdaRegister(LoginManager& m, Context& ctx) {
    logger::Infof("User do Pda register.\n");
    // The action is passed on as the client sent it. Unlike handleConnectNotice, this handler does
    // not act on "decline" itself: the status in the appliance's reply decides, giving 270
    // (NEED_PDA) for an accepted registration.
    std::string action = requestText(ctx.loginParams, "action");
    logger::Debugf("The pda register action is '{}'.\n", mask::ForLog(action));
    auto result = oneAction(m, ctx, auth::ActionPdaRegister, json{{"action", action}});
    if (!result) return false;
    return enterReplyState(m, ctx, *result);
}

bool handlePdaCheck(LoginManager& m, Context& ctx) {
    logger::Infof("User do PDA Check.\n");
    // The check cannot be made without a device id, so its absence fails the request. Name and
    // version are optional and become empty text.
    auto id = info::GetDeviceId();
    if (!id) {
        logger::Errorf("Get device ID failed: {}.\n", id.error());
        ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kGetDeviceIdFailed)));
        return false;
    }
    std::string name = info::GetDeviceName().value_or("");
    std::string version = info::GetDeviceVersion().value_or("");
    // The detail is sent as JSON text inside a string member, not as a nested object; the doubled
    // braces are fmt's escapes for single ones. Name "pc" and version "12" give {"Name": "pc",
    // "Model": "12(amd64)"}.
    std::string detail = fmt::format("{{\"Name\": \"{}\", \"Model\": \"{}({})\"}}", name, version, kArch);
    json data{{"deviceId", *id}, {"os", kOsName}, {"detail", detail}};
    auto result = oneAction(m, ctx, auth::ActionPdaCheck, std::move(data));
    if (!result) return false;
    return enterReplyState(m, ctx, *result);
}

bool handleQuerySessionStatus(LoginManager& m, Context& ctx) {
    logger::Infof("Query session status...\n");
    // Asks about the session that follows a login, so no logon id is sent. A failure here returns
    // false, but in LOGON_SUCCESS handle then answers with the error and keeps the login.
    auto result = oneAction(m, ctx, auth::ActionQuerySessionStatus, json(), false);
    if (!result) return false;
    if (!result->data || !result->data->sessionStatus) {
        logger::Errorf("Authentication result missing session status.\n");
        ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kQuerySessionStatusFailed)));
        return false;
    }
    const auth::SessionStatus& session = *result->data->sessionStatus;
    if (session.forceUserLogoutBySchedule) {
        // The appliance ends the session by its schedule. The login ends in DISCONNECTED and the
        // dispatcher resets it after this request; stopping a running tunnel is the tunnel's part.
        std::string answer =
            auth::Logout(m.HttpClient(), auth::ToJson(auth::LogoutParams{.mode = m.Mode(), .logonId = {}}));
        auto body = decodeLogout(answer);
        if (!body) {
            logger::Errorf("Unmarshal Logout Params failed: {}\n", "not a JSON object");
            ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kJsonInvalid)));
        } else {
            const std::string& word = body->status;
            // The shared mapping is borrowed to read the logout's answer: LOGON_SUCCESS here means
            // only that the logout succeeded. The value picks a log line and is never set as the
            // login's state.
            State s = authStatusToState(word);
            if (s == State::CONNECTING_FAILED)
                logger::Errorf("Logout failed\n");
            else if (s == State::LOGON_SUCCESS)
                logger::Infof("Logout successfully.\n");
            else
                logger::Errorf("Unhandled logout status: {}\n", mask::ForLog(word));
        }
        // Set whatever the logout answered. DISCONNECTED (1285) is neither below LOGON_SUCCESS nor
        // CONNECTING_FAILED, so after the false handle replies with 1285 and does not reset; the
        // client gets to see the state once before the dispatcher's reset.
        m.SetState(State::DISCONNECTED);
        return false;
    }
    ctx.authResult = *result;
    auto content = std::make_shared<SessionStatusContent>();
    content->status = session;
    ctx.loginResult.content = std::move(content);
    return true;
}

bool handleChangePassword(LoginManager& m, Context& ctx) {
    logger::Infof("User change password...\n");
    // The profile is taken with its password in clear because it is part of the request. The copy
    // is wiped as soon as the JSON has been built from it.
    auto clear = profileInClear(m, ctx);
    if (!clear) return false;
    Secret oldPassword(requestText(ctx.loginParams, "oldPassword"));
    Secret newPassword(requestText(ctx.loginParams, "newPassword"));
    json data{{"oldPassword", oldPassword.text},
              {"newPassword", newPassword.text},
              {"profile", profileJson(*clear)}};
    if (!clear->password.empty()) OPENSSL_cleanse(clear->password.data(), clear->password.size());
    // Sent without the logon id, since a password can be changed during a login as well as after
    // it.
    auto result = oneAction(m, ctx, auth::ActionChangePassword, std::move(data), false);
    if (!result) return false;
    std::string status = statusOf(*result);
    if (status == auth::kStatusSuccess) {
        logger::Debugf("The current login state is {}\n", m.GetState());
        // During a login the state moves on, as from 257 to 276. After a login it stays at 511,
        // because the session still stands; passwordChanged is then what tells the dispatcher to
        // stop the tunnel.
        if (m.GetState() < State::LOGON_SUCCESS) m.SetState(State::PASSWD_CHANGED);
        m.passwordChanged = true;
        ctx.loginResult.content = std::make_shared<MessageContent>(MessageFields::From(result->data));
        ctx.authResult = *result;
        return true;
    }
    if (status == auth::kStatusFailure) {
        std::string token = tokenOf(*result);
        // A match keeps the state and returns true, so the user can try again: the "same password"
        // refusal answers 257 with status 576. Any other failure returns false, which ends a login
        // still under way but leaves a completed one in place.
        for (auto t : kRetryPasswordTokens) {
            if (t == token) {
                ctx.Fail(Status::API_LOGON_ERR, MessageFields::From(result->data));
                ctx.authResult = *result;
                return true;
            }
        }
        ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
        return false;
    }
    // A status that is neither success nor failure changes no state and sets no error.
    ctx.authResult = *result;
    return true;
}

bool handleTfaAuth(LoginManager& m, Context& ctx) {
    logger::Infof("User do TFA\n");
    Secret code(requestText(ctx.loginParams, "password"));
    // rsaState and tfaStatus come from the manager because each answer is a request of its own and
    // the action needs to know which step it belongs to. One login can pass here several times: a
    // new PIN in 260 leads to a challenge in 259, and its answer to 511.
    json data{{"code", code.text},
              {"profile", profileWithoutPassword(m)},
              {"rsaState", m.rsaState},
              {"tfaStatus", m.tfaStatus}};
    auto result = oneAction(m, ctx, auth::ActionTfaCode, std::move(data));
    if (!result) return false;
    return enterReplyState(m, ctx, *result);
}

// The card's PIN for the certificate the profile names; a wrong PIN asks again, the third ends the login.
bool handleSmartCardAuth(LoginManager& m, Context& ctx) {
    logger::Infof("Handle certificate auth by smart card.\n");
    auto clear = profileInClear(m, ctx);
    if (!clear) return false;
    Secret pin(requestText(ctx.loginParams, "password"));
    json data{{"password", pin.text}, {"profile", profileJson(*clear)}, {"location", m.certAuthLocation}};
    if (!clear->password.empty()) OPENSSL_cleanse(clear->password.data(), clear->password.size());
    // runAction is used instead of oneAction because PinIncorrect has to be told apart from the
    // other codes, which end the attempt at once.
    auto result = runAction(m, ctx, auth::ActionSmartCardAuth, std::move(data));
    if (!result) return false;
    if (logger::DebugMode())
        logger::Debugf("smart card auth result is {}\n", auth::LogText(auth::ActionSmartCardAuth, *result));
    if (result->code == auth::Success) return enterReplyState(m, ctx, *result);
    if (result->code == auth::PinIncorrect) {
        // The count is kept in the manager, as each PIN arrives in its own request. It is raised
        // before the comparison: the first and second wrong PIN give 1 and 2 and ask again with
        // the state unchanged; the third gives 3 and fails the login.
        if (++m.smartCardFailedCount < 3) {
            ctx.authResult = *result;
            ctx.Fail(Status::API_LOGON_ERR, MessageFields::Text(translated(msgid::kSmartCardPinError1)));
            return true;
        }
        m.SetState(State::CONNECTING_FAILED);
        ctx.Fail(Status::API_ERR, MessageFields::Text(translated(msgid::kSmartCardPinError2)));
        return false;
    }
    ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
    return false;
}

// The table is built on the first call and shared afterwards. A request type without an entry here
// is answered by handle as an invalid message and resets the login, so a new handler must be added
// to it.
const std::map<Message, Handler>& loginHandlers() {
    static const std::map<Message, Handler> table{
        {Message::StartConnectionRequest, handleStartConnection},
        {Message::DoAuthenticationRequest, handleDoAuthentication},
        {Message::ConnectNoticeRequest, handleConnectNotice},
        {Message::CertificateAuthRequest, handleCertificateAuth},
        {Message::ResetStateRequest, handleResetState},
        {Message::TotpBindRequest, handleTotpBind},
        {Message::SelectOtpMethodRequest, handleSelectOtpMethod},
        {Message::QueryOtpMethodsRequest, handleQueryOtpMethods},
        {Message::OtpAuthRequest, handleOtpAuth},
        {Message::QueryLoginStateRequest, handleQueryLoginState},
        {Message::EpcCheckRequest, handleEpcCheck},
        {Message::PdaRegisterRequest, handlePdaRegister},
        {Message::PdaCheckRequest, handlePdaCheck},
        {Message::QuerySessionStatusRequest, handleQuerySessionStatus},
        {Message::ChangePasswordRequest, handleChangePassword},
        {Message::TfaAuthRequest, handleTfaAuth},
        {Message::SmartCardAuthRequest, handleSmartCardAuth},
    };
    return table;
}

std::string encode(const LoginResult& result) {
    // Invalid UTF-8 is replaced instead of making dump throw, and any other standard exception
    // yields an empty object. That matters to LoginManager::Handle, which calls this from inside
    // its catch block.
    try {
        return result.ToJson().dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

// The message code the dispatcher wrote into the request; 0 when there is none.
std::uint8_t readTag(std::string_view request) {
    auto body = jsontext::Parse(request);
    if (!body) return 0;
    std::uint8_t tag = 0;
    jsontext::Members(*body, "request").Int("tag", tag);
    return tag;
}

// Runs one request from start to end. A handler's true leads to afterHandleLogin and a reply with
// the current state. Its false fails and resets a login that has not succeeded yet, but leaves a
// completed one standing and only reports the error.
std::string handle(LoginManager& m, std::string_view request) {
    Context ctx;
    ctx.tag = static_cast<Message>(readTag(request));
    ctx.loginParams = std::string(request);

    if (!m.beforeHandleLogin(ctx)) {
        auto status = static_cast<std::uint64_t>(ctx.loginResult.status);
        // A server certificate or proxy question for the user is a normal step of a login.
        if (status >= 550 && status <= 800) {
            logger::Debugf("Handle login event failed.\n");
        } else {
            logger::Errorf("Handle login event failed.\n");
        }
        const bool question = status >= 550 && status <= 800;
        m.SetState(question ? State::IDLE : State::CONNECTING_FAILED);
        // The state is copied into the reply before the reset, which returns the manager to IDLE
        // and would hide a failure from the client.
        ctx.loginResult.state = m.GetState();
        std::string reply = encode(ctx.loginResult);
        // A question for the user: the client settles it and starts the login again.
        m.Reset(question ? LoginManager::After::Restarts : LoginManager::After::Ends);
        return reply;
    }
    const auto& table = loginHandlers();
    auto it = table.find(ctx.tag);
    if (it == table.end()) {
        logger::Errorf("Cannot handle message: {}\n", ctx.tag);
        ctx.Fail(Status::API_INTERNAL_ERR,
                 MessageFields::Text(translated(msgid::kInvalidMessage, {constants::String(ctx.tag)})));
        // Here the reset comes first, so the reply shows the state after it together with the
        // error.
        m.Reset();
        ctx.loginResult.state = m.GetState();
        return encode(ctx.loginResult);
    }
    if (it->second(m, ctx)) {
        ctx.loginResult.state = m.GetState();
        // Runs before the encoding, so what it changes in ctx is part of the reply.
        m.afterHandleLogin(ctx);
        return encode(ctx.loginResult);
    }
    State s = m.GetState();
    // CONNECTING_FAILED needs its own test because its number, 1281, lies above LOGON_SUCCESS
    // (511). A false in 264 therefore ends the login, while one in 511 or 1285 falls through to
    // the reply below and keeps the state.
    if (s < State::LOGON_SUCCESS || s == State::CONNECTING_FAILED) {
        m.SetState(State::CONNECTING_FAILED);
        ctx.loginResult.state = State::CONNECTING_FAILED;
        std::string reply = encode(ctx.loginResult);
        m.Reset();
        return reply;
    }
    ctx.loginResult.state = s;
    return encode(ctx.loginResult);
}

}  // namespace

std::optional<std::string> LoginManager::Handle(std::string_view request) {
    try {
        return handle(*this, request);
    } catch (const std::exception& e) {
        // Nothing may escape into the dispatcher; the login is ended as a failure.
        logger::Errorf("Handle login event failed: {}\n", e.what());
        // The request's own Context is gone once the exception has left handle, so the failure
        // reply is built from a fresh result. It is encoded before Reset and reports
        // CONNECTING_FAILED.
        LoginResult result;
        result.state = State::CONNECTING_FAILED;
        result.status = Status::API_INTERNAL_ERR;
        result.content =
            std::make_shared<MessageContent>(MessageFields::Text(translated(msgid::kJsonInvalid)));
        std::string reply = encode(result);
        Reset();
        return reply;
    }
}

}  // namespace login
