/*
 * Decides whether a server's certificate is accepted for a connection, and fetches and caches the
 * intermediate certificates that servers leave out. configureSslCtx hooks an SSL_CTX so that the
 * handshake ends in verifyServerCert, which gathers roots, sent certificates and fetched issuers,
 * verifies the chain and name, and falls back to a thumbprint pinned for the server. FetchChain
 * walks issuer URLs through memory, disk and then download; only certificates that a verified
 * chain used are then kept, each charged to the user whose check it was. Client settings and pins
 * are guarded by the client state's mutex, cache entries and shares by the cache's own, and
 * neither is held during a download. Changing the settings or a pin drops kept connections, so the
 * next exchange is checked anew.
 */
#include "service/app/request/trust.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/kv/files.h"
#include "service/app/request/client.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace request {

namespace {

// Bounds FetchChain's walk, which would otherwise follow certificates that name each other as
// issuers without end.
constexpr int kMaxChainSteps = 10;
constexpr std::time_t kOneDay = 24 * 60 * 60;

struct StoreCtxDeleter {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the certificates along with the stack, so whatever is pushed onto such a stack must bring
// a reference of its own.
struct StackDeleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackDeleter>;

// Takes an extra reference for the new owner; the caller's own reference, or the handshake's, is
// untouched.
std::shared_ptr<X509> share(X509* cert) {
    X509_up_ref(cert);
    return std::shared_ptr<X509>(cert, X509_free);
}

// Reports the oldest error of this thread's OpenSSL queue and empties the rest, so that a later
// call does not pick up a stale one.
std::string opensslError() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// One DER certificate, nothing after it.
std::shared_ptr<X509> parseDer(std::string_view der) {
    // d2i_X509 advances this pointer past what it parsed, which is what the check for trailing
    // bytes relies on. A 900-byte certificate followed by a newline leaves it at offset 900 of
    // 901, and the input is refused.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) {
        ERR_clear_error();
        return nullptr;
    }
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(cert);
        return nullptr;
    }
    return std::shared_ptr<X509>(cert, X509_free);
}

// Usable until one day before the end of validity.
bool fresh(X509* cert, std::time_t now) {
    // An end of validity that cannot be read counts as not fresh. The comparison is strict: with
    // exactly 86400 seconds left the certificate is already too old, with 86401 it still passes.
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return false;
    return now < timegm(&tm) - kOneDay;
}

// The first CA Issuers URL of the certificate's Authority Information Access.
std::string issuerUrl(X509* cert) {
    auto* aia =
        static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    if (!aia) return {};
    std::string url;
    // Stops at the first non-empty match; other access methods, such as OCSP, and locations that
    // are not URIs are passed over.
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia) && url.empty(); ++i) {
        ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        if (OBJ_obj2nid(ad->method) == NID_ad_ca_issuers && ad->location->type == GEN_URI) {
            const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
            // The ASN.1 string carries its own length, so the copy does not look for a terminating
            // NUL. It must be made before the structure is freed below.
            url.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
        }
    }
    AUTHORITY_INFO_ACCESS_free(aia);
    return url;
}

// Used for the log alone. The zeroed buffer gives an empty text when the subject has no common
// name, and a long name is cut at 255 bytes.
std::string commonName(X509* cert) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

