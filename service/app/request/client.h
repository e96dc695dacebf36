// The state of one Client, shared by the client, request, exchange, cookie jar, trust and proxy
// sources (not for other components).
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <cstdint>
#include <vector>

#include <openssl/x509_vfy.h>

#include "service/app/request/connection_pool.h"
#include "service/app/request/proxy_rules.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"

namespace request::detail {

// The session cookie, the only one the client's jar keeps.
inline constexpr const char* kSessionCookie = "swap";

// Header names and values: compared without letter case; trimmed of blanks and the line end.
inline bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

inline std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// The proxy as installed: rules plus the credentials chosen when it was installed.
struct InstalledProxy {
    ProxyRules rules;
    std::string username;
    std::string password;
    bool hasCredentials = false;
    ~InstalledProxy();
};

struct ClientState {
    // Set once by Client::Init, read-only afterwards.
    std::once_flag once;
    bool initialized = false;
    bool debugOn = false;
    std::string version;
    std::string userAgent;
    std::string deviceId;
    ClientOptions options;
    // The intermediate-certificate cache: one for the client and every state it is renewed with.
    std::shared_ptr<CertCache> certCache;

    KvCookieJar cookieJar{{kSessionCookie}};

    // The client's lock: last in the service's lock order; held only for an access, never across
    // network I/O, and nothing but the log's lock is taken under it.
    std::mutex mu;
    std::string server;
    std::string ipServer;
    std::map<std::string, std::string> trustCerts;
    std::string tempProxyUsername;
    std::string tempProxyPassword;  // encrypted under the process key
    int proxyAuthFailedCount = 0;
    // The settings' proxy when the temporary credentials were given: a refresh that finds another
    // one (the user changed the proxy setting since) drops them.
    std::optional<setting::Proxy> tempProxyBasis;
    std::shared_ptr<const InstalledProxy> proxyConf;
    // The settings' proxy as it was installed: the credentials the tunnel's own proxy connection
    // takes when no temporary ones are given (GetProxyAuth).
    std::optional<setting::Proxy> settingsProxy;
    std::shared_ptr<const TlsConfig> tls = std::make_shared<TlsConfig>();
    // The TLS settings of the settings the state was made from, without a client certificate
    // (GetDefaultTlsConf); set when the state is made.
    std::shared_ptr<const TlsConfig> baseTls = std::make_shared<TlsConfig>();
    // The login or probe the state serves, both set when the state is made and never changed: its
    // owner (a uid, -1 when unknown or for a state that serves neither; what its checks keep in the
    // certificate cache is charged to that user), and the settings as they stood when the owner began
    // it (none when they could not be read).
    std::int64_t owner = -1;
    std::shared_ptr<const setting::Config> settings;
    // Kept connections: a change of the server, the TLS settings (client certificate included), the
    // trusted thumbprints or the proxy starts a new generation, so no connection checked under the
    // old ones is used again.
    std::uint64_t connGeneration = 0;
    std::vector<PooledHandle> idleHandles;

    // The root certificates, loaded on the first handshake.
    std::once_flag rootsOnce;
    kv::Result<X509_STORE*> roots = nullptr;
    ~ClientState();
};

// The root certificates (the system's, or ClientOptions::rootsFile); an error when they cannot be
// loaded.
kv::Result<X509_STORE*> RootStore(ClientState& c);

// What one connection's check needs and what it found. Made for each new connection and owned by its
// SSL_CTX, so a renegotiation on a kept connection still finds it.
struct VerifyState {
    ClientState* client = nullptr;
    std::string server;  // the server text of the request
    std::shared_ptr<const TlsConfig> tls;
    std::optional<CertificateError> certError;
    std::optional<std::string> failure;  // a check failure that is not a CertificateError
};

// The hook of every handshake: 1 accepts the chain, 0 refuses it (recorded in `state`).
int verifyServerCert(X509_STORE_CTX* storeCtx, VerifyState& state);
// Applies the TLS settings and the hook to a fresh SSL_CTX, which keeps `state` as long as it lives.
void configureSslCtx(SSL_CTX* ctx, std::shared_ptr<VerifyState> state);

// The random passphrase of this process for the temporary proxy password.
const std::string& processKey();
// The CONNECT reply hook: counts refusals (407, or 401 from a proxy that answers so), which drop the
// temporary credentials; an error after the fourth in a row.
kv::Result<void> proxyConnRespHook(ClientState& c, long connectCode);
// Installs the proxy of `config` (absent: logged, nothing changes).
void refreshProxy(ClientState& c, const std::optional<setting::Config>& config);
// A state made afresh from `config` (the TLS settings and the proxy) with the identity of `from` (its
// options, device id, user agent and certificate cache): no server, cookie, trusted thumbprint,
// client certificate or kept connection. The temporary proxy credentials and the refusal count are
// those of `answer`, none without it. Its root certificates load anew.
std::shared_ptr<ClientState> freshState(const ClientState& from, const std::optional<setting::Config>& config,
                                        const ProxyAnswer* answer);
// The typed proxy answer that `c` holds now.
ProxyAnswer answerIn(ClientState& c);
// The TLS settings of `config` (absent: no TLS 1.2 limit).
TlsConfig tlsConfigOf(const std::optional<setting::Config>& config);

// Host name and port of a URL (host without brackets), and the "host[:port]" key of its authority.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // empty when the URL names none
};
std::optional<UrlParts> parseUrl(std::string_view url);
// The port a URL connects to: its own, else 80 for http and 443 for https.
inline std::string effectivePort(const UrlParts& u) {
    return u.port.empty() ? (u.scheme == "http" ? "80" : "443") : u.port;
}
// Splits "host:port" and "[v6]:port" (brackets removed); fails for a missing port or too many colons.
kv::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

}  // namespace request::detail
