// Server-certificate trust: the TLS settings of the appliance client, our own check of the
// appliance's chain and host name, trust of a refused certificate by its thumbprint, and the cache
// of intermediate certificates fetched through issuer URLs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "service/app/setting/config.h"
#include "common/kv/error.h"

namespace request {

inline constexpr const char* kCacheFolderName = "Koravel";
inline constexpr const char* kIntermediateFolder = "intermediate_certs";

// An untrusted server certificate: the appliance's leaf and the text of the verification failure.
struct CertificateError {
    std::shared_ptr<X509> Certificate;
    std::string errorStr;
    const std::string& Error() const { return errorStr; }
};

// Called during the handshake when the appliance asks for a client certificate: return 1 with a
// certificate and key (ownership passes to the TLS library), 0 to send none, or -1 to fail the
// handshake. Installed by the client-certificate work; none by default.
using ClientCertificateHook = std::function<int(SSL* ssl, X509** cert, EVP_PKEY** key)>;

// The TLS settings of the client's transport, replaced as a whole. A connection uses the settings in
// force when it is opened. Fixed for every connection: TLS 1.2 at least, the verification hook, no
// resumption.
struct TlsConfig {
    bool tls12Only = false;  // highest version TLS 1.2 instead of the library's highest
    ClientCertificateHook clientCertificate;
};

// Lowercase hex SHA-256 of the certificate's DER encoding.
std::string Thumbprint(X509* cert);

// The user cache folder: "$XDG_CACHE_HOME" (must be absolute) or "$HOME/.cache".
kv::Result<std::string> UserCacheDir();

// What one fetch of an issuer URL may do. A certificate names the URL, so whoever controls the
// certificate chooses it: only the schemes' own ports are fetched, without redirects, and the reply
// is bounded in size and time.
struct IssuerFetchLimits {
    long httpPort = 80;
    long httpsPort = 443;
    std::size_t maxBytes = 64 * 1024;
    std::chrono::milliseconds timeout{5000};
};

// Intermediate certificates by issuer URL, in memory and (when it has a folder) in files named by the
// SHA-256 of the URL followed by ".der". Safe for concurrent use.
class CertCache {
  public:
    // A cache in `cacheDir` (created 0755); an empty text or a folder that cannot be made keeps the
    // cache in memory only.
    explicit CertCache(std::string cacheDir, IssuerFetchLimits limits = {});

    const std::string& CacheDir() const { return cacheDir_; }
    // From memory, the cache file or a download; entries stop being used a day before they expire.
    kv::Result<std::shared_ptr<X509>> GetCertificate(const std::string& url);
    // Walks up from `leaf` through issuer URLs (at most 10 steps) while the chain to `roots` lacks an
    // issuer, adding each fetched certificate to `pool`.
    void FetchChain(X509* leaf, STACK_OF(X509) * pool, X509_STORE* roots);

  private:
    std::string cacheDir_;
    IssuerFetchLimits limits_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<X509>> memory_;
};

// The cache under UserCacheDir()/name/"intermediate_certs".
std::unique_ptr<CertCache> NewCertCache(const std::string& name, IssuerFetchLimits limits = {});

namespace detail {

// Lowercase hex SHA-256 of the URL text.
std::string hashURL(std::string_view url);
// One DER certificate by GET within `limits`; any status but 200 (a redirect included) fails with
// "http error: <status>".
kv::Result<std::pair<std::shared_ptr<X509>, std::string>> download(const std::string& url,
                                                                   const IssuerFetchLimits& limits = {});

}  // namespace detail

}  // namespace request