// Expects the host without brackets, as verifyHost returns it; "[::1]" would count as a name. The
// 16 bytes hold an IPv6 address, the larger of the two.
bool isIp(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The name the certificate must match, from the request's server text.
kv::Result<std::string> verifyHost(const std::string& server) {
    // The number of colons tells the forms apart: "example.com" has none and is taken whole,
    // "example.com:443" has one and is cut there, "[::1]:443" goes through splitHostPort, and a
    // bare "::1" has several but no port and stays as it is.
    auto colons = std::count(server.begin(), server.end(), ':');
    std::string host;
    if (colons == 0) {
        host = server;
    } else if (colons == 1) {
        host = server.substr(0, server.find(':'));
    } else if (server.find('[') != std::string::npos && server.find("]:") != std::string::npos) {
        auto split = detail::splitHostPort(server);
        if (!split) {
            logger::Errorf("Failed to split [host:port]: {}\n", split.error());
            return std::unexpected(split.error());
        }
        host = split->first;
    } else {
        host = server;
    }
    // Reached with brackets still on when the text had no port: "[::1]" becomes "::1", the form
    // that isIp and the address check need.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// OpenSSL calls this in place of its own chain verification; 1 accepts the certificate and 0
// refuses the handshake. The argument is the raw pointer set by configureSslCtx, kept alive by the
// SSL_CTX's slot.
int onVerify(X509_STORE_CTX* storeCtx, void* arg) {
    return detail::verifyServerCert(storeCtx, *static_cast<detail::VerifyState*>(arg));
}

// The SSL_CTX's slot for its connection's VerifyState: a heap std::shared_ptr freed with the SSL_CTX.
void freeStateSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    // OpenSSL runs this for an SSL_CTX that never got a slot too, with a null pointer, which
    // delete accepts. Other owners of the state are unaffected, since only one shared reference
    // goes.
    delete static_cast<std::shared_ptr<detail::VerifyState>*>(ptr);
}

// The index is reserved once per process, on first use; the static makes that hold across threads.
// Setting and reading the slot must both go through here.
int stateIndex() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeStateSlot);
    return index;
}

// This hook gets no argument of ours, so it finds the state through the connection's SSL_CTX.
// Returning 0 goes on with the handshake without a client certificate.
int onClientCert(SSL* ssl, X509** cert, EVP_PKEY** key) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    auto* slot = static_cast<std::shared_ptr<detail::VerifyState>*>(SSL_CTX_get_ex_data(ctx, stateIndex()));
    if (!slot || !*slot) return 0;
    const detail::VerifyState& state = **slot;
    if (!state.tls || !state.tls->clientCertificate) return 0;
    return state.tls->clientCertificate(ssl, cert, key);
}

struct Collected {
    std::string body;
    std::size_t limit = 0;
    bool tooLarge = false;
};

// Returning fewer bytes than were delivered makes libcurl stop with CURLE_WRITE_ERROR; tooLarge
// lets download tell this cause from others.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* into = static_cast<Collected*>(user);
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 100 and
    // 60 bytes held, a piece of 40 fits and one of 41 ends the transfer with nothing of it stored.
    if (size * count > into->limit - into->body.size()) {
        into->tooLarge = true;
        return 0;
    }
    into->body.append(data, size * count);
    return size * count;
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A URL part as libcurl reads it (so the check and the fetch see one parse); "" when absent.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK) return {};
    std::string out = value ? value : "";
    curl_free(value);
    return out;
}

}  // namespace

// ---- TLS settings ----

TlsConfig Client::GetDefaultTlsConf() const {
    // Holding the state by shared pointer keeps its mutex alive, and the copy returned is made
    // before the lock is released. This reads baseTls, which SetTlsConf leaves alone.
    const auto held = state();
    std::lock_guard lock(held->mu);
    return *held->baseTls;
}

namespace detail {

// A missing config and an unset option both leave the TlsConfig's default in place.
TlsConfig tlsConfigOf(const std::optional<setting::Config>& config) {
    TlsConfig tls;
    if (config && config->forceTls12Only.value_or(false)) tls.tls12Only = true;
    return tls;
}

}  // namespace detail

void Client::SetTlsConf(TlsConfig config) {
    // Each call installs a new immutable object instead of editing the old one, so an exchange
    // that already holds the previous settings keeps a consistent view of them.
    auto fresh = std::make_shared<const TlsConfig>(std::move(config));
    const auto held = state();
    auto& c = *held;
    // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is
    // released first and the handles are closed after it.
    std::vector<detail::PooledHandle> dropped;  // closed after the lock is released
    std::lock_guard lock(c.mu);
    c.tls = std::move(fresh);
    dropped = detail::dropConnectionsLocked(c);
}

