// The after-step of every login request: the content for the new State, and what that State
// demands at once (endpoint-check setting, logout on failure or on the appliance's request).
#include <array>
#include <utility>

#include "common/kv/base64.h"
#include "service/app/login/manager.h"
#include "service/app/request/paths.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace login {

namespace {

constexpr std::string_view kScriptOpen = "<script>";
constexpr std::string_view kScriptClose = "</script>";
constexpr std::string_view kBindAppMessage =
    "Please get the code from your bind App. And enter the code below.";
constexpr std::string_view kBindAppMessageNew =
    "Get a verification code from the two-factor authentication app and verify your identity.";
constexpr std::string_view kUtmLowerPrefix = "75746d";  // hex text of "utm"
constexpr std::string_view kTokenTwoFactorFailure = "KORAVEL_TWOFACTOR_FAILURE";
constexpr std::string_view kTokenTwoFactorChangePassword = "KORAVEL_TWOFACTOR_CHANGE_PASSWORD";
constexpr std::string_view kTokenEpcBlock = "RVG_AUTHENTICATION_ERROR_EPC_BLOCK";
constexpr std::string_view kTokenGeoBot = "RVG_AUTHENTICATION_ERROR_GEO_BOT_REMEDIATION_REQUIRED";
constexpr std::string_view kTokenPdaDecline = "RVG_AUTHENTICATION_ERROR_PDA_DECLINE";
constexpr std::string_view kDomainTypeSaml = "saml";
// The decoding error of a logout reply, logged without the reply's own bytes.
constexpr std::string_view kLogoutUndecodable = "not a JSON object of texts";

// The first "<script>...</script>" that stands on one line (shortest match, leftmost start).
std::optional<std::string> findScript(std::string_view text) {
    for (std::size_t start = text.find(kScriptOpen); start != std::string_view::npos;
         start = text.find(kScriptOpen, start + 1)) {
        std::size_t close = text.find(kScriptClose, start + kScriptOpen.size());
        if (close == std::string_view::npos) return std::nullopt;
        std::size_t newline = text.find('\n', start);
        if (newline != std::string_view::npos && newline < close) continue;
        return std::string(text.substr(start, close + kScriptClose.size() - start));
    }
    return std::nullopt;
}

// The appliance's logout answer; nullopt when it is not a JSON object of texts.
std::optional<LogoutAnswer> decodeLogoutTexts(std::string_view text) {
    auto a = decodeLogout(text);
    if (!a || !a->textsOnly) return std::nullopt;
    return a;
}

std::string callLogout(LoginManager& m) {
    return auth::Logout(m.HttpClient(),
                        auth::ToJson(auth::LogoutParams{.mode = m.Mode(), .logonId = m.logonId}));
}

bool isTwoFactorOrRetry(State s) {
    switch (s) {
        case State::NEED_NEW_PIN:
        case State::NEED_SYS_PIN:
        case State::NEED_NEXT_PIN:
        case State::NEED_AUTH:
        case State::CONNECTING_FAILED:
        case State::NEED_OTP:
        case State::NEED_TOTP:
        case State::NEED_SMS:
        case State::NEED_BACKUPCODE:
        case State::NEED_TOTP_BIND:
        case State::NO_TOTP_BIND:
        case State::OTP_FAILED:
        case State::NEED_PDA:
        case State::NEED_PDA_REG:
        case State::NEED_CERT_PIN:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool LoginManager::afterHandleLogin(Context& ctx) {
    const std::optional<auth::Data>& data = ctx.authResult.data;
    const std::string server = prof ? prof->server : std::string();
    auto publish = [&](ContentPtr content) {
        ctx.loginResult.content = content;
        triggerLoginContentUpdate(content);
    };

    // 1. A challenge: a Duo page when the text carries a script, else a plain message.
    if (GetState() == State::NEED_CHALLENGE) {
        std::string text = data ? data->defaultMessage : std::string();
        logger::Debugf("defaultMessage = {}", mask::ForLog(text));
        if (auto script = findScript(text)) {
            std::string reply = kv::Base64UrlEncode(*script);
            logger::Debugf("serverreply = {}", mask::ForLog(reply));
            auto content = std::make_shared<DuoContent>();
            content->location = fmt::format("https://{}{}/{}{}{}?serverreply={}", server, request::kApiBase,
                                            request::kLogonPrefix, logonId, request::kDuoSuffix, reply);
            content->msg = MessageFields::From(data);
            content->msg.defaultMessage = *script;
            SetState(State::DUO);
            ctx.loginResult.state = State::DUO;
            publish(std::move(content));
        } else {
            tfaStatus = data ? data->status : std::string();
            rsaState = data ? data->rsaState : std::string();
            logger::Debugf("Need challenge\n");
            MessageFields m = MessageFields::From(data);
            m.message.clear();
            m.failDetailMessage.clear();
            publish(std::make_shared<MessageContent>(std::move(m)));
        }
    }
    // 2. SAML: the browser page.
    if (GetState() == State::NEED_SAML) {
        auto content = std::make_shared<SamlContent>();
        content->location = data ? data->location : std::string();
        content->msg = MessageFields::From(data);
        publish(std::move(content));
    }
    // 3. Two-factor and retry States (their own steps fill the content of codes 24 and 28).
    if (isTwoFactorOrRetry(GetState()) && ctx.tag != Message::QueryOtpMethodsRequest &&
        ctx.tag != Message::TotpBindRequest) {
        tfaStatus = data ? data->status : std::string();
        rsaState = data ? data->rsaState : std::string();
        MessageFields m = MessageFields::From(data);
        if (m.defaultMessage == kBindAppMessage) m.defaultMessage = kBindAppMessageNew;
        if (logonId.starts_with(kUtmLowerPrefix) && GetState() == State::OTP_FAILED) {
            ctx.loginResult.content = std::make_shared<MessageContent>(std::move(m));
            ctx.loginResult.state = State::CONNECTING_FAILED;
            Reset();
            return true;
        }
        publish(std::make_shared<MessageContent>(std::move(m)));
    }
    // 4. A client certificate: the acceptable ones.
    if (GetState() == State::NEED_CERT) {
        auto content = std::make_shared<CertificatesContent>();
        if (data) content->certificates = data->certificates;
        content->msg = MessageFields::From(data);
        publish(std::move(content));
    }
    // 5. Endpoint check: its setting now. A failure ends the login: the reply says CONNECTING_FAILED
    // when the appliance refused the request, else it stays NEED_EPC with the internal-error status.
    if (GetState() == State::NEED_EPC) {
        if (!getEPCSetting(ctx)) {
            Reset();
            return false;
        }
    }
    // 6. A password change that the two-factor step asks for.
    if (GetState() == State::NEED_CHANGE_PASS && data &&
        (data->messageToken == kTokenTwoFactorFailure ||
         data->messageToken == kTokenTwoFactorChangePassword)) {
        ctx.loginResult.status = Status::API_LOGON_ERR;
        publish(std::make_shared<MessageContent>(MessageFields::From(data)));
    }
    // 7. A refused login: log out of the appliance and show the failure.
    if (GetState() == State::CONNECTING_FAILED || GetState() == State::LOGGING_FAILED) {
        if (data) {
            auto answer = decodeLogoutTexts(callLogout(*this));
            if (!answer) {
                // An empty or broken logout reply is an internal error, not the appliance's failure
                // content. The manager is not reset here: the dispatcher does it after this request.
                logger::Errorf("Unmarshal Authentication result failed: {}.\n", kLogoutUndecodable);
                ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kJsonInvalid)));
                return false;
            }
            std::string quarantine;
            std::int64_t showCustom = 0;
            if (auto setting = EpcSetting(); setting && data->messageToken == kTokenEpcBlock) {
                quarantine = fmt::format("https://{}{}?action=show", server, request::kCgiEpcQuarantine);
                showCustom = setting->showCustomMessage;
            }
            std::string remediation;
            if (data->messageToken == kTokenGeoBot)
                remediation = fmt::format("https://{}{}", server, request::kCgiGeoBotCaptcha);
            if (domainType == kDomainTypeSaml) {
                auto content = std::make_shared<SamlLogoutContent>();
                content->samlLogoutURL = answer->location;
                content->msg = MessageFields::From(data);
                content->showCustomMessage = showCustom;
                content->epcCustomMessageLocation = quarantine;
                ctx.loginResult.content = std::move(content);
                return true;  // the dispatcher resets the manager after this request
            }
            auto content = std::make_shared<FailureContent>();
            content->msg = MessageFields::From(data);
            content->showCustomMessage = showCustom;
            content->epcCustomMessageLocation = quarantine;
            content->geobotRemediationLocation = remediation;
            ctx.loginResult.content = std::move(content);
            if (data->messageToken == kTokenPdaDecline) ctx.loginResult.state = State::IDLE;
        }
        Reset();
    }
    // 8. The password was changed during the login: the client starts again, with the same profile.
    if (GetState() == State::PASSWD_CHANGED) Reset(After::Restarts);
    // 9, 10. The appliance asks for a logout.
    if (GetState() == State::NEED_LOGOUT) doLogout(ctx);
    if (GetState() == State::NEED_SEND_SLO) doLogoutUTM(ctx);
    // 11. After a TOTP binding the backup code is shown once.
    if (GetState() == State::LOGON_SUCCESS && totpBinded && !scratchCode.empty()) {
        auto content = std::make_shared<SuccessContent>();
        content->totpBinded = true;
        content->defaultMessage = translated(msgid::kScratchCodeMessage, {scratchCode});
        ctx.loginResult.content = std::move(content);
    }
    return true;
}

