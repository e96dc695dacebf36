/*
 * Prints an X.509 certificate as indented text, from the version down to the fingerprints.
 * CertificateToString appends the parts in order to one string, and the helpers before it each
 * turn one kind of field into text without shared state. What OpenSSL's get functions return stays
 * owned by the certificate, while buffers allocated for a conversion are freed here after copying.
 */
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "cli/internal/utils/utils.h"
#include "common/certname/certname.h"

namespace cliutils {
namespace {

// The separator stands only between bytes: 0x0a, 0xff gives "0a:ff", or "0aff" when it is empty.
std::string hexBytes(const unsigned char* p, std::size_t n, std::string_view sep = ":") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += fmt::format("{:02x}", p[i]);
    }
    return out;
}

// Lines of `perLine` bytes, each after `indent`; full lines end with ":".
std::string hexDump(const unsigned char* p, std::size_t n, std::size_t perLine, std::string_view indent) {
    std::string out;
    // With 18 bytes and 16 per line, the first line ends in ":" because 16 < 18, and the second
    // holds two bytes without it.
    for (std::size_t i = 0; i < n; i += perLine) {
        std::size_t end = std::min(n, i + perLine);
        out += indent;
        out += hexBytes(p + i, end - i);
        if (end < n) out += ":";
        out += "\n";
    }
    return out;
}

std::string publicKeyAlgorithm(X509* x) {
    EVP_PKEY* key = X509_get0_pubkey(x);
    // A key that OpenSSL cannot decode comes back as null and ends in the default branch, like an
    // unlisted key type.
    switch (key ? EVP_PKEY_get_base_id(key) : 0) {
        case EVP_PKEY_RSA:
            return "RSA";
        case EVP_PKEY_DSA:
            return "DSA";
        case EVP_PKEY_EC:
            return "ECDSA";
        case EVP_PKEY_ED25519:
            return "Ed25519";
        default:
            return "0";
    }
}

std::string escapeValue(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        bool esc = false;
        switch (c) {
            case ',':
            case '+':
            case '"':
            case '\\':
            case '<':
            case '>':
            case ';':
                esc = true;
                break;
            case ' ':
                esc = i == 0 || i + 1 == v.size();
                break;
            case '#':
                esc = i == 0;
                break;
            default:
                break;
        }
        if (esc) out += '\\';
        out += c;
    }
    return out;
}

struct WellKnown {
    int nid;
    const char* shortName;
};
// The order here is the order of output in nameText, whatever the order in the certificate.
constexpr WellKnown kOrder[] = {{NID_serialNumber, "SERIALNUMBER"},
                                {NID_commonName, "CN"},
                                {NID_organizationalUnitName, "OU"},
                                {NID_organizationName, "O"},
                                {NID_postalCode, "POSTALCODE"},
                                {NID_streetAddress, "STREET"},
                                {NID_localityName, "L"},
                                {NID_stateOrProvinceName, "ST"},
                                {NID_countryName, "C"}};

std::string entryText(const X509_NAME_ENTRY* e) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return {};
    std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return s;
}

// Writes the numeric object identifier, "#" and the hex of the value's DER including its tag: a
// PrintableString "ab" under 1.2.3 gives "1.2.3=#13026162".
std::string otherItem(const X509_NAME_ENTRY* e) {
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    char oid[128] = {};
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    std::string der;
    std::unique_ptr<ASN1_TYPE, decltype(&ASN1_TYPE_free)> t(ASN1_TYPE_new(), &ASN1_TYPE_free);
    if (t && ASN1_TYPE_set1(t.get(), ASN1_STRING_type(data), data) == 1) {
        unsigned char* buf = nullptr;
        int n = i2d_ASN1_TYPE(t.get(), &buf);
        if (n > 0) {
            der = hexBytes(buf, static_cast<std::size_t>(n), "");
            OPENSSL_free(buf);
        }
    }
    return fmt::format("{}=#{}", oid, der);
}

