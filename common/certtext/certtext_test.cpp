/*
 * Checks the certificate texts against fixed expected output, using certificates built in memory.
 * Most tests fill a CertRecipe, let makeCert sign it with one fixed Ed25519 key, and compare the
 * dump or description exactly or by a piece of it. Tests that need RSA or EC keys generate them
 * afresh and so compare names, line lengths and prefixes instead of whole dumps. Since times print
 * in the local zone, tests that compare them first set TZ through ScopedTz, which restores it at
 * the end of the test.
 */
#include "common/certtext/certtext.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Runs a test body in a given time zone and puts the old one back.
class ScopedTz {
  public:
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the variable.
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // localtime_r is not required to reread TZ by itself, so tzset has to follow each change,
        // here and in the destructor.
        tzset();
    }
    ~ScopedTz() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // Empty when TZ was not set at all, which is different from being set to an empty text; the
    // destructor removes the variable in that case.
    std::optional<std::string> old_;
};

// Ed25519 signs deterministically, so a fixed key gives the same certificate bytes on every run
// (the thumbprint, key and signature below were checked against the openssl command's dump).
KeyPtr fixedKey() {
    // The key bytes are simply 1 to 32. Changing them changes the key, signature and thumbprint
    // that the golden texts expect.
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i + 1);
    return KeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), &EVP_PKEY_free);
}

// Appends one attribute to the name: -1 puts it after the existing entries and 0 starts a new
// group for it, so the recipe's order is the order in the certificate. A failed assertion leaves
// only this helper, which must return void for that; makeCert carries on.
void addEntry(X509_NAME* name, const char* field, const std::string& value) {
    ASSERT_EQ(1, X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(value.data()),
                                            static_cast<int>(value.size()), -1, 0));
}

// What makeCert puts into a certificate. The defaults give a valid one with empty names and no
// extension, so a test sets just the fields it is about.
struct CertRecipe {
    long version = 2;  // X.509 v3
    // Used when `serialHex` is null; the hex form is for numbers too large for a long.
    long serial = 0;
    const char* serialHex = nullptr;
    // Late in the evening in UTC, so that a zone one hour to the east already has the next day;
    // LocalTimeZoneMovesDateAndOffset relies on this.
    const char* notBefore = "20240307233000Z";
    const char* notAfter = "20340307120000Z";
    std::vector<std::pair<const char*, std::string>> subject;
    std::vector<std::pair<const char*, std::string>> issuer;
    const char* san = nullptr;
};

// Builds the certificate and signs it last, since the signature covers all the fields set before.
// The certificate keeps what it needs of the key, so the local `key` can be released on return.
X509Ptr makeCert(const CertRecipe& recipe) {
    X509Ptr cert(X509_new(), &X509_free);
    KeyPtr key = fixedKey();
    X509_set_version(cert.get(), recipe.version);
    if (recipe.serialHex != nullptr) {
        BIGNUM* bn = nullptr;
        // BN_hex2bn allocates the number because `bn` is null, and BN_free below releases it once
        // its value has been copied into the serial field.
        BN_hex2bn(&bn, recipe.serialHex);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
        BN_free(bn);
    } else {
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), recipe.serial);
    }
    ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), recipe.notBefore);
    // The X.509 setter refuses fractions of a second; the plain one keeps them.
    if (std::string_view(recipe.notAfter).find('.') != std::string_view::npos) {
        ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), recipe.notAfter);
    } else {
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), recipe.notAfter);
    }
    for (auto& [f, v] : recipe.subject) addEntry(X509_get_subject_name(cert.get()), f, v);
    for (auto& [f, v] : recipe.issuer) addEntry(X509_get_issuer_name(cert.get()), f, v);
    X509_set_pubkey(cert.get(), key.get());
    if (recipe.san != nullptr) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is passed as both issuer and subject of the extension's context.
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, recipe.san);
        // X509_add_ext stores a copy, so the extension made above is still ours to free.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Ed25519 has its hash built in and takes no separate digest, hence the null.
    X509_sign(cert.get(), key.get(), nullptr);
    return cert;
}

