// The HTTPS client of the service to the appliance.
//
// Every appliance exchange starts with Client::NewRequest() and ends with Execute(); the client owns
// the appliance address, the fixed identification headers, the "swap" session cookie, the IP switch,
// the TLS settings with our own certificate check (trust.h) and the HTTP proxy (proxy.h). A test
// makes its own on its temporary folders.
//
// What a login uses is its owner's: the service makes one Client for the logins and hands it to the
// components that talk to the appliance for a login (the login manager, its actions, the endpoint
// check, the tunnel and its transports). Renew() gives that client a state of its own for each login,
// made when its owner begins it, from the settings as they stand then: the server, the proxy with its
// credentials, the trusted thumbprints (the owner's own earlier decisions), the TLS settings (a client
// certificate included), the cookie and the kept connections that the login's requests and its tunnel
// use. Nothing else changes that state: a probe runs on a Fresh() client of its own, and a change of
// the settings reaches the next login. A request keeps the state it was made on, so a login's last requests (its logout) never go
// out with the next login's. A job that must keep to one login holds a Pinned() copy.
//
// Errors: a failed exchange returns a kv::Error whose text names the method and URL followed by the
// cause. An untrusted server certificate gives the code kCertificateErrorCode (kept by kv::Wrap, so
// it survives callers' wrapping) and the refused leaf is kept by the request:
//     auto resp = req.Get("/api/x");
//     if (!resp && resp.error().code == request::kCertificateErrorCode)
//         ShowCertificate(req.LastCertificateError()->Certificate);
//
// Cuts: an exchange made on a thread inside a kv::CutScope (kv/cut.h) also ends, with
// kErrContextCanceled, when that scope's token is requested: a local client's request that is cut short
// ends its own exchanges and no others.
//
// Locks: the client's lock guards the server, the IP server, the trusted thumbprints, the temporary
// proxy credentials, the refusal count and the installed proxy of a state; it is the last lock of the
// service and is held only for the access itself (never across network I/O). The cookie jar has its
// own lock. The client's state lock (`stateMu_`) guards which state is the client's and each user's
// trusted thumbprints; it is held alone, for the moment of a read, a copy or a swap, never together
// with a state's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "common/kv/error.h"
#include "service/app/request/context.h"
#include "service/app/request/cookie_jar.h"
#include "service/app/request/proxy.h"
#include "service/app/request/trust.h"
#include "service/app/setting/config.h"

namespace request {

namespace detail {
struct ClientState;

// A user's typed proxy answer (ProxyAuthRequest): the temporary credentials, the password encrypted
// under the process key, the proxy setting they were typed for, and the count of the proxy's refusals.
struct ProxyAnswer {
    std::string username;
    std::string sealedPassword;
    std::optional<setting::Proxy> basis;
    int refusals = 0;
    bool Empty() const { return username.empty() && sealedPassword.empty() && refusals == 0; }
};
}  // namespace detail

inline constexpr int kCertificateErrorCode = 786001;

inline constexpr auto kDefaultTimeout = std::chrono::seconds(30);
inline constexpr auto kDialTimeout = std::chrono::seconds(5);

// The largest reply body, counted after gzip decoding, that an exchange reads into memory, and the
// default bound of one written to an output file. A body over its bound ends the exchange with
// kErrBodyTooLarge (its bound filled in).
inline constexpr std::size_t kMaxBodyBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxOutputBytes = std::size_t{64} << 20;
inline constexpr const char* kErrBodyTooLarge = "reply body larger than {} bytes";

// Redirects are followed (at most 10, with the jar's cookies for each hop's host) except these,
// which end the exchange as failed: one from https to http, and one that would send the body again
// (a 307 or 308 of a request with a body) to another host or port.
inline constexpr std::string_view kErrRedirectToHttp = "refused a redirect from https to http";
inline constexpr std::string_view kErrRedirectResendsBody =
    "refused a redirect that sends the body to another host or port";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RemoteAddress {
    std::string ip;
    int port = 0;
};

// The result of a completed exchange, whatever its status code.
class Response {
  public:
    int StatusCode() const { return status_; }
    // Empty when the body went to an output file.
    const std::string& Body() const { return body_; }
    // Every header line of the final reply, in order (a name may repeat).
    const HeaderList& Header() const { return header_; }
    // Values of one header, names compared without letter case.
    std::vector<std::string> HeaderValues(std::string_view name) const;
    bool IsSuccess() const { return status_ >= 200 && status_ <= 299; }
    // The appliance's leaf certificate of the connection that carried the reply (null over plain HTTP).
    const std::shared_ptr<X509>& PeerCertificate() const { return peer_; }
    // Address and port of the connection's peer (the proxy's when one was used).
    const RemoteAddress& RemoteAddr() const { return remote_; }
    // The headers the answered request carried, the Cookie header included.
    const HeaderList& RequestHeader() const { return requestHeader_; }
    // The URL that was answered (after redirects).
    const std::string& Url() const { return url_; }

