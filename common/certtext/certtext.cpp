/*
 * Turns an X509 object into text: a readable dump, a SHA-256 thumbprint, and a record for display
 * that ToJson writes out as JSON. CertificateToString reads the serial number and validity times
 * first, since those can fail, and then appends the dump from top to bottom, passing the Printer
 * down to the helpers whose output depends on it. Describe builds on Thumbprint and on the
 * service's dump, and adds common names, short dates and PEM. The certificate is borrowed
 * throughout, while buffers that OpenSSL allocates go into owning pointers as soon as the call has
 * succeeded. No state is kept between calls, but the printed times depend on the process's time
 * zone.
 */
#include "common/certtext/certtext.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace certtext {
namespace {

// OPENSSL_free is a macro, so it cannot be given to unique_ptr as a deleter function; this functor
// wraps it. The two overloads serve the byte buffers of the i2d functions and the char texts of
// the BN functions.
struct OpenSslFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
    void operator()(char* p) const { OPENSSL_free(p); }
};
using OsslBytes = std::unique_ptr<unsigned char, OpenSslFree>;
using OsslText = std::unique_ptr<char, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using TypePtr = std::unique_ptr<ASN1_TYPE, decltype(&ASN1_TYPE_free)>;

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Two digits a byte, high half first, so the byte 0x1f gives "1f" and leading zeros are kept.
std::string toHex(const unsigned char* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kHexDigits[data[i] >> 4]);
        out.push_back(kHexDigits[data[i] & 0x0f]);
    }
    return out;
}

// "0a:1b:..." without a line break.
std::string hexJoined(const unsigned char* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        // The colon goes before each byte but the first, so no colon trails and empty input gives
        // an empty string.
        if (i > 0) out.push_back(':');
        out.push_back(kHexDigits[data[i] >> 4]);
        out.push_back(kHexDigits[data[i] & 0x0f]);
    }
    return out;
}

// Gives a copy of the DER bytes held in a std::string, which may contain zero bytes; use its size
// and not a terminator.
kv::Result<std::string> derOf(const X509* cert) {
    unsigned char* raw = nullptr;
    // With a null `raw`, OpenSSL allocates the output buffer itself and the caller must free it,
    // which `owner` does once the length has been checked.
    int n = i2d_X509(cert, &raw);
    if (n <= 0) return kv::Fail("failed to encode the certificate");
    OsslBytes owner(raw);
    return std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n));
}

std::string base64(std::string_view data) {
    // Four characters for every three bytes begun, plus one for the terminating zero that
    // EVP_EncodeBlock writes. Four bytes of data need 4 * 2 + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // The returned length leaves out the terminating zero, so this cuts it off: 9 becomes 8 for
    // four bytes of data.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The attribute's value as UTF-8 (BMP, universal and Latin-1 strings are converted). A value that
// does not convert is shown as its bytes by the service, as empty by kvcli.
std::string utf8Value(const ASN1_STRING* value, Printer printer = Printer::kService) {
    // OpenSSL allocates the converted text into `out`, and a negative result means that there is
    // nothing to free. Callers that pass no printer, such as commonName, get the service's
    // fallback to the raw bytes.
    unsigned char* out = nullptr;
    int n = ASN1_STRING_to_UTF8(&out, value);
    if (n < 0) {
        if (printer == Printer::kCli) return {};
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                           static_cast<std::size_t>(ASN1_STRING_length(value)));
    }
    OsslBytes owner(out);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string escapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        bool escape = false;
        switch (c) {
            case ',':
            case '+':
            case '"':
            case '\\':
            case '<':
            case '>':
            case ';':
                escape = true;
                break;
            case ' ':
                // Blanks matter at the two ends only; inner ones stay as they are. A value of one
                // blank meets both conditions and still gets a single backslash.
                escape = i == 0 || i + 1 == value.size();
                break;
            case '#':
                escape = i == 0;
                break;
            default:
                break;
        }
        if (escape) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// "1.2.840.113549.1.9.1=#160f..." for an attribute without a short name.
std::string oidForm(const ASN1_OBJECT* object, const ASN1_STRING* value) {
    std::array<char, 128> oid{};
    // The last argument asks for the dotted number even where OpenSSL knows a name for the object.
    int n = OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), object, 1);
    std::string out = n > 0 ? std::string(oid.data()) : std::string();
    out += "=#";
    TypePtr type(ASN1_TYPE_new(), &ASN1_TYPE_free);
    // The value is wrapped in an ASN1_TYPE so that the encoding includes its own type tag and
    // length. The IA5 string "a@b" gives 16 03 61 40 62, printed as "#1603614062". If wrapping or
    // encoding fails, the text ends after "=#".
    if (type && ASN1_TYPE_set1(type.get(), ASN1_STRING_type(value), value) == 1) {
        unsigned char* der = nullptr;
        int len = i2d_ASN1_TYPE(type.get(), &der);
        if (len > 0) {
            OsslBytes owner(der);
            out += toHex(der, static_cast<std::size_t>(len));
        }
    }
    return out;
}

