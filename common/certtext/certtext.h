// The text of a certificate for both programs: the names of its algorithms, its readable dump, its
// thumbprint, and the description of a server certificate that a client shows the user before
// trusting it by its thumbprint (the same record for the profile probe, the login's domain query and
// the logon-id action).
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"

namespace certtext {

// The service's server-certificate description and kvcli's certificate text print from one table and
// one layout, and differ on purpose only where each program has always differed: the names kvcli
// never had, the order of a name's attributes, fractions of a second, and kvcli's fingerprints.
enum class Printer { kService, kCli };

// "SHA256-RSA", "ECDSA-SHA384"...: the name of the certificate's signature algorithm.
std::string SignatureAlgorithm(const X509* cert, Printer printer);

// "RSA", "DSA", "ECDSA", "Ed25519": the name of the certificate's public key algorithm; another key
// prints as its numeric object id for the service, as "0" for kvcli.
std::string PublicKeyAlgorithm(const X509* cert, Printer printer);

// The readable text dump of a certificate; every line ends in a line feed. The service's dump fails
// when the serial number or a validity time cannot be read; kvcli's never fails (such a value prints
// as "0" or empty) and ends with the SHA-256 and SHA-1 fingerprints.
kv::Result<std::string> CertificateToString(const X509* cert, Printer printer);

// Lowercase hex SHA-256 of the certificate's DER encoding.
kv::Result<std::string> Thumbprint(const X509* cert);

struct Description {
    std::string thumbprint;  // 64 lowercase hex digits of the SHA-256 of the DER
    std::string issueTo;     // subject's common name, empty when it has none
    std::string issueBy;     // issuer's common name
    std::string validFrom;   // MM/DD/YYYY in the local time zone
    std::string validTo;     // MM/DD/YYYY in the local time zone
    std::string certInfo;    // standard Base64 of the service's CertificateToString
    std::string rawCert;     // PEM "CERTIFICATE" block, 64-character lines
};

// Builds the description of `cert` (the local time zone is the process's, from TZ).
kv::Result<Description> Describe(const X509* cert);

// All seven members, in the order above (login replies carry all of them).
nlohmann::ordered_json ToJson(const Description& description);

namespace detail {

// The distinguished name as text: values of one attribute joined by "+", attributes joined by ",",
// known ones first in the printer's order (the service: CN, SERIALNUMBER, POSTALCODE, STREET, ST, L,
// OU, O, C; kvcli: SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST, C), other attributes last as
// "OID=#hex-of-DER" (the service in the name's order, kvcli in reverse); ",", "+", "\"", "\\", "<",
// ">", ";", a leading "#" or blank and a trailing blank are escaped with a backslash.
std::string NameToString(const X509_NAME* name, Printer printer);

// "2025-03-07 14:05:09 +0100 CET" for a UTC time in the local zone; `fraction` holds the digits
// after the point (trailing zeros are dropped, none gives no fraction).
std::string FormatTime(std::time_t utc, std::string_view fraction);

// Bytes as hex lines: `perLine` bytes a line, each line opened with `indent`, bytes joined by ":",
// a full line ending in ":" and a line feed, the last byte followed by a line feed only.
std::string HexLines(const unsigned char* data, std::size_t size, std::size_t perLine,
                     std::string_view indent);

}  // namespace detail

}  // namespace certtext
