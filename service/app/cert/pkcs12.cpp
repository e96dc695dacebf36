// PKCS#12 decoding and the PEM forms of keys and certificates.
//
// The import's failure texts are sorted by what OpenSSL reports, into the same message ids:
//   the file is not DER PKCS#12 (d2i fails), or an ASN.1 / decoding reason while reading the
//       bags                                                    -> "certInvalidFormat"
//   the MAC does not verify with the password, or a bag does not decrypt (EVP bad decrypt,
//       PKCS#12 cipher-final or decrypt error)                  -> "certIncorrectPass"
//   decoded, but no private key or no certificate in it         -> "certIncomplete"
//   OpenSSL reads any number of safe contents, so it never reports too many of them; the id
//       "certTooManySafeContent" stays for a reason that would   -> "certTooManySafeContent"
//   anything else (an unsupported algorithm, for example)      -> "certUnknownError"
//   a MAC or key derivation asking for more than ten million iterations (checked before any
//       key is derived)                                         -> "certInvalidFormat"
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/app/cert/cert.h"

namespace cert::detail {
namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct P12Deleter {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// OpenSSL's queued errors with their texts, "; "-joined; clears the queue.
struct Queued {
    std::vector<unsigned long> codes;
    std::string text;
};
Queued drainErrors() {
    Queued q;
    while (unsigned long e = ERR_get_error()) {
        q.codes.push_back(e);
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!q.text.empty()) q.text += "; ";
        q.text += buf;
    }
    return q;
}

template <class Pred>
bool any(const Queued& q, Pred pred) {
    for (unsigned long e : q.codes)
        if (pred(e)) return true;
    return false;
}

bool isDecryptFailure(unsigned long e) {
    int lib = ERR_GET_LIB(e), reason = ERR_GET_REASON(e);
    if (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) return true;
    if (lib == ERR_LIB_PKCS12 &&
        (reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR || reason == PKCS12_R_MAC_VERIFY_FAILURE))
        return true;
    return false;
}

bool isFormatFailure(unsigned long e) {
    int lib = ERR_GET_LIB(e), reason = ERR_GET_REASON(e);
    if (lib == ERR_LIB_ASN1) return true;
    return lib == ERR_LIB_PKCS12 && (reason == PKCS12_R_DECODE_ERROR || reason == PKCS12_R_PARSE_ERROR ||
                                     reason == PKCS12_R_CONTENT_TYPE_NOT_DATA);
}

// The most iterations a MAC or a key derivation of an imported file may ask for. Each iteration is
// one HMAC; a file could otherwise keep the service deriving keys for minutes.
constexpr std::int64_t kMaxIterations = 10'000'000;

struct SafesDeleter {
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagsDeleter {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
        sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
    }
};
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), SafesDeleter>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsDeleter>;

// An absent count means one iteration; a count that does not fit 64 bits is over the bound.
bool countWithinBound(const ASN1_INTEGER* iter) {
    if (iter == nullptr) return true;
    std::int64_t n = 0;
    if (ASN1_INTEGER_get_int64(&n, iter) != 1) {
        ERR_clear_error();
        return false;
    }
    return n <= kMaxIterations;
}

// The parameters of `alg` decoded as `item`; null when they are no sequence of that form.
template <class T>
std::unique_ptr<T, void (*)(T*)> unpackParams(const X509_ALGOR* alg, const ASN1_ITEM* item,
                                              void (*free)(T*)) {
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, alg);
    T* out = nullptr;
    if (type == V_ASN1_SEQUENCE && value != nullptr)
        out = static_cast<T*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), item));
    if (out == nullptr) ERR_clear_error();
    return {out, free};
}

// False when a password-based algorithm asks for more iterations than the bound (or its parameters do
// not read). Algorithms of other kinds are left to OpenSSL, which refuses what it does not know.
bool algorithmWithinBound(const X509_ALGOR* alg) {
    if (alg == nullptr) return true;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    const int nid = OBJ_obj2nid(oid);
    if (nid == NID_pbes2) {
        auto pbe2 = unpackParams<PBE2PARAM>(alg, ASN1_ITEM_rptr(PBE2PARAM), PBE2PARAM_free);
        if (!pbe2) return false;
        const ASN1_OBJECT* kdf = nullptr;
        X509_ALGOR_get0(&kdf, nullptr, nullptr, pbe2->keyfunc);
        if (OBJ_obj2nid(kdf) != NID_id_pbkdf2) return true;
        auto kdfParams =
            unpackParams<PBKDF2PARAM>(pbe2->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM), PBKDF2PARAM_free);
        return kdfParams && countWithinBound(kdfParams->iter);
    }
    if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1) return true;
    auto pbe = unpackParams<PBEPARAM>(alg, ASN1_ITEM_rptr(PBEPARAM), PBEPARAM_free);
    return pbe && countWithinBound(pbe->iter);
}