// The output starts as long as the input, which is more than the decoded bytes need, and is then
// cut to size.
std::string base64Decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as zero bytes in its result. "QQ==" decodes to a count of 3,
    // and taking off 2 leaves the one real byte.
    std::size_t fill = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(n > 0 ? static_cast<std::size_t>(n) - fill : 0);
    return out;
}

// One certificate that meets many rules at once: a serial number with a leading zero and more than
// 64 bits, text outside ASCII, a repeated OU, characters that need escaping, and an e-mail address
// that prints by its object id. The attributes stand in neither printer's order. The alternative
// names do not show in the dump, but they are part of the signed bytes and so affect the signature
// and thumbprint.
CertRecipe goldenRecipe() {
    CertRecipe recipe;
    recipe.serialHex = "0123456789ABCDEF01";
    recipe.subject = {
        {"C", "JP"},           {"ST", "Tōkyō"},           {"L", "#1 Street "},
        {"O", "Acme, Inc."},   {"OU", "Sales"},           {"OU", "Dev+Ops"},
        {"CN", "vpn.例え.jp"}, {"emailAddress", "a@b.c"}, {"serialNumber", "42"},
    };
    recipe.issuer = {{"O", "Example Root <CA>"}, {"CN", "Example Root CA"}};
    recipe.san = "IP:203.0.113.7,IP:2001:db8::1,DNS:vpn.example";
    return recipe;
}

// The service's dump of the golden certificate (in UTC).
const std::string kGoldenSubject =
    "CN=vpn.例え.jp,SERIALNUMBER=42,ST=Tōkyō,L=\\#1 Street\\ ,OU=Sales+OU=Dev\\+Ops,O=Acme\\, Inc.,C=JP,"
    "1.2.840.113549.1.9.1=#16056140622e63";
// Built from kGoldenSubject, which has to stay defined above it, as objects in one source file are
// initialized in order. The key structure has 44 bytes, in lines of 16, 16 and 12; the signature
// has 64, in three lines of 20 and one of 4.
const std::string kGoldenDump =
    "Certificate:\n"
    "    Data:\n"
    "        Version: 3 (0x3)\n"
    "        Serial Number: 20988295479420645121 (0x123456789abcdef01)\n"
    "    Signature Algorithm: Ed25519\n"
    "        Issuer: CN=Example Root CA,O=Example Root \\<CA\\>\n"
    "        Validity:\n"
    "            Not Before: 2024-03-07 23:30:00 +0000 UTC\n"
    "            Not After : 2034-03-07 12:00:00 +0000 UTC\n"
    "        Subject: " +
    kGoldenSubject +
    "\n"
    "        Subject Public Key Info:\n"
    "            Public Key Algorithm: Ed25519\n"
    "            Public Key:\n"
    "            \t30:2a:30:05:06:03:2b:65:70:03:21:00:79:b5:56:2e:\n"
    "            \t8f:e6:54:f9:40:78:b1:12:e8:a9:8b:a7:90:1f:85:3a:\n"
    "            \te6:95:be:d7:e0:e3:91:0b:ad:04:96:64\n"
    "    Signature Algorithm: Ed25519\n"
    "    Signature:\n"
    "    \tb4:34:5c:f9:9d:dc:4e:c1:cc:cd:c6:b6:21:7d:d0:55:d5:59:2c:19:\n"
    "    \tb7:1c:86:21:3b:3a:6f:71:f1:e1:3b:fd:ac:47:59:90:c3:18:97:45:\n"
    "    \tc4:2f:61:c5:9e:d8:b4:a6:c8:6f:f6:e1:94:d3:d3:c8:18:38:d8:50:\n"
    "    \t48:34:60:03\n";

