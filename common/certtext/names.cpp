#include "common/certtext/certtext.h"

#include <openssl/evp.h>

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

namespace certtext {
namespace {

struct Name {
    int nid;
    const char* name;
    // kvcli's certificate text never named MD2 nor the old SHA-1 RSA object; it prints them as unknown
    // ("0"), which is what its users have always seen. The service names them.
    bool serviceOnly;
};

constexpr Name kNames[] = {
    {NID_md2WithRSAEncryption, "MD2-RSA", true},        {NID_md5WithRSAEncryption, "MD5-RSA", false},
    {NID_sha1WithRSAEncryption, "SHA1-RSA", false},     {NID_sha1WithRSA, "SHA1-RSA", true},
    {NID_sha256WithRSAEncryption, "SHA256-RSA", false}, {NID_sha384WithRSAEncryption, "SHA384-RSA", false},
    {NID_sha512WithRSAEncryption, "SHA512-RSA", false}, {NID_dsaWithSHA1, "DSA-SHA1", false},
    {NID_dsa_with_SHA256, "DSA-SHA256", false},         {NID_ecdsa_with_SHA1, "ECDSA-SHA1", false},
    {NID_ecdsa_with_SHA256, "ECDSA-SHA256", false},     {NID_ecdsa_with_SHA384, "ECDSA-SHA384", false},
    {NID_ecdsa_with_SHA512, "ECDSA-SHA512", false},     {NID_ED25519, "Ed25519", false},
};

struct KeyName {
    int nid;  // the key's object, which is also its EVP_PKEY type
    const char* name;
};

constexpr KeyName kKeyNames[] = {
    {NID_rsaEncryption, "RSA"},
    {NID_dsa, "DSA"},
    {NID_X9_62_id_ecPublicKey, "ECDSA"},
    {NID_ED25519, "Ed25519"},
};

// RSA-PSS carries its hash in the signature's parameters; both programs name these three.
const char* pssName(const X509* cert) {
    int mdNid = NID_undef;
    if (X509_get_signature_info(const_cast<X509*>(cert), &mdNid, nullptr, nullptr, nullptr) != 1)
        return nullptr;
    switch (mdNid) {
        case NID_sha256:
            return "SHA256-RSAPSS";
        case NID_sha384:
            return "SHA384-RSAPSS";
        case NID_sha512:
            return "SHA512-RSAPSS";
        default:
            return nullptr;
    }
}

}  // namespace

std::string SignatureAlgorithm(const X509* cert, Printer printer) {
    const int nid = X509_get_signature_nid(cert);
    if (nid == NID_rsassaPss) {
        if (const char* name = pssName(cert)) return name;
    } else {
        for (const Name& n : kNames) {
            if (n.nid == nid && (printer == Printer::kService || !n.serviceOnly)) return n.name;
        }
    }
    // An algorithm without a name: the service shows its numeric object id, kvcli "0" (each program's
    // text as it has always been).
    return printer == Printer::kService ? std::to_string(nid) : "0";
}

std::string PublicKeyAlgorithm(const X509* cert, Printer printer) {
    // The service names the object of the certificate's key info; kvcli the type of the decoded key,
    // so a key that does not decode is unknown there.
    int nid = NID_undef;
    if (printer == Printer::kService) {
        ASN1_OBJECT* algorithm = nullptr;
        const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
        if (key != nullptr && X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, key) == 1)
            nid = OBJ_obj2nid(algorithm);
    } else if (EVP_PKEY* key = X509_get0_pubkey(cert); key != nullptr) {
        nid = EVP_PKEY_get_base_id(key);
    }
    for (const KeyName& k : kKeyNames) {
        if (k.nid == nid) return k.name;
    }
    return printer == Printer::kService ? std::to_string(nid) : "0";
}

}  // namespace certtext
