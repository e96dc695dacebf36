// Client certificates of the appliance client: which of the user's certificates the appliance would
// accept (the authorities it names when it asks for a client certificate), and the one certificate it
// is shown on the next connections.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"
#include "service/app/request/request.h"

namespace request {

// One certificate the appliance would accept.
struct CertInfo {
    std::string subject;  // common names
    std::string issuer;
    std::string thumbprint;
    std::int64_t id = 0;  // left out of the JSON when 0; never set here
};
nlohmann::ordered_json ToJson(const CertInfo& info);

// Every certificate of the user, stored ones first, then those on smart cards; a failure comes with
// what was read before it.
using UserCertificates = std::function<std::pair<std::vector<std::shared_ptr<X509>>, std::optional<kv::Error>>()>;

struct AllowedCertificates {
    std::vector<CertInfo> certificates;
    std::optional<kv::Error> error;
};

// POSTs to `path` (no body) with a hook that answers the appliance's certificate request: the user's
// certificates whose issuer names one of the authorities the appliance accepts (compared by the text
// form of the names), outside their validity left out. Without a certificate request the reply's status
// answers: 403 "user doesn't have permission to fetch CA list", any other an empty list. Afterwards the
// TLS settings are fresh defaults without any client certificate.
AllowedCertificates FetchAllowedCertificateList(Client& client, const std::string& path,
                                                const UserCertificates& certificates);

// Makes `certificate` with `key` (which may sign on a smart card) the only client certificate of the
// client's TLS settings (fresh ones from the settings file), until they are next rebuilt.
void SetClientCertificate(Client& client, std::shared_ptr<X509> certificate, std::shared_ptr<EVP_PKEY> key);

}  // namespace request