// The last common name of `name` (the most specific one), as the certificate store reads it.
std::string commonName(const X509_NAME* name) {
    int index = -1;
    // Each search starts after the index passed in, so -1 begins at the first entry. With common
    // names at 0 and 2 the loop finds 0, then 2, then a negative value that ends it, leaving 2 in
    // `index`.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) index = i;
    if (index < 0) return {};
    return utf8Value(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

// A point in time in UTC. The fraction is kept as its digits because time_t holds whole seconds.
struct UtcTime {
    std::time_t seconds = 0;
    std::string fraction;
};

// Shared by the dump and by Describe, so both read a validity time in the same way.
kv::Result<UtcTime> utcTime(const ASN1_TIME* time) {
    // ASN1_TIME_to_tm takes a null time to mean the current time, so without this check a missing
    // date would print as today's.
    if (time == nullptr) return kv::Fail("the certificate has no validity time");
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1) return kv::Fail("failed to read the certificate's validity time");
    UtcTime out;
    // The fields are in UTC; mktime would read them as local time and shift the result by the
    // zone's offset.
    out.seconds = timegm(&tm);
    // A generalized time may carry a fraction of a second ("...SS.fffZ").
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                          static_cast<std::size_t>(ASN1_STRING_length(time)));
    if (auto dot = text.find('.'); dot != std::string_view::npos) {
        // Stops at the first character that is not a digit, here the zone mark:
        // "20510101000000.250Z" gives "250". Trailing zeros are left for FormatTime to drop.
        for (std::size_t i = dot + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
             ++i) {
            out.fraction.push_back(text[i]);
        }
    }
    return out;
}

// A validity time as each program prints it: the service with its fraction of a second, failing when
// the time cannot be read; kvcli through strftime (a year below 1000 is not padded), empty then.
kv::Result<std::string> timeText(const ASN1_TIME* time, Printer printer) {
    auto utc = utcTime(time);
    if (printer == Printer::kService) {
        if (!utc) return std::unexpected(utc.error());
        return detail::FormatTime(utc->seconds, utc->fraction);
    }
    // An unreadable time becomes a successful empty text here, so for kvcli the error checks in
    // CertificateToString are not reached.
    if (!utc) return std::string();
    std::tm local{};
    localtime_r(&utc->seconds, &local);
    std::array<char, 64> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S %z %Z", &local);
    return std::string(text.data());
}