// Checks each field of the description, and that `certInfo` decodes to the same dump that
// CertificateToString returns for the service.
TEST(CertText, DescriptionOfACertificateWithManyNameAttributes) {
    ScopedTz tz("UTC0");
    X509Ptr cert = makeCert(goldenRecipe());
    auto d = certtext::Describe(cert.get());
    ASSERT_TRUE(d.has_value()) << d.error().message;

    EXPECT_EQ(d->issueTo, "vpn.例え.jp");
    EXPECT_EQ(d->issueBy, "Example Root CA");
    EXPECT_EQ(d->validFrom, "03/07/2024");
    EXPECT_EQ(d->validTo, "03/07/2034");
    EXPECT_EQ(d->thumbprint, "c69c5a3302cae4d42b830c6ce6f44b9dfdfd930b3b1acebb9ebebf914d9e29b0");

    auto dump = certtext::CertificateToString(cert.get(), certtext::Printer::kService);
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(*dump, kGoldenDump);
    EXPECT_EQ(base64Decode(d->certInfo), kGoldenDump);

    // The expected PEM is written by OpenSSL here instead of being spelled out, so the comparison
    // shows that Describe passes it on whole.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* pem = nullptr;
    long len = BIO_get_mem_data(bio, &pem);
    std::string expectedPem(pem, static_cast<std::size_t>(len));
    BIO_free(bio);
    EXPECT_EQ(d->rawCert, expectedPem);
    EXPECT_TRUE(d->rawCert.starts_with("-----BEGIN CERTIFICATE-----\n"));

    auto json = certtext::ToJson(*d).dump();
    // Compared as serialized text, because the order of the members matters and a lookup by name
    // would not show it.
    EXPECT_TRUE(json.starts_with(R"({"thumbprint":")")) << json;
    EXPECT_NE(json.find(R"(","issueTo":"vpn.例え.jp","issueBy":"Example Root CA","validFrom":"03/07/2024",)"
                        R"("validTo":"03/07/2034","certInfo":")"),
              std::string::npos)
        << json;
}

TEST(CertText, KvcliDumpOfACertificateWithManyNameAttributes) {
    ScopedTz tz("UTC0");
    X509Ptr cert = makeCert(goldenRecipe());
    // The same text but for the order of the subject's attributes, and the fingerprints at the end.
    std::string expected = kGoldenDump;
    const std::string cliSubject =
        "SERIALNUMBER=42,CN=vpn.例え.jp,OU=Sales+OU=Dev\\+Ops,O=Acme\\, Inc.,L=\\#1 Street\\ ,ST=Tōkyō,C=JP,"
        "1.2.840.113549.1.9.1=#16056140622e63";
    // The golden text must contain the subject exactly once for this to work; if it were absent,
    // replace would throw and the test would fail.
    expected.replace(expected.find(kGoldenSubject), kGoldenSubject.size(), cliSubject);
    expected +=
        "    Fingerprint:\n"
        "        SHA256: c6:9c:5a:33:02:ca:e4:d4:2b:83:0c:6c:e6:f4:4b:9d:fd:fd:93:0b:\n"
        "        \t3b:1a:ce:bb:9e:be:bf:91:4d:9e:29:b0\n"
        "        SHA1:   77:0a:d1:ba:e0:37:f0:62:c2:2c:59:6e:39:61:10:7a:a2:d5:27:b1\n";
    // The SHA-256 rows expected above hold the same bytes as the thumbprint in the previous test,
    // split after the twentieth.
    auto dump = certtext::CertificateToString(cert.get(), certtext::Printer::kCli);
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(*dump, expected);
}

// Where the two printers differ: the order of unknown attributes, a fraction of a second, and a year
// below 1000, which kvcli's text does not pad.
TEST(CertText, PrintersDiffer) {
    ScopedTz tz("UTC0");
    CertRecipe recipe;
    recipe.notBefore = "09990101000000Z";
    // The fraction makes makeCert use the plain setter. The service prints ".250" as ".25", and
    // kvcli leaves it out.
    recipe.notAfter = "20510101000000.250Z";
    // The two attributes without a label stand around CN, so the expected subjects show both that
    // CN moves to the front and that kvcli reverses the rest.
    recipe.subject = {{"emailAddress", "a@b"}, {"CN", "x"}, {"UID", "u"}};
    X509Ptr cert = makeCert(recipe);
    // One printer with the lines it must print; `validity` and `subject` follow each other
    // directly in the dump.
    struct Case {
        certtext::Printer printer;
        std::string validity;
        std::string subject;
    };
    const Case cases[] = {
        {certtext::Printer::kService,
         "            Not Before: 0999-01-01 00:00:00 +0000 UTC\n"
         "            Not After : 2051-01-01 00:00:00.25 +0000 UTC\n",
         "        Subject: CN=x,1.2.840.113549.1.9.1=#1603614062,0.9.2342.19200300.100.1.1=#0c0175\n"},
        {certtext::Printer::kCli,
         "            Not Before: 999-01-01 00:00:00 +0000 UTC\n"
         "            Not After : 2051-01-01 00:00:00 +0000 UTC\n",
         "        Subject: CN=x,0.9.2342.19200300.100.1.1=#0c0175,1.2.840.113549.1.9.1=#1603614062\n"},
    };
    for (const auto& c : cases) {
        auto dump = certtext::CertificateToString(cert.get(), c.printer);
        ASSERT_TRUE(dump.has_value()) << dump.error().message;
        // Searching for the two texts joined checks their content and also that nothing comes
        // between them.
        EXPECT_NE(dump->find(c.validity + c.subject), std::string::npos) << *dump;
    }
}

