// The client-certificate store: the certificates the user imported from PKCS#12 files, each with its
// private key, kept in one file of the service, together with the certificates on smart cards, which
// take part in the look-ups and the list but are never stored.
//
// The file "/etc/Veltrane/Koravel/certs/clientCerts" is a compact JSON list of
// {"thumbprint", "certificate", "privateKey"} in import order, followed by a line break. It holds
// private keys, so it is written whole (temporary file 0600 in the same folder, synced, renamed) in a
// folder of mode 0700: a crash or a full disk during an import leaves the old store readable.
//
// Every stored certificate is its importer's (common/kv/owner.h): an entry carries "owner", the
// importer's uid, left out for root's (an entry stored before owners is root's, and a file of root's
// entries reads as before). A store object is a view of the one file: ForRequests(uid) as a request
// of that uid sees it (its own entries; root's every entry), Of(uid) as a login of that uid uses it
// (its own entries only, root's too). Imports, lists, deletes and look-ups go through a view and see
// only its entries; the smart cards' certificates are the machine's and are in every view (the card's
// PIN guards each key). Two users may each import the same certificate; one user cannot import it
// twice, so a stored entry is named by its thumbprint and its owner.
//
// A delete names the entry its caller listed: {"thumbprint", "owner"} (no "owner": the asker's own)
// deletes that entry or, when it is gone, nothing. An "id" alone still means the position in the
// asker's list as it is when the delete arrives (the form of older callers: right whenever nobody
// else changed the list since it was read).
//
// Each owner's entries fit its share of the file: a member's its kMemberShareBytes, all members'
// together kMembersShareBytes, root's the rest of kMaxStoreBytes (at least what the whole file held
// before shares). An import beyond its importer's share is refused; nothing stored is ever cut.
//
// Lock order: the store's lock is the last lock; nothing else is taken under it and it is not held
// while smart cards are listed.
#pragma once

#include <sys/types.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/kv/error.h"
#include "common/kv/owner.h"
#include "service/pkg/smartcard/smartcard.h"

namespace cert {

using smartcard::PkeyPtr;
using smartcard::X509Ptr;

inline constexpr const char* kCertFolder = "/etc/Veltrane/Koravel/certs/";
inline constexpr const char* kCertFile = "/etc/Veltrane/Koravel/certs/clientCerts";
// The most bytes the store file may hold, some 3000 certificates of usual size (each import is one
// request frame): a larger file is a broken store (every read fails), and an import that would make
// one is refused.
inline constexpr std::size_t kMaxStoreBytes = std::size_t{16} << 20;
// A member's share, some 300 certificates with their keys of usual size (about 3 KiB each), and the
// members' together: 8 members at their whole shares, and as much as a file written before shares
// could hold of theirs. Root keeps the other 8 MiB, all that file could hold.
inline constexpr std::size_t kMemberShareBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMembersShareBytes = std::size_t{8} << 20;
static_assert(kMaxStoreBytes - kMembersShareBytes >= std::size_t{8} << 20);

// The failure of FindTlsCertByThumbprint for a certificate that is only on a smart card.
inline constexpr std::string_view kCertNeedPin = "CertNeedPin";

// A certificate with its private key, ready for a TLS client.
struct TlsCertificate {
    X509Ptr certificate;
    PkeyPtr privateKey;
};

// One certificate as listed to clients.
struct CertInfo {
    std::int64_t id = 0;  // from 1; left out of the JSON when 0
    std::string subject;  // subject's common name
    std::string issuer;   // issuer's common name
    std::string thumbprint;
    std::int64_t expirationTime = 0;  // end of validity, seconds since 1970 UTC
    std::optional<uid_t> owner;       // "owner": a stored certificate of another user than the view's
};

// The certificates of every smart card present; a failure only when the card slots cannot be listed.
using CardLister = std::function<kv::Result<std::vector<X509Ptr>>()>;

struct Options {
    std::string folder = kCertFolder;
    std::string file = kCertFile;
    CardLister cards;  // empty: no smart cards
    std::size_t maxFileBytes = kMaxStoreBytes;
    std::size_t memberShareBytes = kMemberShareBytes;
    std::size_t membersShareBytes = kMembersShareBytes;
};

// All certificates, with the failure that stopped the listing (if any) and what was parsed before it.
struct CertList {
    std::vector<X509Ptr> certificates;
    std::optional<kv::Error> error;
    std::vector<uid_t> owners;  // of the stored ones, which come first; the cards' have none
};

class Store {
public:
    // The service's application object owns the one store over the fixed paths and the smart cards
    // of the machine.
    explicit Store(Options options);

