// Smart cards through PKCS#11: the module is OpenSC's, found among fixed candidate paths and loaded
// at run time. Listing reads the certificates of every card present (one task per slot, at most 20
// certificate objects per card); the signer logs in to the first card that takes the PIN and hands
// out its pairs of certificate and private key, where the key signs on the card (libp11).
//
// A missing module is no error for listing (no card certificates) but "no smart card found in system"
// for the signer. A wrong PIN on every card reads exactly "CKR_PIN_INCORRECT".
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/kv/error.h"

namespace smartcard {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline constexpr std::string_view kPinIncorrect = "CKR_PIN_INCORRECT";
inline constexpr std::string_view kNoSmartCard = "no smart card found in system";
inline constexpr std::size_t kMaxObjectsPerCard = 20;

struct Options {
    std::vector<std::string> candidates = {
        "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
        "/usr/lib/aarch64-linux-gnu/opensc-pkcs11.so",
        "/usr/lib64/opensc-pkcs11.so",
    };
};

// A certificate on a card with its private key, which signs on the card while the signer is open.
struct Pair {
    X509Ptr certificate;
    PkeyPtr privateKey;
};

// A login to one card; its pairs live as long as it does.
class Signer {
public:
    virtual ~Signer() = default;
    virtual const std::vector<Pair>& Pairs() const = 0;
};

class Cards {
public:
    explicit Cards(Options options = {});

    // The module path, looked up until one candidate exists (and then held); empty when none does.
    std::string Pkcs11Path();
    kv::Result<std::vector<X509Ptr>> LoadClientCertListFromSmartCard();
    // Closing the signer is destroying it.
    kv::Result<std::unique_ptr<Signer>> GetCardSignerCtx(const std::string& pin);

private:
    Options options_;
    std::mutex pathMu_;  // the one-time lookup; renewed while nothing was found
    std::string path_;
};

// The machine's cards, over the fixed candidate paths.
Cards& Machine();
std::string Pkcs11Path();
kv::Result<std::vector<X509Ptr>> LoadClientCertListFromSmartCard();
kv::Result<std::unique_ptr<Signer>> GetCardSignerCtx(const std::string& pin);

}  // namespace smartcard