bool LoginManager::getEPCSetting(Context& ctx) {
    // runAction answers an undecodable result with the internal-error status and its message.
    auto result = runAction(*this, ctx, auth::ActionFetchEpcSetting, json());
    if (!result) {
        logger::Errorf("Unmarshal EPC setting failed: {}\n", "the authentication result does not decode");
        return false;
    }
    if (result->code != auth::Success) {
        logger::Errorf("Get EPC setting failed.\n");
        ctx.loginResult.state = State::CONNECTING_FAILED;
        ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
        return false;
    }
    if (result->data && result->data->epcSetting) {
        SetEpcSetting(result->data->epcSetting);
        return true;
    }
    logger::Errorf("Missing EPC setting in auth result\n");
    ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kJsonInvalid)));
    return false;
}

void LoginManager::doLogout(Context& ctx) {
    std::string text = callLogout(*this);
    auto answer = decodeLogoutTexts(text);
    if (!answer) {
        logger::Errorf("Failed to parse the logout result: {}\n", kLogoutUndecodable);
        ctx.loginResult.state = State::IDLE;
    } else {
        if (!answer->status.empty()) logger::Infof("Logout result: {}\n", answer->status);
        ctx.loginResult.state = State::CONNECTING_FAILED;
        if (!answer->errorMsg.empty()) {
            auto content = std::make_shared<SamlLogoutContent>();
            content->msg.defaultMessage = answer->errorMsg;
            ctx.loginResult.content = std::move(content);
        }
    }
    Reset();
}

void LoginManager::doLogoutUTM(Context& ctx) {
    auto answer = decodeLogoutTexts(callLogout(*this));
    if (!answer) {
        logger::Errorf("Failed to parse the logout result: {}\n", kLogoutUndecodable);
        ctx.loginResult.state = State::IDLE;
    } else {
        if (!answer->status.empty()) logger::Infof("Logout result: {}\n", answer->status);
        auto content = std::make_shared<SamlLogoutContent>();
        content->msg.defaultMessage =
            answer->defaultMessage.empty() ? answer->message : answer->defaultMessage;
        content->samlLogoutURL = answer->location;
        ctx.loginResult.content = std::move(content);
        ctx.loginResult.state = State::CONNECTING_FAILED;
    }
    Reset();
}

}  // namespace login