  private:
    friend class Request;
    int status_ = 0;
    std::string body_;
    HeaderList header_;
    std::shared_ptr<X509> peer_;
    RemoteAddress remote_;
    HeaderList requestHeader_;
    std::string url_;
};

// One exchange with the appliance; every setter returns the request so calls chain.
class Request {
  public:
    // A request bound to no client: its Execute fails. Client::NewRequest makes the bound ones.
    Request();
    ~Request();
    Request(Request&&) noexcept;
    Request& operator=(Request&&) noexcept;

    // Replaces the request's deadline by one `timeout` from now.
    Request& SetTimeout(Context::Clock::duration timeout);
    // Ends the request's own deadline; the exchange then runs under `ctx`.
    Request& SetContext(Context ctx);
    // Adds headers; they replace fixed headers of the same name.
    Request& SetHeaders(const std::map<std::string, std::string>& headers);
    Request& SetQueryParam(const std::string& name, const std::string& value);
    Request& SetQueryParams(const std::map<std::string, std::string>& params);
    // An "application/x-www-form-urlencoded" body.
    Request& SetFormData(const std::map<std::string, std::string>& form);
    // A JSON body ("application/json"); "<", ">" and "&" are escaped unless SetJSONEscapeHTML(false).
    Request& SetBody(const nlohmann::ordered_json& body);
    Request& SetJSONEscapeHTML(bool escape);
    // The reply body, whatever the status, replaces the file at `path` (its folder made if missing).
    Request& SetOutput(const std::string& path);
    // The reply body, whatever the status, is written to the caller's open file `fd` (it stays the
    // caller's) from where it stands; a redirect's body is cut off again.
    Request& SetOutputFd(int fd);
    // Bounds the reply body after decoding (default kMaxBodyBytes, or kMaxOutputBytes with an output).
    Request& SetMaxBodySize(std::size_t bytes);
    // Sends this request to `server` instead of the client's appliance address: the base URL, the
    // certificate check and the trusted thumbprint all follow it; an IP switch is cleared. For
    // exchanges (such as a profile probe) that must leave the client's address as it is.
    Request& SetServerOverride(std::string server);
    // Dials the appliance's IP address for this request when it differs from the server text.
    Request& UseIpServer();

    kv::Result<Response> Get(std::string_view path) { return Execute("GET", path); }
    kv::Result<Response> Post(std::string_view path) { return Execute("POST", path); }
    // Sends the request to the base URL followed by `path`; the request serves one exchange.
    kv::Result<Response> Execute(std::string_view method, std::string_view path);

    // The refused certificate of the last Execute, when the error was kCertificateErrorCode.
    const std::optional<CertificateError>& LastCertificateError() const;
    // "https://" followed by the server text as it was at NewRequest.
    const std::string& BaseUrl() const;

  private:
    friend class Client;
    explicit Request(std::shared_ptr<detail::ClientState> client);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Paths the client uses; the defaults are the service's. Tests point them elsewhere.
struct ClientOptions {
    std::string settingFile = setting::kSettingFile;
    // Folder of the intermediate-certificate cache; empty: under the user cache folder.
    std::string certCacheDir;
    // PEM file of root certificates used instead of the system's; empty: the system roots.
    std::string rootsFile;
    // Bounds of the intermediate-certificate fetches (tests name other ports).
    IssuerFetchLimits issuerFetch = {};
};

// The HTTPS client to the appliance. Made once by its owner and handed on by reference; every member
// may be called from any thread (the client's lock, see above).
class Client {
  public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Reads the device id, the TLS settings and the proxy of `config`; later calls do nothing.
    void Init(bool debug, const std::string& version, const std::optional<setting::Config>& config);
    // Begins a login's own state (see above) for the user `owner` (a uid, -1 when unknown), made from
    // `config` as the owner began the login: no server, cookie, client certificate or kept connection
    // of an earlier login or probe. It trusts what the owner's own earlier logins and probes trusted
    // (their answers to their trust questions), and nothing of another user's. The temporary proxy
    // credentials and the count of refusals are carried over only when they are the owner's: given by
    // the owner's ProxyAuthRequest, or left by the owner's own last login; otherwise they start empty.
    // Requests made before keep the state they were made on.
    void Renew(const std::optional<setting::Config>& config, std::int64_t owner);
    // A client of its own for one job of the user `user` beside the logins (a profile probe): the
    // identity of this one (options, device id, user agent), the TLS settings and the proxy of the
    // settings file as it is now, what that user's logins and probes trusted, the temporary proxy
    // credentials when they are that user's (see Renew), and nothing else of any login's.
    std::unique_ptr<Client> Fresh(std::int64_t user) const;
    // Keeps what `job` (a Fresh client of `user`) trusted for that user's next logins and probes.
    void KeepTrust(std::int64_t user, const Client& job);
    // A copy that shares this client's state as it is now and is not renewed with it: a job of one
    // login (its tunnel session) keeps to that login's state.
    std::shared_ptr<Client> Pinned() const;
    // The login that the state serves, as Renew began it: its owner (-1 when unknown, and for a
    // state that Renew did not make), and the settings as they stood then (none when they could not
    // be read). What serves a login takes its settings from here, not from the settings file, so a
    // change of the settings reaches the next login only.
    std::int64_t Owner() const;
    std::optional<setting::Config> Settings() const;

