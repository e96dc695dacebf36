#include "service/app/request/trust.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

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

constexpr int kMaxChainSteps = 10;
constexpr std::time_t kOneDay = 24 * 60 * 60;

struct StoreCtxDeleter {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackDeleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackDeleter>;

std::shared_ptr<X509> share(X509* cert) {
    X509_up_ref(cert);
    return std::shared_ptr<X509>(cert, X509_free);
}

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
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia) && url.empty(); ++i) {
        ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        if (OBJ_obj2nid(ad->method) == NID_ad_ca_issuers && ad->location->type == GEN_URI) {
            const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
            url.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
        }
    }
    AUTHORITY_INFO_ACCESS_free(aia);
    return url;
}

std::string commonName(X509* cert) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

bool isIp(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The name the certificate must match, from the request's server text.
kv::Result<std::string> verifyHost(const std::string& server) {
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
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

int onVerify(X509_STORE_CTX* storeCtx, void* arg) {
    return detail::verifyServerCert(storeCtx, *static_cast<detail::VerifyState*>(arg));
}

// The SSL_CTX's slot for its connection's VerifyState: a heap std::shared_ptr freed with the SSL_CTX.
void freeStateSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<detail::VerifyState>*>(ptr);
}

int stateIndex() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeStateSlot);
    return index;
}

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

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* into = static_cast<Collected*>(user);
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
    const auto held = state();
    std::lock_guard lock(held->mu);
    return *held->baseTls;
}

namespace detail {

TlsConfig tlsConfigOf(const std::optional<setting::Config>& config) {
    TlsConfig tls;
    if (config && config->forceTls12Only.value_or(false)) tls.tls12Only = true;
    return tls;
}

}  // namespace detail

void Client::SetTlsConf(TlsConfig config) {
    auto fresh = std::make_shared<const TlsConfig>(std::move(config));
    const auto held = state();
    auto& c = *held;
    std::vector<detail::PooledHandle> dropped;  // closed after the lock is released
    std::lock_guard lock(c.mu);
    c.tls = std::move(fresh);
    dropped = detail::dropConnectionsLocked(c);
}

void Client::SetTrustServerCert(const std::string& server, const std::string& thumbprint) {
    if (server.empty() || thumbprint.empty()) return;
    const auto held = state();
    auto& c = *held;
    std::vector<detail::PooledHandle> dropped;  // closed after the lock is released
    std::lock_guard lock(c.mu);
    std::string& trusted = c.trustCerts[server];
    if (trusted == thumbprint) return;
    trusted = thumbprint;
    // A kept connection may show the certificate that was trusted before.
    dropped = detail::dropConnectionsLocked(c);
}

std::string Thumbprint(X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return {};
    std::string digest = crypto::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), len));
    OPENSSL_free(der);
    return digest;
}

namespace detail {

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
    if (roots && *roots) X509_STORE_free(*roots);
}

void configureSslCtx(SSL_CTX* ctx, std::shared_ptr<VerifyState> state) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, state->tls && state->tls->tls12Only ? TLS1_2_VERSION : 0);
    // The distribution raises the default level; level 1 (at least 80-bit security) leaves the choice
    // of suites and keys to the library's defaults while still refusing broken parameters.
    SSL_CTX_set_security_level(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    VerifyState* raw = state.get();
    bool clientCertificate = state->tls && state->tls->clientCertificate;
    // The connection may outlive the exchange that opened it (kept for the next one), so its SSL_CTX
    // owns the state that the hooks read.
    auto* slot = new std::shared_ptr<VerifyState>(std::move(state));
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

    StackPtr pool(sk_X509_new_null());
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(storeCtx)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* cert = sk_X509_value(sent, i);
            if (cert == leaf) continue;
            X509_up_ref(cert);
            sk_X509_push(pool.get(), cert);
        }
    }
    // A leaf pinned for this server is accepted whatever its chain, so nothing is fetched for it.
    std::string thumbprint = Thumbprint(leaf);
    bool trusted = false;
    {
        std::lock_guard lock(client.mu);
        auto it = client.trustCerts.find(state.server);
        trusted = it != client.trustCerts.end() && it->second == thumbprint;
    }
    if (auto& cache = client.certCache; cache && !trusted) cache->FetchChain(leaf, pool.get(), *roots);

    auto host = verifyHost(state.server);
    if (!host) return refuse(host.error().message);

    StoreCtxPtr verify(X509_STORE_CTX_new());
    if (!verify || X509_STORE_CTX_init(verify.get(), *roots, leaf, pool.get()) != 1)
        return refuse(opensslError());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(verify.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (isIp(*host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host->c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host->c_str(), host->size());
    }
    if (X509_verify_cert(verify.get()) == 1) {
        X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
        return 1;
    }
    int code = X509_STORE_CTX_get_error(verify.get());
    ERR_clear_error();
    std::string text = code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH
                           ? fmt::format("certificate is not valid for {}", *host)
                           : std::string(X509_verify_cert_error_string(code));
    logger::Warnf("Certificate warning: {}\n", mask::ForLog(text));

    if (trusted) {
        logger::Debugf("Certificate {} is trusted\n", mask::ForLog(commonName(leaf)));
        X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
        return 1;
    }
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
    curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_WRITE_ERROR && got.tooLarge)
        return kv::Fail(fmt::format("the issuer certificate is larger than {} bytes", limits.maxBytes));
    if (rc != CURLE_OK)
        return kv::Fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return kv::Fail(fmt::format("http error: {}", status));
    auto cert = parseDer(got.body);
    if (!cert) return kv::Fail("the body is not one DER certificate");
    return std::pair{std::move(cert), std::move(got.body)};
}

}  // namespace detail