TEST(CertText, LocalTimeZoneMovesDateAndOffset) {
    ScopedTz tz("XYZ-1");  // one hour east of UTC
    X509Ptr cert = makeCert(goldenRecipe());
    auto d = certtext::Describe(cert.get());
    ASSERT_TRUE(d.has_value());
    // 23:30 UTC on 7 March is 00:30 on 8 March in this zone, so the short date moves by a day as
    // well as the time in the dump.
    EXPECT_EQ(d->validFrom, "03/08/2024");
    auto dump = certtext::CertificateToString(cert.get(), certtext::Printer::kService);
    ASSERT_TRUE(dump.has_value());
    EXPECT_NE(dump->find("            Not Before: 2024-03-08 00:30:00 +0100 XYZ\n"), std::string::npos)
        << *dump;
}

// With several common names the description names the last one, as the certificate store does.
TEST(CertText, SeveralCommonNamesTakeTheLast) {
    ScopedTz tz("UTC0");
    CertRecipe recipe;
    // Another attribute stands between the two common names, so the search has to continue past an
    // entry that does not match.
    recipe.subject = {{"CN", "first.example"}, {"O", "Acme"}, {"CN", "last.example"}};
    recipe.issuer = {{"CN", "Root One"}, {"CN", "Root Two"}};
    X509Ptr cert = makeCert(recipe);
    auto d = certtext::Describe(cert.get());
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->issueTo, "last.example");
    EXPECT_EQ(d->issueBy, "Root Two");
}

TEST(CertText, VersionOneNegativeSerialNoCommonName) {
    ScopedTz tz("UTC0");
    CertRecipe recipe;
    // Stored versions count from zero: this is version 1.
    recipe.version = 0;
    // 123 is 7 * 16 + 11, or 7b. The dump writes "0x" before the signed digits, which gives
    // "0x-7b".
    recipe.serial = -123;
    recipe.subject = {{"O", "No Name Org"}};
    recipe.issuer = {{"CN", "Issuer"}};
    X509Ptr cert = makeCert(recipe);
    auto d = certtext::Describe(cert.get());
    ASSERT_TRUE(d.has_value()) << d.error().message;
    // A subject without a common name gives an empty field while Describe still succeeds.
    EXPECT_EQ(d->issueTo, "");
    EXPECT_EQ(d->issueBy, "Issuer");
    auto dump = certtext::CertificateToString(cert.get(), certtext::Printer::kService);
    ASSERT_TRUE(dump.has_value());
    EXPECT_NE(dump->find("        Version: 1 (0x1)\n        Serial Number: -123 (0x-7b)\n"),
              std::string::npos)
        << *dump;
    EXPECT_NE(dump->find("        Subject: O=No Name Org\n"), std::string::npos);
}

TEST(CertText, GeneralizedTimeWithFraction) {
    ScopedTz tz("UTC0");
    CertRecipe recipe;
    recipe.notAfter = "20510101000000.250Z";
    X509Ptr cert = makeCert(recipe);
    auto dump = certtext::CertificateToString(cert.get(), certtext::Printer::kService);
    ASSERT_TRUE(dump.has_value()) << dump.error().message;
    EXPECT_NE(dump->find("            Not After : 2051-01-01 00:00:00.25 +0000 UTC\n"), std::string::npos)
        << *dump;
}