// kvcli's closing lines: the SHA-256 fingerprint over two lines, then the SHA-1 one.
std::string fingerprints(const X509* cert) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    std::string out = "    Fingerprint:\n";
    X509_digest(cert, EVP_sha256(), md.data(), &len);
    // The digest's 32 bytes are split into 20 and 12. The first row ends in a colon because the
    // second one continues it.
    out += "        SHA256: " + hexJoined(md.data(), 20) + ":\n";
    out += "        \t" + hexJoined(md.data() + 20, 12) + "\n";
    // The same buffer is used again, so the SHA-256 rows must have been built before this call.
    // SHA-1 fills just the first 20 bytes.
    X509_digest(cert, EVP_sha1(), md.data(), &len);
    out += "        SHA1:   " + hexJoined(md.data(), 20) + "\n";
    return out;
}

// Gives the calendar day in the local zone, which can differ from the day in UTC: 23:30 on 7 March
// is 8 March one hour further east.
std::string shortDate(std::time_t utc) {
    std::tm local{};
    localtime_r(&utc, &local);
    return fmt::format("{:02}/{:02}/{:04}", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
}

// Decimal and lowercase hex (no leading zeros) of the serial number; a negative one is signed in both.
kv::Result<std::pair<std::string, std::string>> serialTexts(const X509* cert) {
    BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), &BN_free);
    if (!bn) return kv::Fail("failed to read the serial number");
    OsslText dec(BN_bn2dec(bn.get()));
    // BN_bn2hex gives uppercase digits in whole bytes, with the sign in front: -15 comes out as
    // "-0F".
    OsslText hex(BN_bn2hex(bn.get()));
    if (!dec || !hex) return kv::Fail("failed to print the serial number");
    std::string_view h(hex.get());
    bool negative = !h.empty() && h.front() == '-';
    // The sign has to come off before the zeros are stripped, or "-0F" would keep its zero. It is
    // put back below, giving "-f". The loop leaves at least one digit, so zero prints as "0".
    if (negative) h.remove_prefix(1);
    while (h.size() > 1 && h.front() == '0') h.remove_prefix(1);
    std::string lower(negative ? "-" : "");
    for (char c : h) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return std::pair{std::string(dec.get()), lower};
}

}  // namespace

namespace detail {

// Works in two passes over the name: first the labelled attributes in the table's order, then the
// others by object id. Values of one type are gathered wherever they stand in the name, so "+"
// here means "same attribute type" and does not show how the entries were grouped in the
// certificate.
std::string NameToString(const X509_NAME* name, Printer printer) {
    struct Known {
        int nid;
        std::string_view label;
    };
    // Both tables must list the same nine attributes; they differ in order alone. An attribute
    // missing from one of them would print by its object id for that printer.
    static constexpr std::array<Known, 9> kServiceOrder{{
        {NID_commonName, "CN"},
        {NID_serialNumber, "SERIALNUMBER"},
        {NID_postalCode, "POSTALCODE"},
        {NID_streetAddress, "STREET"},
        {NID_stateOrProvinceName, "ST"},
        {NID_localityName, "L"},
        {NID_organizationalUnitName, "OU"},
        {NID_organizationName, "O"},
        {NID_countryName, "C"},
    }};
    static constexpr std::array<Known, 9> kCliOrder{{
        {NID_serialNumber, "SERIALNUMBER"},
        {NID_commonName, "CN"},
        {NID_organizationalUnitName, "OU"},
        {NID_organizationName, "O"},
        {NID_postalCode, "POSTALCODE"},
        {NID_streetAddress, "STREET"},
        {NID_localityName, "L"},
        {NID_stateOrProvinceName, "ST"},
        {NID_countryName, "C"},
    }};
    const auto& order = printer == Printer::kService ? kServiceOrder : kCliOrder;
    if (name == nullptr) return {};
    int count = X509_NAME_entry_count(name);
    std::vector<std::string> parts;
    for (const auto& known : order) {
        std::string joined;
        for (int i = 0; i < count; ++i) {
            const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
            if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != known.nid) continue;
            // Each repeated value carries its label again, as in "OU=Sales+OU=Dev\+Ops"; the plus
            // sign within the second value is escaped and so cannot be taken for a join.
            if (!joined.empty()) joined += '+';
            joined += known.label;
            joined += '=';
            joined += escapeValue(utf8Value(X509_NAME_ENTRY_get_data(entry), printer));
        }
        if (!joined.empty()) parts.push_back(std::move(joined));
    }
    // Second pass, for attributes without a label. They are not grouped: each entry becomes a part
    // of its own, and `i` runs backwards for kvcli.
    for (int n = 0; n < count; ++n) {
        int i = printer == Printer::kService ? n : count - 1 - n;
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        bool known = false;
        for (const auto& k : order) known = known || k.nid == nid;
        if (!known)
            parts.push_back(oidForm(X509_NAME_ENTRY_get_object(entry), X509_NAME_ENTRY_get_data(entry)));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ',';
        out += parts[i];
    }
    return out;
}

