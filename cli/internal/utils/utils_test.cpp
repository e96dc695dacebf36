#include "cli/internal/utils/utils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <sstream>

namespace cliutils {
namespace {

TEST(FormatMessage, Placeholders) {
    struct Case {
        std::string message, values, want;
    };
    for (const auto& c : std::vector<Case>{{"{0} and {1}", "a,b", "a and b"},
                                           {"{0} and {1}", "a", "a and {1}"},
                                           {"{0} and {1}", "", "{0} and {1}"},
                                           {"{0}|{1}|{2}", "a,,c", "a||c"},
                                           {"{0} {0}", "x", "x {0}"},
                                           {"{0}", "{1},y", "y"}})
        EXPECT_EQ(FormatMessage(c.message, {c.values}), c.want) << c.message << " / " << c.values;
    EXPECT_EQ(FormatMessage("{0}"), "{0}");
}

// Decodes the half-block drawing back into modules.
std::vector<std::vector<bool>> modules(const std::string& drawing) {
    std::vector<std::vector<bool>> rows;
    std::istringstream in(drawing);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false), ++i;
                continue;
            }
            std::string ch = line.substr(i, 3);
            top.push_back(ch == "\u2588" || ch == "\u2580");
            bottom.push_back(ch == "\u2588" || ch == "\u2584");
            i += 3;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

TEST(RenderQR, QuietZoneAndFinderPattern) {
    auto qr = RenderQR("otpauth://totp/alice?secret=JBSWY3DPEHPK3PXP&digits=6&algorithm=SHA1&period=30");
    ASSERT_TRUE(qr);
    auto m = modules(*qr);
    const std::size_t size = m[0].size();
    ASSERT_EQ((size - 8 - 21) % 4, 0u) << "not a QR size";
    ASSERT_EQ(m.size(), size + 1);  // odd module count: the last line holds one row
    for (std::size_t x = 0; x < size; ++x) EXPECT_FALSE(m[0][x] || m[3][x] || m[size - 1][x]);
    // The finder pattern's top row in the upper-left corner: 7 dark modules after the quiet zone.
    for (std::size_t x = 4; x < 11; ++x) EXPECT_TRUE(m[4][x]);
    EXPECT_FALSE(m[4][11]);
    EXPECT_FALSE(RenderQR(std::string(8000, 'a')));
}

TEST(CertificateToString, Layout) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 255);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_NAME* n = X509_get_subject_name(x.get());
    auto add = [&](const char* f, const char* v) {
        X509_NAME_add_entry_by_txt(n, f, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(v), -1, -1, 0);
    };
    add("C", "JP");
    add("O", "Acme, Inc");
    add("CN", " edge#");
    add("emailAddress", "a@b");
    X509_set_issuer_name(x.get(), n);
    X509_set_pubkey(x.get(), key.get());
    X509_sign(x.get(), key.get(), EVP_sha256());

    std::string text = CertificateToString(x.get());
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
    EXPECT_EQ(lines[keyStart].rfind("            \t30:82:01:22:", 0), 0u) << lines[keyStart];
    EXPECT_EQ(lines[keyStart + 17].back(), ':');
    EXPECT_EQ(lines[keyStart + 18].size(), 13u + 6 * 3 - 1);
    EXPECT_EQ(lines[keyStart + 19], "    Signature Algorithm: SHA256-RSA");
    EXPECT_EQ(lines[keyStart + 20], "    Signature:");
    EXPECT_EQ(lines[keyStart + 21 + 12].size(), 5u + 16 * 3 - 1);
    EXPECT_EQ(lines[keyStart + 34], "    Fingerprint:");
    EXPECT_EQ(lines[keyStart + 35].size(), 16u + 20 * 3);  // ends with ":"
    EXPECT_EQ(lines[keyStart + 36].size(), 9u + 12 * 3 - 1);
    EXPECT_EQ(lines[keyStart + 37].rfind("        SHA1:   ", 0), 0u);
    EXPECT_EQ(lines.size(), keyStart + 38);
}

}  // namespace
}  // namespace cliutils
