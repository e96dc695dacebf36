// The steps the login requests share: profile check, connect notice, base login and the certificate
// branch.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <utility>

#include "common/jsontext/jsontext.h"
#include "service/app/login/manager.h"
#include "service/app/request/paths.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace login {

namespace {

constexpr std::string_view kPolicyAlwaysShow = "alwaysShow";
constexpr std::string_view kPolicyShowOnChange = "showOnChange";
constexpr std::string_view kActionAccept = "accept";
constexpr std::array<std::string_view, 5> kCredentialDomainTypes = {"local", "radius", "ad", "ldap", ""};

std::string md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
    return fmt::format("{}", logger::Hex{std::string_view(reinterpret_cast<const char*>(digest), size)});
}

bool needsCredentials(std::string_view domainType) {
    for (auto t : kCredentialDomainTypes)
        if (t == domainType) return true;
    return false;
}

}  // namespace

bool doCheckProfileParams(LoginManager& m, Context& ctx) {
    if (!m.prof) m.prof.emplace();  // no profile held: the client is asked for all of it
    profile::Profile& p = *m.prof;
    const Domain* match = nullptr;
    for (const auto& d : m.domainList) {
        if (d.domainName == p.domain) {
            match = &d;
            break;
        }
    }
    if (match) {
        p.domainType = match->domainType;
        m.domainType = match->domainType;
    }
    if (match && !p.domain.empty() &&
        (!needsCredentials(p.domainType) || (!p.username.empty() && !p.password.empty())))
        return true;

    logger::Debugf("User should fills the profile\n");
    m.SetState(State::LOGGING);
    ctx.loginResult.state = State::LOGGING;
    auto content = std::make_shared<ProfileContent>();
    profile::Profile shown = p;
    if (!shown.password.empty()) {
        std::string key = m.GetCryptoKey();
        if (!key.empty()) {
            auto clear = crypto::Decrypt(shown.password, key);
            if (clear && !clear->empty()) shown.password = std::move(*clear);
        }
    }
    content->profile = std::move(shown);
    content->domains = m.domainList;
    ctx.loginResult.content = content;
    m.triggerLoginContentUpdate(content);
    return false;
}

bool doCheckConnectNotice(LoginManager& m, Context& ctx) {
    const auto& data = ctx.authResult.data;
    if (!data || data->connectNotice.empty()) return true;
    std::string policy(data->noticePolicy == kPolicyShowOnChange ? kPolicyShowOnChange : kPolicyAlwaysShow);
    std::string digest = md5Hex(data->connectNotice);
    if (policy == kPolicyShowOnChange && m.prof && digest == m.prof->connectNoticeMD5) {
        if (auto set = jsontext::Set(ctx.loginParams, "action", jsontext::Quote(kActionAccept)))
            ctx.loginParams = std::move(*set);
        return doSubmitConnectNotice(m, ctx);
    }
    m.SetState(State::CONNECT_NOTICE);
    ctx.loginResult.state = State::CONNECT_NOTICE;
    auto content = std::make_shared<ConnectNoticeContent>();
    content->connectNotice = data->connectNotice;
    content->noticePolicy = policy;
    content->connectNoticeMD5 = digest;
    ctx.loginResult.content = content;
    m.triggerLoginContentUpdate(content);
    return false;
}

bool doSubmitConnectNotice(LoginManager& m, Context& ctx) {
    std::string action = requestText(ctx.loginParams, "action");
    logger::Debugf("User {}s the connect notice\n", mask::ForLog(action));
    auto result = runAction(m, ctx, auth::ActionConnectNotice, json{{"action", action}});
    if (!result) return false;
    if (logger::DebugMode())
        logger::Debugf("connect notice result is {}\n", auth::LogText(auth::ActionConnectNotice, *result));
    if (result->code != auth::Success) {
        ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
        return false;
    }
    ctx.authResult = *result;
    State s = authStatusToState(result->data ? result->data->status : std::string());
    m.SetState(s);
    if (s != State::CONNECTING_FAILED) return true;
    MessageFields msg;
    msg.defaultMessage = result->data ? result->data->message : std::string();
    msg.message = msg.defaultMessage;
    ctx.loginResult.content = std::make_shared<MessageContent>(std::move(msg));
    return false;
}

bool doBaseLogin(LoginManager& m, Context& ctx) {
    if (m.logonId.empty() && !ctx.logonIdFetched) {
        logger::Infof("Start connection, fetch logonId...\n");
        ctx.logonIdFetched = true;
        if (!m.checkLogonId(ctx)) return false;
    }
    auto clear = profileInClear(m, ctx);
    if (!clear) return false;
    json data{{"profile", profileJson(*clear)}};
    if (!clear->password.empty()) OPENSSL_cleanse(clear->password.data(), clear->password.size());
    auto result = runAction(m, ctx, auth::ActionAuthenticate, std::move(data));
    if (!result) return false;
    if (result->code != auth::Success) {
        ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
        return false;
    }
    ctx.authResult = *result;
    const std::string status = result->data ? result->data->status : std::string();
    if (!status.empty()) m.SetState(authStatusToState(status));
    if (m.GetState() != State::NEED_CERT) return true;

    logger::Infof("Need certificate to auth.\n");
    const std::string location = result->data ? result->data->location : std::string();
    m.certAuthLocation = location.find(request::kApiBase) != std::string::npos
                             ? location
                             : fmt::format("{}{}", request::kCertificateAuthPrefix, m.logonId);
    logger::Debugf("The certificate authentication location is '{}'\n", mask::ForLog(location));
    if (m.prof && !m.prof->clientCert.empty()) return doCertificateAuth(m, ctx);
    logger::Infof("User not select client certificate, now loading all avialable client certificates.\n");
    return doLoadAvialbleCerts(m, ctx);
}

bool doLoadAvialbleCerts(LoginManager& m, Context& ctx) {
    auto clear = profileInClear(m, ctx);
    if (!clear) return false;
    json data{{"profile", profileJson(*clear)}, {"location", m.certAuthLocation}};
    auto result = runAction(m, ctx, auth::ActionLoadAvailableCert, std::move(data));
    if (!result) return false;
    if (result->code != auth::Success) {
        ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
        if (logger::DebugMode())
            logger::Debugf("Load available certs result: {}",
                           auth::LogText(auth::ActionLoadAvailableCert, *result));
        m.SetState(State::CONNECTING_FAILED);
        return false;
    }
    if (result->data && !result->data->certificates.empty()) {
        ctx.authResult = *result;
        return true;
    }
    logger::Debugf("No available client certificate.\n");
    ctx.loginResult.content =
        std::make_shared<MessageContent>(MessageFields::Text(translated(msgid::kNoClientCert)));
    m.SetState(State::CONNECTING_FAILED);
    return false;
}

bool doCertificateAuth(LoginManager& m, Context& ctx) {
    auto clear = profileInClear(m, ctx);
    if (!clear) return false;
    json data{{"profile", profileJson(*clear)}, {"location", m.certAuthLocation}};
    auto result = runAction(m, ctx, auth::ActionCertificateAuth, std::move(data));
    if (!result) return false;
    if (logger::DebugMode())
        logger::Debugf("Certificate authenticate result is {}\n",
                       auth::LogText(auth::ActionCertificateAuth, *result));
    if (result->code != auth::Success) {
        ctx.Fail(Status::API_ERR, MessageFields::From(result->data));
        return false;
    }
    ctx.authResult = *result;
    if (result->data && !result->data->status.empty()) m.SetState(authStatusToState(result->data->status));
    return true;
}

}  // namespace login