std::string FormatTime(std::time_t utc, std::string_view fraction) {
    std::tm local{};
    localtime_r(&utc, &local);
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The cut to nine digits comes before the zeros are dropped, so zeros that the cut leaves at
    // the end go too. "250" gives ".25", and "000" gives no point at all.
    std::string_view digits = fraction.substr(0, 9);
    while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
    if (!digits.empty()) {
        out += '.';
        out += digits;
    }
    long offset = local.tm_gmtoff;
    // The sign is taken first and the offset then made positive, because division would otherwise
    // put a minus into both fields. An offset of -12600 seconds prints as "-0330".
    char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    out += fmt::format(" {}{:02}{:02} {}", sign, offset / 3600, (offset % 3600) / 60,
                       local.tm_zone != nullptr ? local.tm_zone : "");
    return out;
}

// `perLine` must not be zero, as it is used as a divisor. Empty data gives an empty string,
// without an indent or a line feed.
std::string HexLines(const unsigned char* data, std::size_t size, std::size_t perLine,
                     std::string_view indent) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        if (i % perLine == 0) out += indent;
        out.push_back(kHexDigits[data[i] >> 4]);
        out.push_back(kHexDigits[data[i] & 0x0f]);
        // The last byte is tested before the full line, so data that exactly fills its last line
        // ends in a line feed without a colon.
        if (i + 1 == size) {
            out += '\n';
        } else {
            out += ':';
            if ((i + 1) % perLine == 0) out += '\n';
        }
    }
    return out;
}

}  // namespace detail

kv::Result<std::string> Thumbprint(const X509* cert) {
    if (cert == nullptr) return kv::Fail("no certificate");
    auto der = derOf(cert);
    if (!der) return std::unexpected(der.error());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(der->data(), der->size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
        return kv::Fail("failed to hash the certificate");
    }
    // `len` is 32 for SHA-256, which gives 64 digits.
    return toHex(digest.data(), len);
}