    // A request to the appliance address as it is now.
    Request NewRequest();
    void SetServer(const std::string& server);
    void SetIPServer(const std::string& ipServer);
    std::string UserAgent() const;
    void ClearCookies();
    // Closes the kept connections, so the next exchange connects and checks the server's certificate
    // anew. A new login or probe starts so: it must see the certificate the appliance shows now.
    void DropConnections();
    // The TLS settings that the state was made with (the settings' TLS 1.2 limit as the login began),
    // without a client certificate: what a login's certificate step goes back to, so that a change of
    // the settings reaches no running login this way either.
    TlsConfig GetDefaultTlsConf() const;
    void SetTlsConf(TlsConfig config);
    // Trusts `thumbprint` (64 lowercase hex digits of the SHA-256 of the DER) for the server text
    // exactly as given; a later call for the same server replaces it. Ignored when either text is
    // empty.
    void SetTrustServerCert(const std::string& server, const std::string& thumbprint);

    // Reads the settings file and installs its proxy; an unreadable file leaves the proxy as it was.
    void RefreshProxy();
    // True when `server` (host, host:port, [v6]:port) is reached directly: empty, no proxy
    // installed, or exempt by the installed rules (a server without port is taken with port 443).
    bool CheckBypassRule(std::string_view server) const;
    // The handler of ProxyAuthRequest: {"proxy":{"tempProxyUsername","tempProxyPassword"}} ->
    // {"status":0} or {"status":1,"content":{"defaultMessage":...}}. The password is kept
    // encrypted, in memory only, under a random key made once per process. The credentials are the
    // answer of `user` (a uid) and serve only that user's logins and probes (see Renew, Fresh); each
    // user's answer is its own, and no user's answer replaces or removes another's.
    std::string SetProxyAuthCredential(std::string_view requestJson, std::int64_t user);
    // The credentials in force, decrypted: "username" and "password", or an empty table.
    std::map<std::string, std::string> GetProxyAuth() const;
    void ResetProxyAuthFailedCount();
    int ProxyAuthFailedCount() const;

  private:
    explicit Client(std::shared_ptr<detail::ClientState> state);
    std::shared_ptr<detail::ClientState> state() const;

    mutable std::mutex stateMu_;  // which state is the client's (see Locks above); taken alone
    std::shared_ptr<detail::ClientState> state_;
    // Under stateMu_: the user whose login the state is, and what each user's logins and probes
    // trusted (server text to thumbprint), kept for the same user's next ones for the life of the
    // process.
    std::int64_t owner_ = -1;
    std::map<std::int64_t, std::map<std::string, std::string>> trustedBy_;
    // Under stateMu_: each user's own typed proxy answer, kept for that user's next logins and probes,
    // but for the owner of the state, whose answer is the state's own (its login's refusals change it)
    // and is kept here when the next login begins. No user's answer replaces another's.
    std::map<std::int64_t, detail::ProxyAnswer> answers_;
    // The answer of `user` for a new state: the current state's when the state is that user's login's.
    std::optional<detail::ProxyAnswer> answerOf(std::int64_t user) const;
    // Adds `trusted` to the table of `user` (at most kMaxTrustedServers servers); under stateMu_.
    void rememberLocked(std::int64_t user, std::map<std::string, std::string> trusted);
};

// The servers whose thumbprints one user's table keeps: further servers are trusted only in the
// login or probe that named them.
inline constexpr std::size_t kMaxTrustedServers = 256;

}  // namespace request
