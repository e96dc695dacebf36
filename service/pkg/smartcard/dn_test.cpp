/*
 * Checks the text form of a DN, then reads one name both from a certificate and from its encoding
 * to pin where the two results agree and where they part. The last test feeds the parser input
 * that is wrong from the start and input that breaks off midway.
 */
#include "service/pkg/smartcard/dn.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "common/kv/base64.h"

namespace smartcard {
namespace {

struct Name {
    X509_NAME* n = X509_NAME_new();
    ~Name() { X509_NAME_free(n); }
    Name& add(const char* field, const char* value) {
        // Position -1 appends and set 0 starts a new relative name, so every value stands in a SET
        // of its own; ParseBase64DN would see only the first of several sharing one.
        X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
        return *this;
    }
    std::string der() const {
        unsigned char* out = nullptr;
        int len = i2d_X509_NAME(n, &out);
        std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
        OPENSSL_free(out);
        return s;
    }
};

TEST(DN, TextForm) {
    DN only;
    only.CommonName = "x";
    only.Country = "y";
    EXPECT_EQ(only.String(), "CN=x,C=y");
    EXPECT_EQ(DN{}.String(), "");
    // The values follow the order of the members in DN, where Country is second; the text puts C
    // sixth.
    DN all{"cn", "c", "o", "ou", "l", "st", "street", "pc"};
    EXPECT_EQ(all.String(), "CN=cn,O=o,OU=ou,L=l,ST=st,C=c,STREET=street,PostalCode=pc");
}

// Two organisational units: a certificate joins both, an encoded name keeps the last, so they differ.
TEST(DN, CertificateAndEncodedNameOfTheSameName) {
    Name name;
    name.add("C", "JP").add("O", "Veltrane").add("OU", "first").add("OU", "second").add("CN", "old").add("CN", "Issuing CA");
    X509* x = X509_new();
    // OpenSSL copies the name, so `name` still owns its own and can be encoded below.
    X509_set_issuer_name(x, name.n);
    Name subject;
    subject.add("CN", "user");
    X509_set_subject_name(x, subject.n);

    DN fromCert = ExtractDNFromX509(x, "Issuer");
    EXPECT_EQ(fromCert.String(), "CN=Issuing CA,O=Veltrane,OU=first second,C=JP");
    EXPECT_EQ(ExtractDNFromX509(x, "Subject").String(), "CN=user");
    X509_free(x);

    auto raw = ParseBase64DN(name.der());
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->String(), "CN=Issuing CA,O=Veltrane,OU=second,C=JP");
    auto base64 = ParseBase64DN(kv::Base64Encode(name.der()));
    ASSERT_TRUE(base64);
    EXPECT_EQ(base64->String(), raw->String());
    EXPECT_NE(raw->String(), fromCert.String());
}

TEST(DN, BrokenEncodings) {
    EXPECT_FALSE(ParseBase64DN(""));
    EXPECT_FALSE(ParseBase64DN(std::string("\x31\x00", 2)));  // a SET, not the name's SEQUENCE
    // A good first entry, then one cut short: the name ends there without error.
    Name name;
    name.add("CN", "kept").add("O", "lost");
    std::string der = name.der();
    // Each entry takes 15 bytes, so the outer length drops from 30 to 27 and still fits the
    // shortened data. The second SET claims 13 bytes with 10 left, so readElement refuses it and
    // the loop stops after "kept".
    der[1] = static_cast<char>(der[1] - 3);
    der.resize(der.size() - 3);
    auto cut = ParseBase64DN(der);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->String(), "CN=kept");
}

}  // namespace
}  // namespace smartcard
