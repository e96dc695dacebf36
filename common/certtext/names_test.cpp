/*
 * Checks the signature algorithm text given for both printers, using certificates built in memory.
 * One test signs with real RSA and EC keys, so the algorithm and any RSA-PSS parameters come from
 * OpenSSL itself. The other signs with RSA and SHA-256 and then swaps the algorithm object, which
 * reaches names that no key here can produce. Both go through the same signing helper and compare
 * two expected strings per row.
 */
#include "common/certtext/certtext.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace certtext {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A certificate signed with `md` (RSA-PSS when pss), so the signature's parameters are real.
X509Ptr signedCert(EVP_PKEY* key, const EVP_MD* md, bool pss) {
    X509Ptr cert(X509_new(), &X509_free);
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20240101000000Z");
    ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20250101000000Z");
    X509_set_pubkey(cert.get(), key);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest context owns pctx, so it is not freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(1, EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key));
    // The padding has to be set after init has filled pctx and before signing, since X509_sign_ctx
    // writes the algorithm and its parameters from this context.
    if (pss) {
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING));
    }
    EXPECT_GT(X509_sign_ctx(cert.get(), ctx.get()), 0);
    return cert;
}

TEST(CertName, SignedCertificates) {
    KeyPtr rsa(EVP_RSA_gen(1024), &EVP_PKEY_free);
    KeyPtr ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    ASSERT_TRUE(rsa && ec);
    struct Case {
        EVP_PKEY* key;
        const EVP_MD* md;
        bool pss;
        std::string service, cli;
    };
    // For a PSS signature with SHA-224, pssName returns null, so the service prints the number of
    // the RSA-PSS object, not that of the hash.
    const std::string pss = std::to_string(NID_rsassaPss);
    const Case cases[] = {
        {rsa.get(), EVP_sha256(), false, "SHA256-RSA", "SHA256-RSA"},
        {rsa.get(), EVP_sha512(), false, "SHA512-RSA", "SHA512-RSA"},
        {rsa.get(), EVP_sha384(), true, "SHA384-RSAPSS", "SHA384-RSAPSS"},
        {rsa.get(), EVP_sha256(), true, "SHA256-RSAPSS", "SHA256-RSAPSS"},
        {rsa.get(), EVP_sha224(), true, pss, "0"},  // a PSS hash without a name
        {rsa.get(), EVP_sha224(), false, std::to_string(NID_sha224WithRSAEncryption), "0"},
        {ec.get(), EVP_sha384(), false, "ECDSA-SHA384", "ECDSA-SHA384"},
    };
    for (const auto& c : cases) {
        X509Ptr cert = signedCert(c.key, c.md, c.pss);
        EXPECT_EQ(SignatureAlgorithm(cert.get(), Printer::kService), c.service) << c.service;
        EXPECT_EQ(SignatureAlgorithm(cert.get(), Printer::kCli), c.cli) << c.cli;
    }
}

// Objects no key here signs with: the signature algorithm's object is set after signing.
TEST(CertName, NamesByObjectAndProgram) {
    KeyPtr rsa(EVP_RSA_gen(1024), &EVP_PKEY_free);
    ASSERT_TRUE(rsa);
    struct Case {
        int nid;
        std::string service, cli;
    };
    const Case cases[] = {
        {NID_md2WithRSAEncryption, "MD2-RSA", "0"},
        {NID_sha1WithRSA, "SHA1-RSA", "0"},
        {NID_md5WithRSAEncryption, "MD5-RSA", "MD5-RSA"},
        {NID_sha1WithRSAEncryption, "SHA1-RSA", "SHA1-RSA"},
        {NID_dsa_with_SHA256, "DSA-SHA256", "DSA-SHA256"},
        {NID_ED25519, "Ed25519", "Ed25519"},
    };
    for (const auto& c : cases) {
        X509Ptr cert = signedCert(rsa.get(), EVP_sha256(), false);
        const X509_ALGOR* alg = nullptr;
        X509_get0_signature(nullptr, &alg, cert.get());
        // The cast edits the certificate's own algorithm in place, so each row needs a fresh
        // certificate. The signature no longer matches it, but naming verifies nothing.
        ASSERT_EQ(1,
                  X509_ALGOR_set0(const_cast<X509_ALGOR*>(alg), OBJ_nid2obj(c.nid), V_ASN1_UNDEF, nullptr));
        EXPECT_EQ(SignatureAlgorithm(cert.get(), Printer::kService), c.service) << c.nid;
        EXPECT_EQ(SignatureAlgorithm(cert.get(), Printer::kCli), c.cli) << c.nid;
    }
}

}  // namespace
}  // namespace certtext
