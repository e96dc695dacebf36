// Certificates of the test appliance, made with OpenSSL at start: a self-signed leaf, or a
// root CA, an intermediate CA and a leaf whose issuer URL points at the appliance's HTTP listener.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace appliance {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct CertAndKey {
    X509Ptr cert;
    PkeyPtr key;
};

struct LeafOptions {
    std::string commonName = "localhost";
    std::string subjectAltNames = "DNS:localhost,IP:127.0.0.1";  // OpenSSL's list form; "" for none
    std::string issuerUrl;                                       // the caIssuers URL of the leaf; "" for none
    int days = 30;
};

// A fresh P-256 key.
kv::Result<PkeyPtr> MakeKey();

// A CA certificate: self-signed when `issuer` is null, else signed by it.
kv::Result<CertAndKey> MakeCa(const std::string& commonName, const CertAndKey* issuer,
                              const std::string& issuerUrl);

// A server certificate for TLS: self-signed when `issuer` is null, else signed by it.
kv::Result<CertAndKey> MakeLeaf(const LeafOptions& options, const CertAndKey* issuer);

// Loads a PEM certificate and a PEM private key from files.
kv::Result<CertAndKey> LoadCertAndKey(const std::string& certPath, const std::string& keyPath);

std::string ToPem(X509* cert);
std::string ToDer(X509* cert);
std::string KeyToPem(EVP_PKEY* key);
// 64 lowercase hex digits of the SHA-256 of the certificate's DER.
std::string Thumbprint(X509* cert);
// Subject distinguished name in OpenSSL's one-line RFC 2253 form.
std::string SubjectText(X509* cert);

}  // namespace appliance