// ---- intermediate-certificate cache ----

kv::Result<std::string> UserCacheDir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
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
    if (!cacheDir_.empty() && !kv::MakeDirs(cacheDir_, 0755)) cacheDir_.clear();
}

std::unique_ptr<CertCache> NewCertCache(const std::string& name, IssuerFetchLimits limits) {
    auto base = UserCacheDir();
    if (!base) return std::make_unique<CertCache>("", limits);
    return std::make_unique<CertCache>(*base + "/" + name + "/" + kIntermediateFolder, limits);
}

kv::Result<std::shared_ptr<X509>> CertCache::GetCertificate(const std::string& url) {
    std::time_t now = std::time(nullptr);
    {
        std::lock_guard lock(mu_);
        if (auto it = memory_.find(url); it != memory_.end()) {
            if (fresh(it->second.get(), now)) return it->second;
            memory_.erase(it);
        }
    }
    std::string file = cacheDir_.empty() ? std::string() : cacheDir_ + "/" + detail::hashURL(url) + ".der";
    if (!file.empty()) {
        // The file holds what one fetch brought, so it is read up to the same bound; a longer one,
        // or anything but a regular file, is fetched anew and replaced.
        if (auto data = kv::ReadRegularFile(file, limits_.maxBytes)) {
            auto cert = parseDer(*data);
            if (cert && fresh(cert.get(), now)) {
                std::lock_guard lock(mu_);
                memory_[url] = cert;
                return cert;
            }
            ::unlink(file.c_str());
        }
    }
    auto got = detail::download(url, limits_);
    if (!got) return std::unexpected(got.error());
    {
        std::lock_guard lock(mu_);
        memory_[url] = got->first;
    }
    if (!file.empty()) (void)kv::WriteFileAtomic(file, got->second, 0644);
    return got->first;
}

void CertCache::FetchChain(X509* leaf, STACK_OF(X509) * pool, X509_STORE* roots) {
    X509* current = leaf;
    std::vector<std::shared_ptr<X509>> fetched;
    for (int step = 0; step < kMaxChainSteps; ++step) {
        StoreCtxPtr verify(X509_STORE_CTX_new());
        if (!verify || X509_STORE_CTX_init(verify.get(), roots, current, nullptr) != 1) break;
        bool ok = X509_verify_cert(verify.get()) == 1;
        int code = X509_STORE_CTX_get_error(verify.get());
        ERR_clear_error();
        if (ok) break;
        if (code != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY &&
            code != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
            break;
        std::string url = issuerUrl(current);
        if (url.empty()) break;
        auto cert = GetCertificate(url);
        if (!cert) {
            logger::Errorf("Failed to fetch intermediate from {}: {}\n",
                           mask::ForLog(url, mask::kMaxLogTextOfTwo),
                           mask::ForLog(cert.error().message, mask::kMaxLogTextOfTwo));
            break;
        }
        X509_up_ref(cert->get());
        sk_X509_push(pool, cert->get());
        fetched.push_back(*cert);
        current = cert->get();
    }
}

}  // namespace request