kv::Result<std::string> CertificateToString(const X509* cert, Printer printer) {
    if (cert == nullptr) return kv::Fail("no certificate");
    auto serial = serialTexts(cert);
    if (!serial) {
        if (printer == Printer::kService) return std::unexpected(serial.error());
        // kvcli goes on with zeros for both forms of the number, which print as "0 (0x0)".
        serial = std::pair<std::string, std::string>{"0", "0"};
    }
    auto notBefore = timeText(X509_get0_notBefore(cert), printer);
    if (!notBefore) return std::unexpected(notBefore.error());
    auto notAfter = timeText(X509_get0_notAfter(cert), printer);
    if (!notAfter) return std::unexpected(notAfter.error());

    // X.509 stores the version counting from zero, so a stored 2 is version 3.
    long version = X509_get_version(cert) + 1;
    std::string sigAlg = SignatureAlgorithm(cert, printer);
    std::string out;
    out += "Certificate:\n";
    out += "    Data:\n";
    out += fmt::format("        Version: {} (0x{:x})\n", version, version);
    out += fmt::format("        Serial Number: {} (0x{})\n", serial->first, serial->second);
    out += fmt::format("    Signature Algorithm: {}\n", sigAlg);
    out += fmt::format("        Issuer: {}\n", detail::NameToString(X509_get_issuer_name(cert), printer));
    out += "        Validity:\n";
    out += fmt::format("            Not Before: {}\n", *notBefore);
    out += fmt::format("            Not After : {}\n", *notAfter);
    out += fmt::format("        Subject: {}\n", detail::NameToString(X509_get_subject_name(cert), printer));
    out += "        Subject Public Key Info:\n";
    out += fmt::format("            Public Key Algorithm: {}\n", PublicKeyAlgorithm(cert, printer));
    out += "            Public Key:\n";
    // Prints the whole encoded key structure, which begins with the algorithm's identifier, and
    // not the bare key bits. If encoding fails, the heading stays with no lines under it.
    if (const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert); key != nullptr) {
        unsigned char* der = nullptr;
        int len = i2d_X509_PUBKEY(key, &der);
        if (len > 0) {
            OsslBytes owner(der);
            out += detail::HexLines(der, static_cast<std::size_t>(len), 16, "            \t");
        }
    }
    out += fmt::format("    Signature Algorithm: {}\n", sigAlg);
    out += "    Signature:\n";
    const ASN1_BIT_STRING* signature = nullptr;
    // The signature pointer refers to memory inside the certificate, so it must not be freed here.
    X509_get0_signature(&signature, nullptr, cert);
    if (signature != nullptr) {
        out += detail::HexLines(ASN1_STRING_get0_data(signature),
                                static_cast<std::size_t>(ASN1_STRING_length(signature)), 20, "    \t");
    }
    if (printer == Printer::kCli) out += fingerprints(cert);
    return out;
}

// The first step that fails ends the call with its error, so a caller never gets a partly filled
// record. A missing common name is no failure and leaves the field empty.
kv::Result<Description> Describe(const X509* cert) {
    if (cert == nullptr) return kv::Fail("no certificate");
    Description d;
    auto thumbprint = Thumbprint(cert);
    if (!thumbprint) return std::unexpected(thumbprint.error());
    d.thumbprint = std::move(*thumbprint);
    d.issueTo = commonName(X509_get_subject_name(cert));
    d.issueBy = commonName(X509_get_issuer_name(cert));
    auto notBefore = utcTime(X509_get0_notBefore(cert));
    if (!notBefore) return std::unexpected(notBefore.error());
    auto notAfter = utcTime(X509_get0_notAfter(cert));
    if (!notAfter) return std::unexpected(notAfter.error());
    d.validFrom = shortDate(notBefore->seconds);
    d.validTo = shortDate(notAfter->seconds);
    // The embedded dump uses the service's layout whichever program asks, and with it the
    // service's stricter handling of unreadable values.
    auto text = CertificateToString(cert, Printer::kService);
    if (!text) return std::unexpected(text.error());
    d.certInfo = base64(*text);

    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return kv::Fail("failed to encode the certificate as PEM");
    char* pem = nullptr;
    // `pem` points into the BIO's own memory and the text has no terminating zero, so it is copied
    // by length while `bio` is still alive.
    long len = BIO_get_mem_data(bio.get(), &pem);
    d.rawCert.assign(pem, static_cast<std::size_t>(len));
    return d;
}

// ordered_json keeps members in the order of insertion, so the order of these assignments is the
// order of the output; the plain json type would sort them by name.
nlohmann::ordered_json ToJson(const Description& d) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["thumbprint"] = d.thumbprint;
    j["issueTo"] = d.issueTo;
    j["issueBy"] = d.issueBy;
    j["validFrom"] = d.validFrom;
    j["validTo"] = d.validTo;
    j["certInfo"] = d.certInfo;
    j["rawCert"] = d.rawCert;
    return j;
}

}  // namespace certtext