// Pins one certificate per server, replacing the earlier pin. Both texts are later compared
// exactly in verifyServerCert, so the server must be written as the request writes it, port
// included, and the thumbprint as Thumbprint returns it.
void Client::SetTrustServerCert(const std::string& server, const std::string& thumbprint) {
    if (server.empty() || thumbprint.empty()) return;
    const auto held = state();
    auto& c = *held;
    std::vector<detail::PooledHandle> dropped;  // closed after the lock is released
    std::lock_guard lock(c.mu);
    // A server seen for the first time gets an empty text here, which cannot equal the non-empty
    // thumbprint; only repeating the same pin returns early and spares the kept connections.
    std::string& trusted = c.trustCerts[server];
    if (trusted == thumbprint) return;
    trusted = thumbprint;
    // A kept connection may show the certificate that was trusted before.
    dropped = detail::dropConnectionsLocked(c);
}

// SHA-256 in hex over the whole DER encoding, so a reissued certificate with the same key has
// another thumbprint. A failed encoding gives an empty text, which matches no pin set through
// SetTrustServerCert.
std::string Thumbprint(X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return {};
    std::string digest = crypto::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), len));
    OPENSSL_free(der);
    return digest;
}

namespace detail {

// Loads the roots on first use and stores the outcome, a failure included: later calls return the
// same error without trying again. The store belongs to the ClientState, so callers must not free
// it.
kv::Result<X509_STORE*> RootStore(ClientState& c) {
    std::call_once(c.rootsOnce, [&c] {
        c.roots = [&c]() -> kv::Result<X509_STORE*> {
            X509_STORE* store = X509_STORE_new();
            if (!store) return kv::Fail(opensslError());
            const std::string& file = c.options.rootsFile;
            int ok = file.empty() ? X509_STORE_set_default_paths(store)
                                  : X509_STORE_load_file(store, file.c_str());
            if (ok != 1) {
                X509_STORE_free(store);
                return kv::Fail(opensslError());
            }
            return store;
        }();
    });
    return c.roots;
}

ClientState::~ClientState() {
    // Only a successful load leaves a store to free; after an error there is no pointer to look
    // at.
    if (roots && *roots) X509_STORE_free(*roots);
}

void configureSslCtx(SSL_CTX* ctx, std::shared_ptr<VerifyState> state) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A maximum of 0 means the highest version the library supports.
    SSL_CTX_set_max_proto_version(ctx, state->tls && state->tls->tls12Only ? TLS1_2_VERSION : 0);
    // The distribution raises the default level; level 1 (at least 80-bit security) leaves the choice
    // of suites and keys to the library's defaults while still refusing broken parameters.
    SSL_CTX_set_security_level(ctx, 1);
    // A resumed session does not present its certificate again and would bypass the callback, so
    // sessions are neither cached nor asked for by ticket.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // With peer verification on, a 0 from the certificate callback ends the handshake instead of
    // merely being recorded.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Both this pointer and the flag below are read before the state is moved into the slot;
    // afterwards the local shared pointer is empty. The pointer stays valid because the slot owns
    // the same object.
    VerifyState* raw = state.get();
    bool clientCertificate = state->tls && state->tls->clientCertificate;
    // The connection may outlive the exchange that opened it (kept for the next one), so its SSL_CTX
    // owns the state that the hooks read.
    auto* slot = new std::shared_ptr<VerifyState>(std::move(state));
    // On success the SSL_CTX owns the slot and freeStateSlot deletes it; on failure it is still
    // ours to delete.
    if (SSL_CTX_set_ex_data(ctx, stateIndex(), slot) != 1) {
        delete slot;
        // Without the slot no hook may point at the state: every handshake is refused.
        SSL_CTX_set_cert_verify_callback(
            ctx, [](X509_STORE_CTX*, void*) { return 0; }, nullptr);
        return;
    }
    SSL_CTX_set_cert_verify_callback(ctx, onVerify, raw);
    if (clientCertificate) SSL_CTX_set_client_cert_cb(ctx, onClientCert);
}