// The key bags of `bags`, also inside nested safe contents.
bool bagsWithinBound(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_pkcs8ShroudedKeyBag: {
                const X509_ALGOR* alg = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                if (!algorithmWithinBound(alg)) return false;
                break;
            }
            case NID_safeContentsBag:
                if (!bagsWithinBound(PKCS12_SAFEBAG_get0_safes(bag))) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

// Whether every iteration count the file asks for is within the bound. `pass` null: the counts that
// can be read without deriving a key (the MAC's, each encrypted safe's, the key bags of plain safes).
// With the password: also the key bags inside the encrypted safes, which are decrypted for it (their
// own count was checked before). A safe that does not decrypt is left to the parse, which fails on it.
bool iterationsWithinBound(const PKCS12* p12, const std::string* pass) {
    if (pass == nullptr) {
        const ASN1_INTEGER* macIter = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIter, p12);
        if (!countWithinBound(macIter)) return false;
    }
    SafesPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes) {
        ERR_clear_error();
        return true;  // the parse reports the broken structure
    }
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        if (PKCS7_type_is_data(p7)) {
            if (pass != nullptr) continue;
            BagsPtr bags(PKCS12_unpack_p7data(p7));
            if (bags && !bagsWithinBound(bags.get())) return false;
        } else if (PKCS7_type_is_encrypted(p7)) {
            if (pass == nullptr) {
                if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr) continue;
                if (!algorithmWithinBound(p7->d.encrypted->enc_data->algorithm)) return false;
                continue;
            }
            BagsPtr bags(PKCS12_unpack_p7encdata(p7, pass->c_str(), static_cast<int>(pass->size())));
            if (!bags && pass->empty()) bags.reset(PKCS12_unpack_p7encdata(p7, nullptr, 0));
            if (bags && !bagsWithinBound(bags.get())) return false;
        }
        ERR_clear_error();
    }
    return true;
}

std::string bioText(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string_view MessageId(P12Failure f) {
    switch (f) {
        case P12Failure::TooManySafeContent: return "certTooManySafeContent";
        case P12Failure::IncorrectPass: return "certIncorrectPass";
        case P12Failure::Incomplete: return "certIncomplete";
        case P12Failure::InvalidFormat: return "certInvalidFormat";
        case P12Failure::Unknown: break;
    }
    return "certUnknownError";
}

std::expected<P12Contents, P12Error> DecodePkcs12(std::string_view der, const std::string& password) {
    ERR_clear_error();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS12, P12Deleter> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12) {
        return std::unexpected(P12Error{P12Failure::InvalidFormat, "not a PKCS#12 structure: " + drainErrors().text});
    }
    const std::string tooManyIterations =
        fmt::format("an iteration count of the file is above {}", kMaxIterations);
    if (!iterationsWithinBound(p12.get(), nullptr))
        return std::unexpected(P12Error{P12Failure::InvalidFormat, tooManyIterations});
    // An empty password may have been encoded as no password at all: PKCS12_parse tries both.
    if (PKCS12_mac_present(p12.get())) {
        bool ok = PKCS12_verify_mac(p12.get(), password.c_str(), static_cast<int>(password.size())) == 1;
        if (!ok && password.empty()) ok = PKCS12_verify_mac(p12.get(), nullptr, 0) == 1;
        if (!ok) {
            return std::unexpected(P12Error{P12Failure::IncorrectPass, "mac verify failure: " + drainErrors().text});
        }
    }
    if (!iterationsWithinBound(p12.get(), &password))
        return std::unexpected(P12Error{P12Failure::InvalidFormat, tooManyIterations});
    ERR_clear_error();
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* ca = nullptr;
    int ok = PKCS12_parse(p12.get(), password.c_str(), &key, &certificate, &ca);
    // The further (CA) certificates are not kept.
    sk_X509_pop_free(ca, X509_free);
    P12Contents out{PkeyPtr(key), X509Ptr(certificate)};
    if (ok != 1) {
        Queued q = drainErrors();
        if (any(q, isDecryptFailure)) return std::unexpected(P12Error{P12Failure::IncorrectPass, q.text});
        if (any(q, isFormatFailure)) return std::unexpected(P12Error{P12Failure::InvalidFormat, q.text});
        return std::unexpected(P12Error{P12Failure::Unknown, q.text});
    }
    if (!out.key) return std::unexpected(P12Error{P12Failure::Incomplete, "no private key in the file"});
    if (!out.certificate) return std::unexpected(P12Error{P12Failure::Incomplete, "no certificate in the file"});
    return out;
}

kv::Result<std::string> EncodePrivateKey(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return kv::Fail("out of memory");
    int ok = 0;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_EC:
            // The "traditional" forms: PKCS#1 "RSA PRIVATE KEY" and SEC 1 "EC PRIVATE KEY".
            ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
            break;
        case EVP_PKEY_ED25519:
            ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
            break;
        default: {
            const char* name = EVP_PKEY_get0_type_name(key);
            return kv::Fail(std::string("unsupported key type ") + (name ? name : "unknown"));
        }
    }
    if (ok != 1) {
        ERR_clear_error();
        return kv::Fail("failed to encode the private key");
    }
    std::string text = bioText(bio.get());
    // The memory BIO held the key: wipe it before it is freed.
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    if (mem && mem->data) OPENSSL_cleanse(mem->data, mem->max);
    return text;
}

kv::Result<std::string> FirstPemBlock(const std::string& text) {
    BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!in) return kv::Fail("out of memory");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        return kv::Fail("failed to decode PEM block");
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    int ok = out ? PEM_write_bio(out.get(), name, header, data, len) : 0;
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ok <= 0) {
        ERR_clear_error();
        return kv::Fail("failed to encode PEM block");
    }
    std::string result = bioText(out.get());
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(out.get(), &mem);
    if (mem && mem->data) OPENSSL_cleanse(mem->data, mem->max);
    return result;
}

}  // namespace cert::detail