// Names of the signature and key algorithms for the common kinds of appliance certificates.
TEST(CertText, AlgorithmNames) {
    // A key type, the digest and padding to sign with, and the two names expected in the dump.
    struct Case {
        int keyType;  // EVP_PKEY_RSA or EVP_PKEY_EC
        const EVP_MD* md;
        bool pss;
        std::string signature;
        std::string key;
    };
    const Case cases[] = {
        {EVP_PKEY_RSA, EVP_sha256(), false, "SHA256-RSA", "RSA"},
        {EVP_PKEY_RSA, EVP_sha384(), true, "SHA384-RSAPSS", "RSA"},
        {EVP_PKEY_EC, EVP_sha384(), false, "ECDSA-SHA384", "ECDSA"},
    };
    for (const auto& c : cases) {
        // The keys are new on every run, so the checks below look at the names alone and not at
        // key or signature bytes.
        KeyPtr key(c.keyType == EVP_PKEY_RSA ? EVP_RSA_gen(1024) : EVP_EC_gen("P-256"), &EVP_PKEY_free);
        ASSERT_TRUE(key);
        X509Ptr cert(X509_new(), &X509_free);
        X509_set_version(cert.get(), 2);
        ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20240101000000Z");
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20250101000000Z");
        X509_set_pubkey(cert.get(), key.get());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        // `pctx` belongs to `ctx` and is released with it. The padding must be set through it
        // after this call and before signing, which is why the test uses X509_sign_ctx and not
        // X509_sign.
        ASSERT_EQ(1, EVP_DigestSignInit(ctx, &pctx, c.md, nullptr, key.get()));
        if (c.pss) {
            ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING));
        }
        ASSERT_GT(X509_sign_ctx(cert.get(), ctx), 0);
        EVP_MD_CTX_free(ctx);

        auto dump = certtext::CertificateToString(cert.get(), certtext::Printer::kService);
        ASSERT_TRUE(dump.has_value());
        // The algorithm's name appears twice in a dump; including the issuer line in the search
        // picks the first place. No issuer was set, so that line ends right after its blank.
        EXPECT_NE(dump->find("\n    Signature Algorithm: " + c.signature + "\n        Issuer: \n"),
                  std::string::npos)
            << *dump;
        EXPECT_NE(dump->find("\n            Public Key Algorithm: " + c.key + "\n"), std::string::npos)
            << *dump;
    }
}

// Covers the edges of the line break: no data, part of a line, exactly one full line, and one byte
// more than a line. The third case must end without a colon, the fourth must have one at the end
// of its first line.
TEST(CertText, HexLines) {
    struct Case {
        std::size_t size;
        std::size_t perLine;
        std::string indent;
        std::string expected;
    };
    std::vector<unsigned char> bytes(256);
    // Each byte equals its index, so the expected digits simply count up in hex.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    const Case cases[] = {
        {0, 20, "    \t", ""},
        {3, 20, "    \t", "    \t00:01:02\n"},
        {16, 16, "            \t", "            \t00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f\n"},
        {17, 16, "            \t",
         "            \t00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:\n            \t10\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(certtext::detail::HexLines(bytes.data(), c.size, c.perLine, c.indent), c.expected)
            << c.size;
    }
    // 256 signature bytes: 12 full lines of 20 and a last line of 16.
    std::string sig = certtext::detail::HexLines(bytes.data(), 256, 20, "    \t");
    std::vector<std::string> lines;
    // Relies on every line, the last included, ending in a line feed; find then succeeds each time
    // and the loop stops when `start` reaches the end.
    for (std::size_t start = 0; start < sig.size();) {
        auto end = sig.find('\n', start);
        lines.push_back(sig.substr(start, end - start));
        start = end + 1;
    }
    // 256 is 12 * 20 + 16, which makes 13 lines.
    ASSERT_EQ(lines.size(), 13u);
    // The indent is four blanks and a tab, 5 characters; with 20 groups of three the line has 65.
    EXPECT_EQ(lines[11].size(), 5 + 20 * 3u);  // indent, 20 pairs each with a colon
    EXPECT_EQ(lines[12], "    \tf0:f1:f2:f3:f4:f5:f6:f7:f8:f9:fa:fb:fc:fd:fe:ff");
}