// Runs inside the handshake and leaves its result in two places: the return value for OpenSSL and,
// on refusal, the state for the caller. `failure` is set when the check could not be carried out,
// `certError` when the certificate itself did not pass. A pin is applied only after verification
// has failed, so a failure to load the roots or to read the host refuses a pinned leaf too.
int verifyServerCert(X509_STORE_CTX* storeCtx, VerifyState& state) {
    auto refuse = [&](std::string text) {
        state.failure = std::move(text);
        X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    };
    X509* leaf = X509_STORE_CTX_get0_cert(storeCtx);
    if (!leaf) return refuse("no certificate");
    ClientState& client = *state.client;
    auto roots = RootStore(client);
    if (!roots) return refuse(fmt::format("failed to load system cert pool: {}", roots.error()));

    // Declared before the verification context below, which borrows the stack without taking
    // references and so must be destroyed first.
    StackPtr pool(sk_X509_new_null());
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(storeCtx)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* cert = sk_X509_value(sent, i);
            // The list sent by the server holds the leaf as well; only the possible issuers belong
            // in the pool.
            if (cert == leaf) continue;
            X509_up_ref(cert);
            sk_X509_push(pool.get(), cert);
        }
    }
    // A leaf pinned for this server is accepted whatever its chain, so nothing is fetched for it.
    std::string thumbprint = Thumbprint(leaf);
    bool trusted = false;
    {
        // The lock covers the lookup alone; fetching the chain below may wait on the network and
        // must not block other users of the client.
        std::lock_guard lock(client.mu);
        auto it = client.trustCerts.find(state.server);
        trusted = it != client.trustCerts.end() && it->second == thumbprint;
    }
    std::vector<CertCache::Fetched> fetched;
    if (auto& cache = client.certCache; cache && !trusted)
        fetched = cache->FetchChain(leaf, pool.get(), *roots);

    auto host = verifyHost(state.server);
    if (!host) return refuse(host.error().message);

    StoreCtxPtr verify(X509_STORE_CTX_new());
    if (!verify || X509_STORE_CTX_init(verify.get(), *roots, leaf, pool.get()) != 1)
        return refuse(opensslError());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(verify.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Addresses and names are matched against different entries of the certificate. A partial
    // wildcard such as "www*.example.com" is not accepted for a name, while "*.example.com" is.
    if (isIp(*host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host->c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host->c_str(), host->size());
    }
    if (X509_verify_cert(verify.get()) == 1) {
        // Only what a verified chain used is kept, for the user whose check this is.
        if (!fetched.empty())
            client.certCache->KeepVerified(fetched, X509_STORE_CTX_get0_chain(verify.get()), client.owner);
        // OpenSSL takes the connection's verify result from this context, not from the one used
        // for the check, so the outcome has to be copied over.
        X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
        return 1;
    }
    int code = X509_STORE_CTX_get_error(verify.get());
    // Errors left on the thread's queue could be taken for a failure of the TLS connection by a
    // later SSL call.
    ERR_clear_error();
    std::string text = code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH
                           ? fmt::format("certificate is not valid for {}", *host)
                           : std::string(X509_verify_cert_error_string(code));
    logger::Warnf("Certificate warning: {}\n", mask::ForLog(text));

    // The pin overrides whichever error verification gave, a name mismatch or an expired
    // certificate included; the warning above is still logged.
    if (trusted) {
        logger::Debugf("Certificate {} is trusted\n", mask::ForLog(commonName(leaf)));
        X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
        return 1;
    }
    // Takes its own reference to the leaf, which must outlast the handshake for the caller to
    // report it.
    state.certError = CertificateError{share(leaf), text};
    X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

std::string hashURL(std::string_view url) {
    return crypto::Sha256Hex(url);
}

kv::Result<std::pair<std::shared_ptr<X509>, std::string>> download(const std::string& url,
                                                                   const IssuerFetchLimits& limits) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return kv::Fail("the issuer URL does not parse");
    const std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    // Maps the scheme to the one port allowed for it. A limit of 0 switches that scheme off, with
    // the same error as an unknown scheme.
    const long wanted = scheme == "http" ? limits.httpPort : scheme == "https" ? limits.httpsPort : 0;
    if (wanted == 0) return kv::Fail("the issuer URL is neither http nor https");
    const std::string port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (port != std::to_string(wanted))
        return kv::Fail(fmt::format("the issuer URL names port {}, not {} of {}", port, wanted, scheme));

    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return kv::Fail("cannot create the HTTP handle");
    CURL* h = handle.get();
    Collected got{.body = {}, .limit = limits.maxBytes};
    char errbuf[CURL_ERROR_SIZE] = {};
    // The handle uses the very object that was checked instead of parsing the text again. It must
    // live through the transfer, which its declaration ahead of the handle ensures.
    curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect could lead to a port that was not checked above. Left unfollowed, a 302 ends as
    // "http error: 302".
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    // Keeps libcurl from using signals for its time limits, which would disturb the other threads
    // of the process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    // Tested ahead of the general failure, whose text would speak only of a write error.
    if (rc == CURLE_WRITE_ERROR && got.tooLarge)
        return kv::Fail(fmt::format("the issuer certificate is larger than {} bytes", limits.maxBytes));
    if (rc != CURLE_OK)
        return kv::Fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return kv::Fail(fmt::format("http error: {}", status));
    auto cert = parseDer(got.body);
    if (!cert) return kv::Fail("the body is not one DER certificate");
    // The received bytes go along with the parsed certificate, so the cache can store them without
    // encoding it again.
    return std::pair{std::move(cert), std::move(got.body)};
}

}  // namespace detail

