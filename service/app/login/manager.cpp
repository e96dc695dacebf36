/*
 * Carries a login's shared state from the client's request to the appliance and back: the held
 * profile, session key, mode, logon id and current state. beforeHandleLogin merges each client
 * message into the profile and seals its password under the session key; checkLogonId then fetches
 * a logon id or switches to the CGI mode. runAction sends one action and decodes its reply, while
 * profileInClear and HeldProfile open the sealed password again. Outcomes for the client go into
 * the Context as a status or state with content. Reset ends a session by clearing this state
 * together with the key, so a sealed password never outlives the key that opens it.
 */
#include "service/app/login/manager.h"
#include "common/kv/base64.h"

#include <openssl/crypto.h>

#include <exception>
#include <utility>

#include "common/jsontext/members.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/logger/logger.h"

namespace login {

namespace {

// A logon id of a UTM firewall begins with the hex text of "UTM".
constexpr std::string_view kUtmLogonIdPrefix = "55544d";
// Count of random bytes before encoding. The key passed to the encryption routines is their
// base64url text, which is longer than 32 characters.
constexpr std::size_t kKeyBytes = 32;

// Clearing a string only sets its length to zero and leaves the old bytes in memory.
// OPENSSL_cleanse overwrites them first, in a way the optimizer does not drop.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// The member "profile" of a login request, decoded; nullopt (logged) when absent or undecodable.
std::optional<profile::Profile> requestProfile(std::string_view request, const char* decodeErrorLine) {
    auto body = jsontext::Parse(request);
    if (!body || !body->is_object() || !body->contains("profile")) {
        logger::Errorf("Missing 'profile' field.\n");
        return std::nullopt;
    }
    auto p = profile::ProfileFromJson(body->at("profile"));
    if (!p) {
        // The caller's word only picks the wording of the log line; decoding is the same for both.
        // The string_view makes this a comparison of text rather than of pointers.
        if (std::string_view(decodeErrorLine) == "marshal")
            logger::Errorf("Marshal profile error: {}.", p.error());
        else
            logger::Errorf("Unmarshal profile error: {}.\n", p.error());
        return std::nullopt;
    }
    // Whatever the client sent for this flag is overridden, so a request cannot mark its own
    // profile as managed.
    p->managed = false;
    return std::move(*p);
}

}  // namespace

std::string translated(std::string_view id, const std::vector<auth::FormatValue>& values) {
    return auth::FormatMessage(locale::Translate(id), values);
}

// Sets status and content but leaves loginResult.state as it was; a caller that needs another
// state must set it itself.
void Context::Fail(Status status, MessageFields m) {
    loginResult.status = status;
    loginResult.content = std::make_shared<MessageContent>(std::move(m));
}

std::string requestText(std::string_view request, std::string_view name) {
    return jsontext::TextMember(request, name);
}

std::optional<LogoutAnswer> decodeLogout(std::string_view text) {
    auto body = jsontext::Parse(text);
    // A JSON null passes as well as an object; other kinds of value, and text that does not parse,
    // give nullopt.
    if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
    LogoutAnswer a;
    jsontext::Members m(*body, "logout answer");
    m.Text("status", a.status)
        .Text("location", a.location)
        .Text("errorMsg", a.errorMsg)
        .Text("message", a.message)
        .Text("defaultMessage", a.defaultMessage);
    // A member that cannot be read does not reject the answer. The error is only recorded here, so
    // callers must look at textsOnly before relying on the texts.
    a.textsOnly = !m.Error();
    return a;
}

json profileJson(const profile::Profile& p) {
    profile::Profile copy = p;
    copy.managed = false;
    return profile::ToJson(copy);
}

// Makes the key on first use and returns the same one until Reset wipes it. The result is a copy,
// which callers here wipe after use. It is empty when random bytes cannot be had; randKey_ then
// stays empty too, so the next call tries again.
std::string LoginManager::GetCryptoKey() {
    std::lock_guard guard(lock_);
    if (randKey_.empty()) {
        auto bytes = crypto::RandomBytes(kKeyBytes);
        if (!bytes) {
            logger::Errorf("Critical: Failed to generate cryptographic key: {}\n", bytes.error());
            return {};
        }
        randKey_ = kv::Base64UrlEncode(*bytes);
        wipe(*bytes);
    }
    return randKey_;
}

void LoginManager::runStateHooks(State oldState, State newState) {
    std::vector<kvapp::StateHook> hooks;
    {
        // The list is copied under hookLock_ and run after its release, so a hook may register
        // further hooks without blocking on that lock. A hook added meanwhile first runs at the
        // next change.
        std::lock_guard guard(hookLock_);
        hooks = stateHooks_;
    }
    for (const auto& hook : hooks)
        if (hook) hook(oldState, newState);
}

// Setting the current state again does nothing and runs no hooks. The method does not take lock_
// itself; when called from Reset, the hooks run with lock_ held.
void LoginManager::SetState(State state) {
    if (state == state_) return;
    std::vector<kvapp::StateHook> before;
    {
        std::lock_guard guard(hookLock_);
        before = beforeHooks_;
    }
    // These hooks get the previous transition, not the coming one. Going from A to B and then to
    // C, the second call gives them (A, B), while the state hooks afterwards get (B, C).
    for (const auto& hook : before)
        if (hook) hook(preState_, state_);
    preState_ = state_;
    state_ = state;
    logger::Infof("Login state is updated from '{}' to '{}'\n", preState_, state_);
    runStateHooks(preState_, state_);
}

void LoginManager::Reset(After after) {
    std::lock_guard guard(lock_);
    logger::Debugf("Reset login state.\n");
    // Comes before the clearing below, so state hooks still find the ending session's profile and
    // logon id in place.
    SetState(State::IDLE);
    // SetState has just stored the state being left in preState_; overwriting it makes the next
    // session start with no trace of the old one.
    preState_ = State::IDLE;
    mode_.store(auth::LoginModeApi);
    logonId.clear();
    certAuthLocation.clear();
    rsaState.clear();
    // The next GetCryptoKey makes a different key, which could not open a password sealed under
    // this one. The held profile therefore has to go in the same reset.
    wipe(randKey_);
    wipe(scratchCode);
    domainType.clear();
    if (prof) wipe(prof->password);
    prof.reset();
    SetEpcSetting(std::nullopt);
    domainList.clear();
    smartCardFailedCount = 0;
    passwordChanged = false;
    totpBinded = false;
    serverType_.store(static_cast<int>(ServerType::RVG));
    tfaStatus = std::string(auth::kStatusFailure);
    // With After::Restarts the state is cleared all the same, but the end hooks are not told,
    // since the login goes on.
    if (after == After::Restarts) return;
    std::vector<kvapp::LoginEndHook> hooks;
    {
        std::lock_guard hookGuard(hookLock_);
        hooks = endHooks_;
    }
    for (const auto& hook : hooks)
        if (hook) hook();
}

std::optional<auth::EPCSetting> LoginManager::EpcSetting() const {
    std::lock_guard guard(settingLock_);
    return epcSetting_;
}

// The setting has its own lock, so Reset can call this while holding lock_, and readers of the
// setting do not wait on lock_.
void LoginManager::SetEpcSetting(std::optional<auth::EPCSetting> setting) {
    std::lock_guard guard(settingLock_);
    epcSetting_ = setting;
}

void LoginManager::addStateHook(kvapp::StateHook hook) {
    std::lock_guard guard(hookLock_);
    stateHooks_.push_back(std::move(hook));
}

void LoginManager::addContentHook(kvapp::ContentHook hook) {
    std::lock_guard guard(hookLock_);
    contentHooks_.push_back(std::move(hook));
}

void LoginManager::addEndHook(kvapp::LoginEndHook hook) {
    std::lock_guard guard(hookLock_);
    endHooks_.push_back(std::move(hook));
}

void LoginManager::triggerLoginContentUpdate(const ContentPtr& content) {
    std::vector<kvapp::ContentHook> hooks;
    {
        std::lock_guard guard(hookLock_);
        hooks = contentHooks_;
    }
    for (const auto& hook : hooks)
        if (hook) hook(content);
}

// Prepares the held profile for the message in ctx.tag; false means the login step must not go on.
// A bad profile or a failed sealing is reported as API_ERR.
bool LoginManager::beforeHandleLogin(Context& ctx) {
    auto fail = [&ctx] {
        ctx.Fail(Status::API_ERR, MessageFields::Text(translated(msgid::kParamsInvalid)));
        return false;
    };
    // The client's password is kept only as the encryption routine's text under the session key.
    auto sealPassword = [this](profile::Profile& p) {
        // An empty password stays empty and needs no key. The decrypting side makes the same test,
        // so empty text is never passed to Decrypt.
        if (p.password.empty()) return true;
        std::string key = GetCryptoKey();
        if (key.empty()) {
            logger::Errorf("Failed to get cryptographic key for password encryption\n");
            return false;
        }
        auto sealed = crypto::Encrypt(p.password, key);
        wipe(key);
        if (!sealed) {
            logger::Errorf("Failed to encrypt password: {}\n", sealed.error());
            return false;
        }
        // The plain text is overwritten before the assignment, which could otherwise release its
        // buffer with the password still in it.
        wipe(p.password);
        p.password = std::move(*sealed);
        return true;
    };

    switch (ctx.tag) {
        case Message::StartConnectionRequest: {
            auto p = requestProfile(ctx.loginParams, "marshal");
            if (!p || !sealPassword(*p)) return fail();
            if (prof) wipe(prof->password);
            prof = std::move(*p);
            // A new login connects anew, so it checks the certificate the appliance shows now.
            HttpClient().DropConnections();
            // Needs prof, which was stored just above. On failure ctx is left as doQueryDomains
            // filled it, without the generic parameter error.
            if (!doQueryDomains(ctx)) return false;
            const std::string& host = prof->host;
            // A colon in the host means an IPv6 literal, which needs brackets to keep its colons
            // apart from the port's. With port 443, host fw gives fw:443 and host a::b gives
            // [a::b]:443.
            std::string ipServer = host.find(':') != std::string::npos ? "[" + host + "]:" + prof->port
                                                                       : host + ":" + prof->port;
            HttpClient().SetIPServer(ipServer);
            return true;
        }
        case Message::DoAuthenticationRequest: {
            auto p = requestProfile(ctx.loginParams, "unmarshal");
            if (!p || !sealPassword(*p)) return fail();
            // Only the credentials are merged, so host, port and the rest stay as the connection
            // request set them. Without a held profile just domainType is kept, and the step still
            // succeeds.
            if (prof) {
                prof->domain = p->domain;
                prof->domainType = p->domainType;
                prof->username = p->username;
                wipe(prof->password);
                prof->password = p->password;
            }
            domainType = p->domainType;
            wipe(p->password);
            return true;
        }
        case Message::CertificateAuthRequest: {
            auto p = requestProfile(ctx.loginParams, "unmarshal");
            if (!p) return fail();
            // Only the certificate choice is taken from this message. The password was never
            // sealed, so it is erased rather than stored.
            wipe(p->password);
            if (prof) prof->clientCert = p->clientCert;
            return true;
        }
        default:
            return true;
    }
}

bool LoginManager::checkLogonId(Context& ctx) {
    // The CGI dialect hands out no logon id: once the appliance has answered "Need CGI" in this session
    // the dialect is settled, and a later step (a login again after a typed password) has nothing to
    // fetch; asking again would run the logon-id action in the CGI dialect, which has none.
    if (Mode() == auth::LoginModeCgi) return true;
    json data = json::object();
    if (prof) {
        // Works on a copy, so that clearing the password leaves the sealed one in the held profile
        // for the later authentication.
        profile::Profile p = *prof;
        p.password.clear();  // the logon id needs no credentials
        data["profile"] = profileJson(p);
    }
    std::string reply = Authenticate(auth::ToJson(auth::AuthParams{
        .action = auth::ActionFetchLogonId, .mode = Mode(), .logonId = {}, .data = std::move(data)}));
    auto result = auth::DecodeAuthResult(reply);
    if (!result) {
        logger::Errorf("Unmarshal authentication result failed: {}\n", result.error());
        ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kJsonInvalid)));
        return false;
    }
    // Stored before the code is judged, so ctx carries the appliance's answer on failures too. It
    // is a copy because the switch below still reads result.
    ctx.authResult = *result;
    const auto& d = result->data;
    // Only ever switches the kind to UTM. An id without the prefix leaves the kind alone, which
    // Reset had set to RVG.
    auto kindTest = [&] {
        if (d && d->logonId.starts_with(kUtmLogonIdPrefix)) SetKind(ServerType::UTM);
    };
    auto unhandled = [&] {
        auto code = auth::String(static_cast<auth::ErrorCode>(result->code));
        ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kUnhandledStatus, {code})));
    };
    switch (result->code) {
        case auth::Success:
            // Success without data, or with an empty id, still lets the login continue; only the
            // log line differs.
            logonId = d ? d->logonId : std::string();
            if (logonId.empty())
                logger::Infof("No logonID\n");
            else
                logger::Infof("Got logonID from server\n");
            kindTest();
            return true;
        case auth::NeedCGI:
            logger::Infof("Server doesn't support API, try to use CGI to login.\n");
            // Once set, the mode makes later calls return at the top of this method until Reset
            // restores the API mode.
            SetMode(auth::LoginModeCgi);
            kindTest();
            return true;
        case auth::Failed:
            logger::Errorf("Failed to get logon id from server\n");
            if (d) {
                MessageFields m;
                m.defaultMessage = d->defaultMessage;
                m.message = d->message;
                // This branch reports through the state and the appliance's own messages and
                // leaves the status untouched, unlike the cases that go through Fail.
                ctx.loginResult.state = State::CONNECTING_FAILED;
                ctx.loginResult.content = std::make_shared<MessageContent>(std::move(m));
            } else {
                unhandled();
            }
            return false;
        case auth::SendHttpRequestError:
            ctx.Fail(Status::API_SEND_HTTP_REQUEST_ERR, MessageFields::From(d));
            return false;
        case auth::ServerCertificateIssue:
            if (d && d->serverCertificateInfo) {
                auto content = std::make_shared<ServerCertContent>();
                content->cert = *d->serverCertificateInfo;
                ctx.loginResult.status = Status::API_X509_DEPTH_ZERO_SELF_SIGNED_CERT;
                ctx.loginResult.content = std::move(content);
            } else {
                logger::Errorf("The server certificate is missing in the authentication result\n");
                ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kNoServerCert)));
            }
            return false;
        case auth::ProxyNeedAuthentication:
            ctx.loginResult.status = Status::API_PROXY_SERV_NEED_AUTH;
            if (d) ctx.loginResult.content = std::make_shared<MessageContent>(MessageFields::From(d));
            return false;
        default:
            logger::Infof("Unhandled authentication status: '{}'\n",
                          auth::String(static_cast<auth::ErrorCode>(result->code)));
            unhandled();
            return false;
    }
}

