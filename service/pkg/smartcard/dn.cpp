/*
 * Fills a DN along two paths and prints it as one line of text. A certificate's name comes already
 * parsed from OpenSSL, while an encoded name goes through a small DER reader that takes each
 * element off the front of a view. Both paths reduce an attribute to the last byte of its
 * identifier and let one lookup choose the field, so they agree on which attributes count. They
 * differ on repeated attributes: the certificate path joins them, the encoded path keeps the last.
 */
#include "service/pkg/smartcard/dn.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/kv/base64.h"
#include "common/kv/utf8.h"

namespace smartcard {
namespace {

// The fields by the last byte of their object identifier 2.5.4.x.
std::string* fieldOf(DN& dn, int attribute) {
    switch (attribute) {
        case 3: return &dn.CommonName;
        case 6: return &dn.Country;
        case 10: return &dn.Organization;
        case 11: return &dn.OrganizationalUnit;
        case 7: return &dn.Locality;
        case 8: return &dn.Province;
        case 9: return &dn.StreetAddress;
        case 17: return &dn.PostalCode;
        default: return nullptr;
    }
}

// Gives the same numbers that fieldOf takes. The 0 for an attribute outside the eight matches no
// case there, so the caller gets a null field and skips the entry.
int nidAttribute(int nid) {
    switch (nid) {
        case NID_commonName: return 3;
        case NID_countryName: return 6;
        case NID_organizationName: return 10;
        case NID_organizationalUnitName: return 11;
        case NID_localityName: return 7;
        case NID_stateOrProvinceName: return 8;
        case NID_streetAddress: return 9;
        case NID_postalCode: return 17;
        default: return 0;
    }
}

// One DER element: its tag and its contents.
struct Element {
    unsigned char tag = 0;
    std::string_view contents;
};

// Reads one element from the front of `in` (definite lengths only), advancing `in`.
std::optional<Element> readElement(std::string_view& in) {
    if (in.size() < 2) return std::nullopt;
    Element e;
    e.tag = static_cast<unsigned char>(in[0]);
    if ((e.tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags do not occur in names
    std::size_t len = static_cast<unsigned char>(in[1]);
    std::size_t at = 2;
    // Long form: the low seven bits count the length bytes that follow, high byte first. 82 01 00
    // gives n = 2, len = 256 and contents from offset 4. A count of 0 is the indefinite form, and
    // more than four bytes is refused.
    if (len & 0x80) {
        std::size_t n = len & 0x7F;
        if (n == 0 || n > 4 || in.size() < at + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[at + i]);
        at += n;
    }
    // The checks above keep `at` within in.size(), so this subtraction cannot wrap; adding len to
    // `at` instead would need its own overflow check.
    if (in.size() - at < len) return std::nullopt;
    e.contents = in.substr(at, len);
    in.remove_prefix(at + len);
    return e;
}

// The text of a character-string value; nullopt for any other type.
std::optional<std::string> stringValue(const Element& v) {
    switch (v.tag) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_T61STRING:
        case V_ASN1_NUMERICSTRING:
            return std::string(v.contents);
        case V_ASN1_BMPSTRING: {
            // Two bytes make one character, high byte first: 00 41 becomes U+0041, "A". An odd
            // count would leave the loop reading one byte past the end.
            if (v.contents.size() % 2) return std::nullopt;
            std::string out;
            for (std::size_t i = 0; i < v.contents.size(); i += 2) {
                std::uint32_t u = (static_cast<unsigned char>(v.contents[i]) << 8) |
                                  static_cast<unsigned char>(v.contents[i + 1]);
                kv::AppendUtf8(out, u);
            }
            return out;
        }
        default:
            return std::nullopt;
    }
}

// Lets only character strings through, then has OpenSSL convert them to UTF-8, so the text does
// not depend on how the issuer encoded it. The buffer is OpenSSL's allocation and is freed once
// copied.
std::optional<std::string> entryText(const X509_NAME_ENTRY* entry) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_T61STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING:
            break;
        default:
            return std::nullopt;
    }
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return std::nullopt;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

std::string DN::String() const {
    const std::array<std::pair<const char*, const std::string*>, 8> parts = {{
        {"CN=", &CommonName},
        {"O=", &Organization},
        {"OU=", &OrganizationalUnit},
        {"L=", &Locality},
        {"ST=", &Province},
        {"C=", &Country},
        {"STREET=", &StreetAddress},
        {"PostalCode=", &PostalCode},
    }};
    std::string out;
    for (const auto& [prefix, value] : parts) {
        if (value->empty()) continue;
        // Tests the output and not the position, so a name without CN starts with its first filled
        // field and no comma.
        if (!out.empty()) out += ',';
        out += prefix;
        out += *value;
    }
    return out;
}

DN ExtractDNFromX509(const X509* cert, std::string_view which) {
    DN dn;
    // The match is exact, so "issuer" in lower case reads the subject. The name still belongs to
    // the certificate and must not be freed here.
    const X509_NAME* name = which == "Issuer" ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    if (!name) return dn;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        int attribute = nidAttribute(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        std::string* field = fieldOf(dn, attribute);
        if (!field) continue;
        auto text = entryText(entry);
        if (!text) continue;
        // 3 is the common name's number from nidAttribute. For the other fields, OU "first" then
        // OU "second" gives "first second", in the order of the entries.
        if (attribute == 3) {
            *field = std::move(*text);  // the last common name
        } else {
            if (!field->empty()) *field += ' ';
            *field += *text;
        }
    }
    return dn;
}

kv::Result<DN> ParseBase64DN(std::string_view bytes) {
    std::string decoded;
    // Base64 is tried first; the input counts as raw DER only when that decoding fails.
    if (auto b = kv::Base64Decode(bytes)) decoded = std::move(*b);
    else decoded.assign(bytes);
    std::string_view in = decoded;
    auto name = readElement(in);
    if (!name || name->tag != 0x30) return kv::Fail("asn1: structure error: the name is no SEQUENCE");
    DN dn;
    std::string_view rest = name->contents;
    // Each pass unwraps SET, then SEQUENCE, then identifier and value. A break keeps the fields
    // filled so far. The value is read before the identifier is looked at, so a value that is no
    // string ends the name even under an attribute that has no field here.
    while (!rest.empty()) {
        auto set = readElement(rest);
        if (!set || set->tag != 0x31) break;
        std::string_view inSet = set->contents;
        auto pair = readElement(inSet);
        if (!pair || pair->tag != 0x30) break;
        std::string_view inPair = pair->contents;
        auto oid = readElement(inPair);
        auto value = readElement(inPair);
        if (!oid || oid->tag != V_ASN1_OBJECT || !value) break;
        auto text = stringValue(*value);
        if (!text) break;
        // 2.5.4.x is encoded as 55 04 x.
        if (oid->contents.size() == 3 && oid->contents[0] == 0x55 && oid->contents[1] == 0x04) {
            // Any other identifier is passed over and the loop goes on, unlike an entry that does
            // not read.
            if (std::string* field = fieldOf(dn, static_cast<unsigned char>(oid->contents[2])))
                *field = std::move(*text);
        }
    }
    return dn;
}

}  // namespace smartcard