// ---- intermediate-certificate cache ----

kv::Result<std::string> UserCacheDir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // An empty variable counts as unset, but a relative path is an error and does not fall back to
    // HOME. With only HOME=/root set the result is "/root/.cache".
    if (xdg && *xdg) {
        if (xdg[0] != '/') return kv::Fail("path in $XDG_CACHE_HOME is relative");
        return std::string(xdg);
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return kv::Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
    return std::string(home) + "/.cache";
}

CertCache::CertCache(std::string cacheDir, IssuerFetchLimits limits)
    : cacheDir_(std::move(cacheDir)), limits_(limits) {
    // An empty cacheDir_ means a cache in memory only; a folder that cannot be created leads to
    // the same mode instead of failing the construction.
    if (!cacheDir_.empty() && !kv::MakeDirs(cacheDir_, 0755)) cacheDir_.clear();
    std::lock_guard lock(mu_);
    loadEarlierRunLocked();
}

std::unique_ptr<CertCache> NewCertCache(const std::string& name, IssuerFetchLimits limits) {
    auto base = UserCacheDir();
    if (!base) return std::make_unique<CertCache>("", limits);
    return std::make_unique<CertCache>(*base + "/" + name + "/" + kIntermediateFolder, limits);
}

// An empty result means there is no folder, so callers test for it before touching the disk.
std::string CertCache::fileOf(const std::string& key) const {
    return cacheDir_.empty() ? std::string() : cacheDir_ + "/" + key + ".der";
}