// Returns nullopt, with ctx already failed, only when the reply cannot be decoded. An answer
// carrying an error code is returned like any other, so the caller must check its code.
std::optional<auth::AuthResult> runAction(LoginManager& m, Context& ctx, int action, json data,
                                          bool withLogonId) {
    std::string request = auth::ToJson(auth::AuthParams{.action = action,
                                                        .mode = m.Mode(),
                                                        .logonId = withLogonId ? m.logonId : std::string(),
                                                        .data = std::move(data)});
    std::string reply = m.Authenticate(request);
    // The request and reply texts may carry credentials. The reply is wiped before the decode
    // result is tested, so both outcomes erase it.
    wipe(request);
    auto result = auth::DecodeAuthResult(reply);
    wipe(reply);
    if (!result) {
        logger::Errorf("Unmarshal Authentication result failed: {}.\n", result.error());
        ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kJsonInvalid)));
        return std::nullopt;
    }
    return std::move(*result);
}

// Returns a copy of the held profile with its password opened, which the caller should wipe after
// use. With no held profile it gives a default one, so nullopt always means that the key or the
// decryption failed, and ctx then holds the error.
std::optional<profile::Profile> profileInClear(LoginManager& m, Context& ctx) {
    profile::Profile copy = m.prof.value_or(profile::Profile{});
    if (!copy.password.empty()) {
        std::string key = m.GetCryptoKey();
        // Starting out as a failure lets a missing key and a failed decryption share the one error
        // exit below.
        kv::Result<std::string> clear = kv::Fail("no key");
        if (key.empty()) {
            logger::Errorf("Failed to get cryptographic key for password decryption\n");
        } else {
            clear = crypto::Decrypt(copy.password, key);
            wipe(key);
            if (!clear) logger::Errorf("Failed to decrypt password: {}\n", clear.error());
        }
        if (!clear) {
            ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kJsonInvalid)));
            return std::nullopt;
        }
        copy.password = std::move(*clear);
    }
    return copy;
}

// ---- package level ----

std::string String(ServerType type) {
    return type == ServerType::RVG ? "RVG" : "UTM";
}

// The profile as JSON with its password in clear, so the returned text is itself a secret for the
// caller to wipe. It is empty when no profile is held or the password cannot be opened; with no
// Context here, the reason goes only to the log.
std::string LoginManager::HeldProfile() {
    if (!prof) return {};
    profile::Profile copy = *prof;
    if (!copy.password.empty()) {
        std::string key = GetCryptoKey();
        if (key.empty()) {
            logger::Errorf("Failed to get cryptographic key for password decryption\n");
            return {};
        }
        auto clear = crypto::Decrypt(copy.password, key);
        wipe(key);
        if (!clear) {
            logger::Errorf("Failed to decrypt password: {}\n", clear.error());
            return {};
        }
        copy.password = std::move(*clear);
    }
    // The replace handler substitutes invalid UTF-8 in a field; the default one would throw and
    // skip the wipe below.
    std::string text = profileJson(copy).dump(-1, ' ', false, json::error_handler_t::replace);
    wipe(copy.password);
    return text;
}

}  // namespace login
