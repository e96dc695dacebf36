// The installed proxy and its credentials: the Client's proxy members, the temporary credentials
// kept encrypted under the process key, and the count of CONNECT requests the proxy refused. What
// the rules choose for a URL is proxy_rules.
#include "common/kv/base64.h"
#include "service/app/request/proxy.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "service/app/request/client.h"
#include "service/app/request/proxy_rules.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/crypto/secrets.h"
#include "service/pkg/logger/logger.h"

namespace request {

namespace {

constexpr const char* kProxyMember = "proxy";
constexpr const char* kUsernameMember = "tempProxyUsername";
constexpr const char* kPasswordMember = "tempProxyPassword";

// The password decrypted, or empty (logged) when it does not decrypt.
std::string decryptOrEmpty(const std::string& text, const std::string& key) {
    auto plain = crypto::Decrypt(text, key);
    if (!plain) {
        logger::Errorf("Failed to decrypt temporary proxy password: {}\n", plain.error());
        return {};
    }
    return *plain;
}

// The replace handler matters: by default dump throws on text that is not valid UTF-8, while here
// the bad bytes become replacement characters and the caller still gets a reply.
std::string replyFailure(const std::string& text) {
    nlohmann::ordered_json reply{{"status", 1}, {"content", {{"defaultMessage", text}}}};
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store. It has
// to run before clear(), which sets the size to zero and would leave nothing to overwrite.
void wipe(std::string& s) {
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

namespace detail {

// The password is held here in plain text, so it is overwritten when the last shared_ptr lets go.
// A reader that copied the pointer can still use the object after refreshProxy has installed
// another.
InstalledProxy::~InstalledProxy() {
    OPENSSL_cleanse(password.data(), password.size());
}

// The static is initialised once, on first use and thread-safe, so what SetProxyAuthCredential
// encrypts stays readable for refreshProxy and GetProxyAuth. If no random bytes can be had, the
// key is empty for the life of the process and SetProxyAuthCredential refuses a password instead
// of keeping it.
const std::string& processKey() {
    // Random per process and never stored: the temporary password lives in memory only.
    static const std::string key = [] {
        auto bytes = crypto::RandomBytes(32);
        return bytes ? kv::Base64Encode(*bytes) : std::string();
    }();
    return key;
}

// The bypass list counts as well: editing only that is enough for refreshProxy to discard typed
// credentials.
static bool sameSetting(const setting::Proxy& a, const setting::Proxy& b) {
    return a.enabled == b.enabled && a.server == b.server && a.port == b.port && a.username == b.username &&
           a.password == b.password && a.bypass == b.bypass;
}

// Kept connections stay in use while the proxy and its credentials are the same.
static bool sameProxy(const InstalledProxy* a, const InstalledProxy* b) {
    // If either is null they are the same only when both are, so switching the proxy on or off
    // drops the kept connections and staying without one does not.
    if (!a || !b) return a == b;
    return a->rules.PlainProxy == b->rules.PlainProxy && a->rules.SecureProxy == b->rules.SecureProxy &&
           a->rules.NoProxy == b->rules.NoProxy && a->username == b->username && a->password == b->password &&
           a->hasCredentials == b->hasCredentials;
}

// Installs what the settings say, with typed credentials ahead of the setting's own. A missing
// config or proxy section leaves the earlier proxy in place, while a section that is present but
// disabled installs a null pointer and so takes the proxy out. Decryption runs between the two
// locked blocks, not under c.mu.
void refreshProxy(ClientState& c, const std::optional<setting::Config>& config) {
    if (!config) {
        logger::Errorf("Failed to refresh proxy, the setting is empty\n");
        return;
    }
    if (!config->proxy) {
        logger::Errorf("Failed to refresh proxy, the proxy setting is empty\n");
        return;
    }
    const setting::Proxy& p = *config->proxy;
    std::shared_ptr<InstalledProxy> installed;
    if (p.enabled) {
        installed = std::make_shared<InstalledProxy>();
        std::string tempUser, tempPassword;
        {
            std::lock_guard lock(c.mu);
            // Credentials typed for an earlier proxy setting give way to the new setting's own.
            if (!c.tempProxyUsername.empty() && c.tempProxyBasis && !sameSetting(*c.tempProxyBasis, p)) {
                wipe(c.tempProxyUsername);
                wipe(c.tempProxyPassword);
            }
            tempUser = c.tempProxyUsername;
            tempPassword = c.tempProxyPassword;
        }
        // The typed user name decides for the pair: the setting's password is never combined with
        // it, even when no password was typed. hasCredentials does not depend on the password, so
        // a name whose password is empty or fails to decrypt still counts.
        if (!tempUser.empty()) {
            installed->username = tempUser;
            installed->hasCredentials = true;
            if (!tempPassword.empty()) installed->password = decryptOrEmpty(tempPassword, processKey());
        } else if (!p.username.empty()) {
            installed->username = p.username;
            installed->hasCredentials = true;
            if (!p.password.empty()) {
                // The settings' password is under the service's passphrase, not the process key.
                // Without that passphrase the proxy is still installed, with the user name and an
                // empty password.
                const std::string& key = crypto::ServiceSecrets().proxyPassphrase;
                if (key.empty())
                    logger::Errorf("Failed to get cryptographic key for proxy password decryption\n");
                else
                    installed->password = decryptOrEmpty(p.password, key);
            }
        }
        std::string address = "http://" + p.server + ":" + p.port;
        installed->rules = ProxyRules{address, address, p.bypass};
    }
    {
        std::vector<PooledHandle> dropped;  // closed after the lock is released
        std::lock_guard lock(c.mu);
        // Has to come before the move below, which empties `installed`. The drop and both
        // assignments share one lock, so a reader holding c.mu sees the new proxy and its setting
        // together.
        if (!sameProxy(c.proxyConf.get(), installed.get())) dropped = dropConnectionsLocked(c);
        c.proxyConf = std::move(installed);
        // Stored for a disabled proxy too, so GetProxyAuth can return the setting's credentials
        // while proxyConf is null.
        c.settingsProxy = p;
    }
    logger::Debugf("Refresh proxy setting.\n");
}

kv::Result<void> proxyConnRespHook(ClientState& c, long connectCode) {
    std::lock_guard lock(c.mu);
    if (!IsProxyAuthRefusal(connectCode)) {
        c.proxyAuthFailedCount = 0;
        return {};
    }
    // The first refusal already discards the typed credentials, so the next refreshProxy falls
    // back to the setting's own unless new ones were given. The installed proxy keeps its copy
    // until then.
    wipe(c.tempProxyUsername);
    wipe(c.tempProxyPassword);
    // With a limit of 3, refusals one to three return success with the count at 1, 2 and 3; the
    // fourth makes it 4, fails and restarts the count at 0.
    if (++c.proxyAuthFailedCount > kMaxProxyRefusals) {
        c.proxyAuthFailedCount = 0;
        return kv::Fail(kErrProxyAuthFailed);
    }
    return {};
}

}  // namespace detail

void Client::RefreshProxy() {
    const auto held = state();
    auto config = setting::GetConfig(held->options.settingFile);
    // Settings that cannot be read leave the installed proxy as it was.
    if (!config) {
        logger::Errorf("Failed to get config: {}\n", config.error());
        return;
    }
    detail::refreshProxy(*held, *config);
}

// True means the server is reached directly, which is also the answer for an empty name or when no
// proxy is installed.
bool Client::CheckBypassRule(std::string_view server) const {
    if (server.empty()) return true;
    std::shared_ptr<const detail::InstalledProxy> proxy;
    {
        const auto held = state();
        auto& c = *held;
        std::lock_guard lock(c.mu);
        // Only the pointer is copied under the lock. The bypass list is parsed after it is
        // released, on an object this copy keeps alive.
        proxy = c.proxyConf;
    }
    if (!proxy) return true;
    return !ProxyConfig(proxy->rules).UseProxy(server);
}

std::string Client::SetProxyAuthCredential(std::string_view requestJson, std::int64_t user) {
    std::string username, password;
    // The reader's errors name a byte position or a member, never the text around it, so neither
    // the log line nor the reply can quote the password of a request that does not parse.
    auto parsed = jsontext::Parse(requestJson);
    std::optional<kv::Error> failure;
    if (!parsed) {
        failure = parsed.error();
    } else {
        jsontext::Members request(*parsed, "request");
        const jsontext::Json* proxy = request.Error() ? nullptr : request.Find(kProxyMember);
        if (request.Error()) {
            failure = *request.Error();
        } else if (proxy == nullptr) {
            failure = kv::Error(fmt::format("missing member \"{}\"", kProxyMember));
        } else {
            jsontext::Members m(*proxy, kProxyMember);
            m.Text(kUsernameMember, username).Text(kPasswordMember, password);
            if (m.Error()) failure = *m.Error();
        }
        // The parsed request held the password too.
        jsontext::Json& doc = *parsed;
        if (auto p = doc.is_object() ? doc.find(kProxyMember) : doc.end(); p != doc.end() && p->is_object()) {
            if (auto w = p->find(kPasswordMember); w != p->end() && w->is_string()) {
                // A reference to the document's own string, not a copy, so the cleanse reaches the
                // bytes the parser stored.
                auto& held = w->get_ref<std::string&>();
                OPENSSL_cleanse(held.data(), held.size());
            }
        }
    }
    if (failure) {
        wipe(password);
        logger::Errorf("Failed to parse proxy authentication params: {}\n", failure->message);
        return replyFailure(failure->message);
    }
    const auto held = state();
    auto& c = *held;
    // Remembers the setting these credentials were typed for, which refreshProxy compares with the
    // one it installs.
    std::optional<setting::Proxy> basis;
    if (auto config = setting::GetConfig(c.options.settingFile); config && config->proxy)
        basis = config->proxy;
    std::string sealed;
    // An empty password is not encrypted: `sealed` stays empty, which refreshProxy and
    // GetProxyAuth read as no password.
    if (!password.empty()) {
        const std::string& key = detail::processKey();
        auto encrypted = key.empty() ? kv::Result<std::string>(kv::Fail("no random key for this process"))
                                     : crypto::Encrypt(password, key);
        wipe(password);
        if (!encrypted) {
            logger::Errorf("Failed to encrypt temporary proxy password: {}\n", encrypted.error());
            return replyFailure(encrypted.error().message);
        }
        sealed = std::move(*encrypted);
    }
    // The user's own answer: kept for that user alone, and the state's only when the state is that
    // user's own login's (whose next step or next login takes it); nobody else's answer changes.
    bool ownState;
    {
        std::lock_guard lock(stateMu_);
        auto& answer = answers_[user];
        answer.username = username;
        answer.sealedPassword = sealed;
        answer.basis = basis;
        // Compared under stateMu_ because the state may have been replaced since it was fetched
        // above; the credentials then go into the user's answer only. stateMu_ is released before
        // c.mu is taken, so the two are not nested here.
        ownState = owner_ == user && state_ == held;
    }
    if (ownState) {
        std::lock_guard lock(c.mu);
        c.tempProxyUsername = std::move(username);
        c.tempProxyPassword = std::move(sealed);
        c.tempProxyBasis = std::move(basis);
    }
    return R"({"status":0})";
}

// Typed credentials win as a pair, as in refreshProxy. The result is an empty map when no proxy
// setting was ever installed, but holds both keys, possibly with empty values, once one was.
std::map<std::string, std::string> Client::GetProxyAuth() const {
    const auto held = state();
    auto& c = *held;
    std::string tempUser, tempPassword;
    std::optional<setting::Proxy> installed;
    {
        std::lock_guard lock(c.mu);
        tempUser = c.tempProxyUsername;
        tempPassword = c.tempProxyPassword;
        installed = c.settingsProxy;
    }
    if (!tempUser.empty()) {
        return {{"username", tempUser},
                {"password",
                 tempPassword.empty() ? std::string() : decryptOrEmpty(tempPassword, detail::processKey())}};
    }
    // The settings' credentials as they stood when the proxy was installed (the login's start).
    if (!installed) return {};
    const setting::Proxy& p = *installed;
    std::string password;
    if (!p.password.empty()) {
        const std::string& key = crypto::ServiceSecrets().proxyPassphrase;
        if (key.empty())
            logger::Errorf("Failed to get cryptographic key for proxy password decryption\n");
        else
            password = decryptOrEmpty(p.password, key);
    }
    return {{"username", p.username}, {"password", password}};
}

// Restarts the count without waiting for a CONNECT answer that is not a refusal.
void Client::ResetProxyAuthFailedCount() {
    const auto held = state();
    auto& c = *held;
    std::lock_guard lock(c.mu);
    c.proxyAuthFailedCount = 0;
}

int Client::ProxyAuthFailedCount() const {
    const auto held = state();
    auto& c = *held;
    std::lock_guard lock(c.mu);
    return c.proxyAuthFailedCount;
}

}  // namespace request
