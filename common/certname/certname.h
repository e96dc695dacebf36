// The names both programs print for a certificate's signature algorithm ("SHA256-RSA", "ECDSA-SHA384"...).
#pragma once

#include <openssl/x509.h>

#include <string>

namespace certname {

// The service's server-certificate description and kvcli's certificate text print the same names from
// one table, and differ on purpose only where each program has always differed (see certname.cpp).
enum class Printer { kService, kCli };

std::string SignatureAlgorithm(const X509* cert, Printer printer);

}  // namespace certname