// kvcli's text of a certificate: its own attribute order and the fingerprints at the end.
TEST(CertText, KvcliLayout) {
    // A random key and the current time change most of the bytes from run to run, so the test
    // checks fixed lines in full and the others by length, prefix or last character.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 255);
    // Valid from now for one hour. The two validity lines depend on the clock and the zone, and
    // are left unchecked.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_NAME* n = X509_get_subject_name(x.get());
    auto add = [&](const char* f, const char* v) {
        // The first -1 lets OpenSSL measure the text up to its terminating zero; the second
        // appends the entry at the end of the name.
        X509_NAME_add_entry_by_txt(n, f, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(v), -1, -1, 0);
    };
    add("C", "JP");
    add("O", "Acme, Inc");
    // The leading blank has to be escaped, but a "#" is special just at the start, so the one at
    // the end stays plain.
    add("CN", " edge#");
    add("emailAddress", "a@b");
    // The issuer receives its own copy of the subject's name, so the issuer line shows the
    // attribute order under test.
    X509_set_issuer_name(x.get(), n);
    X509_set_pubkey(x.get(), key.get());
    X509_sign(x.get(), key.get(), EVP_sha256());

    // value() throws if the dump failed, which fails the test at this point.
    std::string text = certtext::CertificateToString(x.get(), certtext::Printer::kCli).value();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_EQ(lines[0], "Certificate:");
    EXPECT_EQ(lines[2], "        Version: 3 (0x3)");
    EXPECT_EQ(lines[3], "        Serial Number: 255 (0xff)");
    EXPECT_EQ(lines[4], "    Signature Algorithm: SHA256-RSA");
    EXPECT_EQ(lines[5], "        Issuer: CN=\\ edge#,O=Acme\\, Inc,C=JP,1.2.840.113549.1.9.1=#1603614062");
    EXPECT_EQ(lines[11], "            Public Key Algorithm: RSA");
    // 294 bytes of key structure: 18 full lines and one of 6 bytes; 256 signature bytes: 13 lines.
    std::size_t keyStart = 13;
    // These bytes open a DER sequence whose length is 0x0122, or 290; with its 4 header bytes that
    // makes the 294 counted above.
    EXPECT_EQ(lines[keyStart].rfind("            \t30:82:01:22:", 0), 0u) << lines[keyStart];
    // A full line that is not the last ends in a colon.
    EXPECT_EQ(lines[keyStart + 17].back(), ':');
    // 13 characters of indent, then six bytes of three characters each, less the colon that the
    // last byte does not have.
    EXPECT_EQ(lines[keyStart + 18].size(), 13u + 6 * 3 - 1);
    EXPECT_EQ(lines[keyStart + 19], "    Signature Algorithm: SHA256-RSA");
    EXPECT_EQ(lines[keyStart + 20], "    Signature:");
    // Signature lines start at keyStart + 21; the thirteenth, 12 further on, holds the remaining
    // 16 of 256 bytes.
    EXPECT_EQ(lines[keyStart + 21 + 12].size(), 5u + 16 * 3 - 1);
    EXPECT_EQ(lines[keyStart + 34], "    Fingerprint:");
    // The label with its indent takes 16 characters and is followed by 20 bytes, each with its
    // colon.
    EXPECT_EQ(lines[keyStart + 35].size(), 16u + 20 * 3);  // ends with ":"
    // Eight blanks and a tab, then the digest's other 12 bytes without a colon at the end.
    EXPECT_EQ(lines[keyStart + 36].size(), 9u + 12 * 3 - 1);
    EXPECT_EQ(lines[keyStart + 37].rfind("        SHA1:   ", 0), 0u);
    // The SHA-1 line at keyStart + 37 must be the last one, so the count is one more than its
    // index: 51 lines.
    EXPECT_EQ(lines.size(), keyStart + 38);
}

}  // namespace
