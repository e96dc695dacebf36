// Distinguished names reduced to eight text fields, with one text form, so that the authorities an
// appliance accepts can be compared with the issuers of the user's certificates: two names are the
// same when their texts are equal.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace smartcard {

struct DN {
    std::string CommonName;
    std::string Country;
    std::string Organization;
    std::string OrganizationalUnit;
    std::string Locality;
    std::string Province;
    std::string StreetAddress;
    std::string PostalCode;

    // The non-empty fields as "CN=..,O=..,OU=..,L=..,ST=..,C=..,STREET=..,PostalCode=..", no escaping.
    std::string String() const;
};

// The issuer's name for "Issuer", the subject's for any other text. CommonName is the last CN value;
// each other field joins every value of its attribute with one blank. Only character strings count.
DN ExtractDNFromX509(const X509* cert, std::string_view which);

// A name from its DER encoding, given raw or as standard Base64 text. Only the first attribute of each
// relative name is read, and a later attribute of a field replaces an earlier one; the first entry that
// does not read ends the name without error. A name that is no DER element fails with an empty DN.
kv::Result<DN> ParseBase64DN(std::string_view bytes);

}  // namespace smartcard
