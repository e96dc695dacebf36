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
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <string>
#include <vector>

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
    // An empty password may have been encoded as no password at all: PKCS12_parse tries both.
    if (PKCS12_mac_present(p12.get())) {
        bool ok = PKCS12_verify_mac(p12.get(), password.c_str(), static_cast<int>(password.size())) == 1;
        if (!ok && password.empty()) ok = PKCS12_verify_mac(p12.get(), nullptr, 0) == 1;
        if (!ok) {
            return std::unexpected(P12Error{P12Failure::IncorrectPass, "mac verify failure: " + drainErrors().text});
        }
    }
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