namespace {

// Accepts 68 characters: 64 lowercase hex digits and ".der". Files with other names are neither
// read nor removed by the loading below.
bool isCacheName(const std::string& name) {
    constexpr std::size_t kHexDigits = 64;
    if (name.size() != kHexDigits + 4 || !name.ends_with(".der")) return false;
    return std::all_of(name.begin(), name.begin() + kHexDigits,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void CertCache::loadEarlierRunLocked() {
    if (cacheDir_.empty()) return;
    // The folder is root's own, written by this cache alone; an earlier version kept every file, so
    // the listing is bounded too: past kListed names the rest is left for the next start.
    constexpr std::size_t kListed = 16 * kMaxEntries;
    struct Found {
        std::filesystem::file_time_type time;
        std::string name;
    };
    std::vector<Found> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(cacheDir_, ec), end;
    for (; !ec && it != end && found.size() < kListed; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!isCacheName(name)) continue;
        std::error_code timeError;
        auto time = std::filesystem::last_write_time(it->path(), timeError);
        // A file whose time cannot be read sorts as the oldest and is thus the first to lose its
        // place.
        found.push_back({timeError ? std::filesystem::file_time_type::min() : time, std::move(name)});
    }
    // Newest first, so that when the limits are reached it is the older files that are deleted.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.time > b.time; });
    const std::time_t now = std::time(nullptr);
    for (const auto& f : found) {
        const std::string key = f.name.substr(0, f.name.size() - 4);
        const std::string file = fileOf(key);
        auto data = kv::ReadRegularFile(file, limits_.maxBytes);
        auto cert = data ? parseDer(*data) : nullptr;
        // The order of the tests matters: a certificate exists only if the data was read, so data
        // is not dereferenced otherwise. Unreadable, stale and surplus files are all removed.
        if (!cert || !fresh(cert.get(), now) || entries_.size() >= kMaxEntries ||
            bytes_ + data->size() > kMaxBytes) {
            ::unlink(file.c_str());
            continue;
        }
        Entry& entry = entries_[key];
        entry.cert = std::move(cert);
        entry.der = std::move(*data);
        bytes_ += entry.der.size();
        Share& share = shares_[kEarlierRun];
        share.keys.push_back(key);  // oldest last
        share.bytes += entry.der.size();
        // The entry remembers its place in the share's list, so that it can later be moved to the
        // front without a search. The files do not say who held them, hence the common holder.
        entry.holders[kEarlierRun] = std::prev(share.keys.end());
    }
}

// Looks in memory first, then on disk. What it finds on disk is returned without becoming an
// entry; that is left to Keep, after a chain has verified. The result holds its own reference, so
// a later eviction does not affect it.
std::optional<CertCache::Fetched> CertCache::lookup(const std::string& url) {
    const std::time_t now = std::time(nullptr);
    const std::string key = detail::hashURL(url);
    {
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(key); it != entries_.end() && fresh(it->second.cert.get(), now))
            return Fetched{url, it->second.cert, it->second.der};
    }
    // A file of the folder that is not (or no longer) an entry: read up to the fetch's bound.
    if (const std::string file = fileOf(key); !file.empty()) {
        if (auto data = kv::ReadRegularFile(file, limits_.maxBytes)) {
            if (auto cert = parseDer(*data); cert && fresh(cert.get(), now))
                return Fetched{url, std::move(cert), std::move(*data)};
        }
    }
    return std::nullopt;
}

// Does not keep what it downloads: a certificate enters the cache only through Keep.
kv::Result<std::shared_ptr<X509>> CertCache::GetCertificate(const std::string& url) {
    if (auto known = lookup(url)) return known->cert;
    auto got = detail::download(url, limits_);
    if (!got) return std::unexpected(got.error());
    return got->first;
}

void CertCache::holdLocked(const std::string& key, Entry& entry, std::int64_t user) {
    Share& share = shares_[user];
    if (auto held = entry.holders.find(user); held != entry.holders.end()) {
        // Splicing moves the node without invalidating the stored iterator, and the bytes were
        // already counted when the user first took hold.
        share.keys.splice(share.keys.begin(), share.keys, held->second);  // the newest again
        return;
    }
    share.keys.push_front(key);
    share.bytes += entry.der.size();
    entry.holders[user] = share.keys.begin();
}

// Each holder's share counts the full size, while bytes_ counts an entry once. If users 5 and 7
// hold the same 1500 bytes, releasing it for 5 lowers only that share; releasing it for 7 as well
// lowers bytes_ by 1500 and removes the entry and its file.
void CertCache::releaseOldestLocked(std::int64_t user) {
    auto share = shares_.find(user);
    if (share == shares_.end() || share->second.keys.empty()) return;
    // Copied, not referenced, because the list node goes with the pop on the next line.
    const std::string key = share->second.keys.back();
    share->second.keys.pop_back();
    auto entry = entries_.find(key);
    if (entry != entries_.end()) {
        share->second.bytes -= entry->second.der.size();
        entry->second.holders.erase(user);
        if (entry->second.holders.empty()) {
            bytes_ -= entry->second.der.size();
            entries_.erase(entry);
            if (const std::string file = fileOf(key); !file.empty()) ::unlink(file.c_str());
        }
    }
    if (share->second.keys.empty()) shares_.erase(share);
}

void CertCache::fitLocked(std::int64_t user) {
    const bool root = user == 0;
    const std::size_t entries = root ? kRootEntries : kUserEntries;
    const std::size_t bytes = root ? kRootBytes : kUserBytes;
    // The share is looked up again on each round, since releaseOldestLocked erases it once its
    // last key is gone.
    for (auto share = shares_.find(user);
         share != shares_.end() && (share->second.keys.size() > entries || share->second.bytes > bytes);
         share = shares_.find(user))
        releaseOldestLocked(user);
    // A release frees nothing while others still hold the entry, so this may take several rounds,
    // choosing the largest share anew each time. Size here is the number of keys, even when it is
    // the byte limit that is exceeded.
    while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
        // The member holding the most; root's entries go only for root's own share.
        std::optional<std::int64_t> largest;
        std::size_t most = 0;
        for (const auto& [holder, share] : shares_) {
            if (holder == 0 || share.keys.size() <= most) continue;
            largest = holder;
            most = share.keys.size();
        }
        if (!largest) break;  // cannot happen while root keeps within its share
        releaseOldestLocked(*largest);
    }
}

