// Server-certificate trust: the TLS settings of the appliance client, our own check of the
// appliance's chain and host name, trust of a refused certificate by its thumbprint, and the cache
// of intermediate certificates fetched through issuer URLs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
//
// It keeps only what a check verified: a fetched certificate serves the check that fetched it, and
// is kept (in memory and as a file) only once a chain that it is part of verified (Keep). Every kept
// entry is charged to each user whose check used it, and the cache is bounded in entries and bytes
// (the DER bytes, in memory and on disk alike; the files mirror the entries):
// - each user's share: kUserEntries entries and kUserBytes bytes; root's kRootEntries and
//   kRootBytes. A user's keep beyond its share lets go of that user's least recently used entry;
// - all users together: kMaxEntries and kMaxBytes. A keep beyond them lets go of the least recently
//   used entry of the member holding the most entries (the files of an earlier run count as one
//   such member). Root's entries are let go only for root's own share.
// An entry goes (its file with it) once no user holds it. So a member's probes can never evict what
// root's logins use, and take another member's entries only from the largest holder once all the
// shares together fill the cache. At start the files of an earlier run are read, the newest first,
// up to the bounds; the others are removed.
class CertCache {
  public:
    static constexpr std::size_t kUserEntries = 32;
    static constexpr std::size_t kUserBytes = 512 * 1024;
    static constexpr std::size_t kRootEntries = 64;
    static constexpr std::size_t kRootBytes = 1024 * 1024;
    static constexpr std::size_t kMaxEntries = 256;
    static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
    // The holder of the entries read from the files of an earlier run.
    static constexpr std::int64_t kEarlierRun = -2;

    // A cache in `cacheDir` (created 0755); an empty text or a folder that cannot be made keeps the
    // cache in memory only.
    explicit CertCache(std::string cacheDir, IssuerFetchLimits limits = {});

    const std::string& CacheDir() const { return cacheDir_; }
    // From memory, the cache file or a download; entries stop being used a day before they expire.
    // Nothing is kept by this alone (see Keep).
    kv::Result<std::shared_ptr<X509>> GetCertificate(const std::string& url);

    // A certificate one check fetched: the URL it came from and its DER bytes.
    struct Fetched {
        std::string url;
        std::shared_ptr<X509> cert;
        std::string der;
    };
    // Walks up from `leaf` through issuer URLs (at most 10 steps) while the chain to `roots` lacks an
    // issuer, adding each fetched certificate to `pool`; returns what it fetched.
    std::vector<Fetched> FetchChain(X509* leaf, STACK_OF(X509) * pool, X509_STORE* roots);
    // Keeps `got` for `user` (a uid, -1 when unknown): a certificate of a chain that verified.
    void Keep(const Fetched& got, std::int64_t user);
    // Keeps, for `user`, those of `fetched` that are part of `chain` (a verified chain).
    void KeepVerified(const std::vector<Fetched>& fetched, STACK_OF(X509) * chain, std::int64_t user);

    // What the cache holds: entries and their bytes, and whether `user` holds the entry of `url`.
    std::size_t Entries() const;
    std::size_t Bytes() const;
    bool Holds(const std::string& url, std::int64_t user) const;

  private:
    struct Entry {
        std::shared_ptr<X509> cert;
        std::string der;
        // Each holder's place in its own list, newest first.
        std::map<std::int64_t, std::list<std::string>::iterator> holders;
    };
    struct Share {
        std::list<std::string> keys;  // newest first
        std::size_t bytes = 0;
    };
    std::optional<Fetched> lookup(const std::string& url);
    void loadEarlierRunLocked();
    void holdLocked(const std::string& key, Entry& entry, std::int64_t user);
    // Lets go of the oldest entry of `user`; drops the entry and its file when nobody holds it.
    void releaseOldestLocked(std::int64_t user);
    void fitLocked(std::int64_t user);
    std::string fileOf(const std::string& key) const;

    std::string cacheDir_;
    IssuerFetchLimits limits_;
    // A leaf lock: held for the memory and the files of one keep or lookup, never across a download.
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;  // by the SHA-256 of the URL
    std::map<std::int64_t, Share> shares_;
    std::size_t bytes_ = 0;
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
