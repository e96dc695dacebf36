/*
 * Makes, loads and prints X.509 certificates through OpenSSL. MakeCa and MakeLeaf only describe
 * what they want in a CertShape; MakeCert does the work for both, making a fresh key, filling in
 * the certificate, adding the extensions and signing last, with the issuer's key or, without an
 * issuer, its own. A chain is built by passing one result as the issuer of the next. OpensslError
 * turns the library's error queue into the text of a failed result.
 */
#include "tests/appliance/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace appliance {
namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Takes the oldest queued error, then empties the queue so that leftovers are not blamed for a
// later failure.
std::string OpensslError(std::string_view what) {
    unsigned long code = ERR_get_error();
    char buf[256] = {};
    if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
    ERR_clear_error();
    return fmt::format("{}: {}", what, code != 0 ? buf : "unknown error");
}

// Copies the bytes, because the memory belongs to the BIO and is gone once that is freed.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context carries both certificates because "hash" is computed from the subject's key
// and "keyid" is read from the issuer.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    // X509_add_ext stores a copy, so the extension made here must still be freed; -1 appends it
    // after the earlier ones.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

struct CertShape {
    std::string commonName;
    bool ca = false;
    std::string subjectAltNames;
    std::string issuerUrl;
    int days = 30;
};

kv::Result<CertAndKey> MakeCert(const CertShape& shape, const CertAndKey* issuer) {
    auto key = MakeKey();
    if (!key) return std::unexpected(key.error());
    X509Ptr cert(X509_new());
    if (!cert) return kv::Fail(OpensslError("X509_new"));
    X509_set_version(cert.get(), X509_VERSION_3);

    // A random positive 127-bit serial, so every made certificate differs.
    unsigned char serialBytes[16];
    if (RAND_bytes(serialBytes, sizeof(serialBytes)) != 1) return kv::Fail(OpensslError("RAND_bytes"));
    // Clearing the top bit, as in 0xc3 becoming 0x43, also keeps the DER integer within 16 bytes;
    // with the bit set it would need a leading zero byte.
    serialBytes[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serialBytes, sizeof(serialBytes), nullptr);
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
        BN_free(bn);
        return kv::Fail(OpensslError("serial"));
    }
    BN_free(bn);

    // Valid from an hour ago so small clock differences between sandboxes do not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Counted from now, not from the start of validity: 30 days give 2,592,000 seconds. The cast
    // comes first so that the product is computed as a long.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(shape.days) * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Koravel Test"), -1, -1, 0);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(shape.commonName.c_str()), -1, -1,
                                   0) != 1) {
        return kv::Fail(OpensslError("common name"));
    }
    // Without an issuer the certificate stands in as its own issuer, in the name, the extension
    // context and the signature.
    X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert.get();
    EVP_PKEY* signKey = issuer != nullptr ? issuer->key.get() : key->get();
    // Must follow the subject entries: when self-signed, the issuer name is copied from this same
    // subject.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
    X509_set_pubkey(cert.get(), key->get());

    // Each step runs only while the earlier ones succeeded, so the error reported below is that of
    // the first failure.
    bool ok = true;
    if (shape.ca) {
        ok = ok && AddExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok &&
             AddExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        ok = ok && AddExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && AddExt(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && AddExt(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        if (!shape.subjectAltNames.empty()) {
            ok = ok && AddExt(cert.get(), issuerCert, NID_subject_alt_name, shape.subjectAltNames);
        }
    }
    // Needs the public key set above, since the identifier is a hash of it.
    ok = ok && AddExt(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    // Copied from the issuer's subject key identifier, which certificates made here carry; a
    // self-signed one goes without.
    if (issuer != nullptr)
        ok = ok && AddExt(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    if (!shape.issuerUrl.empty()) {
        ok = ok && AddExt(cert.get(), issuerCert, NID_info_access, "caIssuers;URI:" + shape.issuerUrl);
    }
    if (!ok) return kv::Fail(OpensslError("certificate extension"));
    // Signing comes last because the signature covers all the fields and extensions; a later
    // change would invalidate it.
    if (X509_sign(cert.get(), signKey, EVP_sha256()) == 0) return kv::Fail(OpensslError("X509_sign"));
    return CertAndKey{std::move(cert), std::move(*key)};
}

}  // namespace

kv::Result<PkeyPtr> MakeKey() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return kv::Fail(OpensslError("EC key generation"));
    return key;
}

kv::Result<CertAndKey> MakeCa(const std::string& commonName, const CertAndKey* issuer,
                              const std::string& issuerUrl) {
    // A CA lasts 365 days and takes no alternative names; MakeCert reads those only for leaves.
    return MakeCert(CertShape{commonName, true, "", issuerUrl, 365}, issuer);
}

kv::Result<CertAndKey> MakeLeaf(const LeafOptions& options, const CertAndKey* issuer) {
    return MakeCert(
        CertShape{options.commonName, false, options.subjectAltNames, options.issuerUrl, options.days},
        issuer);
}

kv::Result<CertAndKey> LoadCertAndKey(const std::string& certPath, const std::string& keyPath) {
    BioPtr certBio(BIO_new_file(certPath.c_str(), "r"));
    if (!certBio) return kv::Fail(OpensslError(fmt::format("cannot open {}", certPath)));
    // Reads only the first certificate of the file; any chain after it is ignored.
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!cert) return kv::Fail(OpensslError(fmt::format("cannot read certificate {}", certPath)));
    BioPtr keyBio(BIO_new_file(keyPath.c_str(), "r"));
    if (!keyBio) return kv::Fail(OpensslError(fmt::format("cannot open {}", keyPath)));
    PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) return kv::Fail(OpensslError(fmt::format("cannot read key {}", keyPath)));
    // Compares the public halves, so a mixed-up pair of files fails here and not later during a
    // TLS handshake.
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return kv::Fail("the key does not match the certificate");
    return CertAndKey{std::move(cert), std::move(key)};
}

std::string ToPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return BioText(bio.get());
}

std::string ToDer(X509* cert) {
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
    // with OPENSSL_free after the copy.
    int len = i2d_X509(cert, &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string KeyToPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the private key is written unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio.get());
}

std::string Thumbprint(X509* cert) {
    std::string der = ToDer(cert);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    // Two digits a byte with a leading zero, so 0x0a becomes "0a" and the length stays fixed.
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string SubjectText(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 prints the entries in reverse, so a certificate from MakeCert, which adds O before
    // CN, reads CN first.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    return BioText(bio.get());
}

}  // namespace appliance