void CertCache::Keep(const Fetched& got, std::int64_t user) {
    if (!got.cert || got.der.empty() || got.der.size() > limits_.maxBytes) return;
    const std::string key = detail::hashURL(got.url);
    std::lock_guard lock(mu_);
    auto [it, added] = entries_.try_emplace(key);
    Entry& entry = it->second;
    if (added) {
        entry.cert = got.cert;
        entry.der = got.der;
        bytes_ += entry.der.size();
        // A failed write is ignored: the entry then serves from memory and is lost at the next
        // start.
        if (const std::string file = fileOf(key); !file.empty())
            (void)kv::WriteFileAtomic(file, entry.der, 0644);
    }
    // The holder is recorded before the limits are applied, because an entry without a holder
    // could not be reached by any release. Being the newest of the user's keys, it is also the
    // last of them to go.
    holdLocked(key, entry, user);
    fitLocked(user);
}

void CertCache::KeepVerified(const std::vector<Fetched>& fetched, STACK_OF(X509) * chain, std::int64_t user) {
    if (!chain) return;
    for (const auto& got : fetched) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            // Compares the certificates themselves, not pointers. A fetched certificate that
            // verification did not need matches nothing and is dropped with the list.
            if (X509_cmp(sk_X509_value(chain, i), got.cert.get()) == 0) {
                Keep(got, user);
                break;
            }
        }
    }
}

std::size_t CertCache::Entries() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::size_t CertCache::Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

bool CertCache::Holds(const std::string& url, std::int64_t user) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(detail::hashURL(url));
    return it != entries_.end() && it->second.holders.contains(user);
}

// Starts at the leaf and asks at each step whether the roots alone vouch for the current
// certificate; if the issuer is missing, it fetches that and goes on from there. For a leaf issued
// by one intermediate under a known root, step 0 adds the intermediate, step 1 verifies it and the
// walk ends with one certificate. Stopping early is no error here: the verification in
// verifyServerCert has the final say.
std::vector<CertCache::Fetched> CertCache::FetchChain(X509* leaf, STACK_OF(X509) * pool, X509_STORE* roots) {
    X509* current = leaf;
    std::vector<Fetched> fetched;
    for (int step = 0; step < kMaxChainSteps; ++step) {
        StoreCtxPtr verify(X509_STORE_CTX_new());
        if (!verify || X509_STORE_CTX_init(verify.get(), roots, current, nullptr) != 1) break;
        bool ok = X509_verify_cert(verify.get()) == 1;
        int code = X509_STORE_CTX_get_error(verify.get());
        ERR_clear_error();
        if (ok) break;
        // Only a missing issuer can be cured by fetching; an expired certificate, for one, would
        // fail just the same afterwards.
        if (code != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY &&
            code != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
            break;
        std::string url = issuerUrl(current);
        if (url.empty()) break;
        std::optional<Fetched> got = lookup(url);
        if (!got) {
            auto downloaded = detail::download(url, limits_);
            if (!downloaded) {
                logger::Errorf("Failed to fetch intermediate from {}: {}\n",
                               mask::ForLog(url, mask::kMaxLogTextOfTwo),
                               mask::ForLog(downloaded.error().message, mask::kMaxLogTextOfTwo));
                break;
            }
            got = Fetched{url, std::move(downloaded->first), std::move(downloaded->second)};
        }
        // The pool releases its certificates when it is destroyed, so it needs a reference besides
        // the one kept in fetched.
        X509_up_ref(got->cert.get());
        sk_X509_push(pool, got->cert.get());
        // The raw pointer outlives the move below: moving the shared pointer leaves the
        // certificate where it is, and the pool holds it too.
        current = got->cert.get();
        fetched.push_back(std::move(*got));
    }
    return fetched;
}

}  // namespace request