// Listed types come first, and entries of one type are joined with "+": O=X, OU=A, OU=B gives
// "OU=A+OU=B,O=X".
std::string nameText(const X509_NAME* name) {
    std::vector<std::string> groups;
    int count = X509_NAME_entry_count(name);
    for (const auto& wk : kOrder) {
        std::string group;
        for (int i = 0; i < count; ++i) {
            const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
            if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != wk.nid) continue;
            if (!group.empty()) group += "+";
            group += fmt::format("{}={}", wk.shortName, escapeValue(entryText(e)));
        }
        if (!group.empty()) groups.push_back(group);
    }
    // Unlisted types follow, the certificate's last entry first, each as a group of its own.
    for (int i = count - 1; i >= 0; --i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        bool known = false;
        for (const auto& wk : kOrder) known = known || wk.nid == nid;
        if (!known) groups.push_back(otherItem(e));
    }
    std::string out;
    for (const auto& g : groups) {
        if (!out.empty()) out += ",";
        out += g;
    }
    return out;
}

std::string timeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    // The fields are in UTC, so timegm and not mktime has to read them. The text is then in the
    // process's time zone: 12:00 UTC prints as 14:00:00 +0200 two hours further east.
    std::time_t secs = timegm(&tm);
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &local);
    return buf;
}

}  // namespace

// `x` must not be null and stays the caller's. A serial number that cannot be converted prints as
// 0, a date as blank.
std::string CertificateToString(X509* x) {
    std::string out;
    auto line = [&](std::string_view s) {
        out += s;
        out += "\n";
    };
    line("Certificate:");
    line("    Data:");
    // The stored number counts from zero: 2 means version 3.
    long version = X509_get_version(x) + 1;
    line(fmt::format("        Version: {} (0x{:x})", version, version));

    std::string dec = "0", hex = "0";
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr)) {
        char* d = BN_bn2dec(bn);
        char* h = BN_bn2hex(bn);
        if (d) dec = d;
        if (h) {
            std::string s = h;
            bool neg = !s.empty() && s[0] == '-';
            if (neg) s.erase(0, 1);
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // BN_bn2hex writes whole bytes, so 10 arrives as "0A" and loses its zero here. For all
            // zeros the search returns npos, and the cap at size - 1 keeps one digit. The sign is
            // taken off first because it would hide the zeros after it.
            s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
            hex = (neg ? "-" : "") + s;
        }
        OPENSSL_free(d);
        OPENSSL_free(h);
        BN_free(bn);
    }
    line(fmt::format("        Serial Number: {} (0x{})", dec, hex));
    const std::string sigAlg = certname::SignatureAlgorithm(x, certname::Printer::kCli);
    line(fmt::format("    Signature Algorithm: {}", sigAlg));
    line(fmt::format("        Issuer: {}", nameText(X509_get_issuer_name(x))));
    line("        Validity:");
    line(fmt::format("            Not Before: {}", timeText(X509_get0_notBefore(x))));
    line(fmt::format("            Not After : {}", timeText(X509_get0_notAfter(x))));
    line(fmt::format("        Subject: {}", nameText(X509_get_subject_name(x))));
    line("        Subject Public Key Info:");
    line(fmt::format("            Public Key Algorithm: {}", publicKeyAlgorithm(x)));
    line("            Public Key:");
    unsigned char* spki = nullptr;
    // This encodes the whole SubjectPublicKeyInfo, so the dump includes the algorithm identifier
    // and not just the key bits.
    int spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
    if (spkiLen > 0) {
        out += hexDump(spki, static_cast<std::size_t>(spkiLen), 16, "            \t");
        OPENSSL_free(spki);
    }
    line(fmt::format("    Signature Algorithm: {}", sigAlg));
    line("    Signature:");
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    if (sig && ASN1_STRING_length(sig) > 0)
        out += hexDump(ASN1_STRING_get0_data(sig), static_cast<std::size_t>(ASN1_STRING_length(sig)), 20,
                       "    \t");
    line("    Fingerprint:");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    X509_digest(x, EVP_sha256(), md, &mdLen);
    // The 32 bytes are split 20 and 12 over two lines; SHA-1's 20 bytes fit on one.
    line("        SHA256: " + hexBytes(md, 20) + ":");
    line("        \t" + hexBytes(md + 20, 12));
    X509_digest(x, EVP_sha1(), md, &mdLen);
    line("        SHA1:   " + hexBytes(md, 20));
    return out;
}

}  // namespace cliutils