    // Views of the same file and lock (a view is cheap to make; the store outlives it). The store as
    // made is root's requests' view.
    Store ForRequests(uid_t asker) const;
    Store Of(uid_t owner) const;

    // Handlers of LoadCertificatesRequest, AddCertificateRequest and DeleteCertificateRequest.
    std::string LoadCertBaseInfoApi(std::string_view request);
    std::string AddCertApi(std::string_view request);
    std::string DeleteCertApi(std::string_view request);

    kv::Result<TlsCertificate> FindTlsCertByThumbprint(const std::string& thumbprint);
    // The certificate's PEM text and the key's PEM text.
    kv::Result<std::pair<std::string, std::string>> LoadCertKeyPairByThumbprint(const std::string& thumbprint);
    // The stored certificates in file order, then the smart-card ones.
    CertList LoadX509Certs();
    std::vector<CertInfo> LoadClientCertBaseInfoList();
    // Refused for a view of kv::kNobodyUid (no entry of an unknown owner is written) and beyond the
    // importer's share.
    kv::Result<void> AddClientCert(const std::string& certPem, const std::string& keyPem);
    // The first entry of the view with that thumbprint, or the view's `position`-th entry (from 0)
    // when it has that thumbprint.
    kv::Result<void> DeleteClientCert(const std::string& thumbprint,
                                      std::optional<std::size_t> position = std::nullopt);
    // The entry of `owner` with that thumbprint, when the view shows it.
    kv::Result<void> DeleteOwnedClientCert(const std::string& thumbprint, uid_t owner);

    struct Entry {
        std::string thumbprint;
        std::string certificate;
        std::string privateKey;
        uid_t owner = kv::kRootUid;
    };

private:
    bool shows(const Entry& e) const;
    kv::Result<std::vector<Entry>> loadClientCertificates();  // under mu_
    kv::Result<void> saveClientCertList(const std::vector<Entry>& entries);  // under mu_
    kv::Result<std::vector<X509Ptr>> cardCertificates();
    // Removes the first entry that `matches` (given its place among the view's entries) and writes.
    kv::Result<void> deleteWhere(const std::function<bool(const Entry&, std::size_t)>& matches);

    Options options_;
    std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();  // shared by the views
    uid_t asker_ = kv::kRootUid;
    bool usesOnly_ = false;  // Of(): the asker's own entries only, also for root
};

namespace detail {

// The message id for a PKCS#12 decoding failure (see pkcs12.cpp for how OpenSSL's reasons are sorted).
enum class P12Failure { TooManySafeContent, IncorrectPass, Incomplete, InvalidFormat, Unknown };
std::string_view MessageId(P12Failure f);

struct P12Contents {
    PkeyPtr key;
    X509Ptr certificate;
};
struct P12Error {
    P12Failure kind;
    std::string text;  // OpenSSL's reasons, for the log
};
std::expected<P12Contents, P12Error> DecodePkcs12(std::string_view der, const std::string& password);

// The key in PEM by its kind: "RSA PRIVATE KEY" (PKCS#1), "EC PRIVATE KEY" (SEC 1) or "PRIVATE KEY"
// (PKCS#8, Ed25519); other kinds fail with "unsupported key type NAME".
kv::Result<std::string> EncodePrivateKey(EVP_PKEY* key);

// The first PEM block of a text, encoded again; a text without one fails.
kv::Result<std::string> FirstPemBlock(const std::string& text);

CertInfo Describe(X509* cert);

}  // namespace detail

}  // namespace cert
