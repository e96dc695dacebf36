// The server probe: LoadProfileRequest with a profile that names a profile or a server. It resolves
// the server, asks the appliance for its login domains (the JSON API, else the login page) and
// answers with the profile, stored or new, and the domains; or with the description of an untrusted
// server certificate (786), or a proxy that wants credentials (562). Nothing is saved.
//
// Each probe runs on a client of its own (request::Client::Fresh), made for it from the settings as
// they stand and the prober's own trust decisions: the profile's trusted thumbprint, the proxy and
// the connections it uses are that client's. Its trust decision goes into the prober's reply and the
// prober's next logins and probes (the asker the dispatcher names); no running
// login or tunnel, and no other user's login, sees any of it.
//
// The dispatcher runs a probe outside its request lock (each user's probes one at a time): a probe
// touches no login, and takes only short locks, each for a moment and never across the network: the
// profile store's (the asker's list), the HTTPS client's state lock and its states' locks (making the
// fresh client, keeping its trust decision) and the certificate cache's.
//
// Wiring: call InstallProbe(store, client) once at start-up, after the client's Init; the profile
// store's Load then hands every probe request to Probe with a fresh client made from that one.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "common/constants/constants.h"
#include "common/kv/error.h"
#include "service/app/profile/profile.h"
#include "service/app/request/paths.h"

namespace request {
class Client;
}  // namespace request

namespace probe {

inline constexpr std::string_view kDomainsPath = request::kApiDomains;
inline constexpr std::string_view kLoginPagePath = request::kLoginPage;
// The type of every domain read from the login page.
inline constexpr const char* kLocalDomainType = "local";

// The domains of a login page: the options of its first <select name='domain'> (the shortest match
// up to "</select>"), each with the option's value as name and type "local". A page without that
// select gives an empty list.
std::vector<profile::Domain> ParseLoginPage(std::string_view html);

// A failed domain query. `certificateError` marks a refused server certificate; `certificate` is then
// the refused leaf (null when the client kept none).
struct DomainQueryError {
    kv::Error error;
    bool certificateError = false;
    std::shared_ptr<X509> certificate;
};

// The domains of the appliance at `server` (the profile's server text): the JSON API first, then
// the login page when the API answers 404 or its exchange fails other than by an untrusted
// certificate.
std::expected<std::vector<profile::Domain>, DomainQueryError> QueryDomains(request::Client& client,
                                                                           const std::string& server);

// The domain query for a profile, mapped to a reply content: reloads the proxy settings, trusts the
// profile's "trustCert" for its "server", queries and maps the outcome (0 with "domains", 562, 786
// with the certificate's description, 544, 560 or 549 with their messages).
struct DomainsReply {
    constants::Status status = constants::Status::API_OK;
    profile::Content content;
};
DomainsReply LoadDomains(request::Client& client, const profile::Profile& profile);

// The probe: request JSON text in, compact reply JSON text out (empty when the request cannot be
// decoded); the stored profiles are read from `store`, those of `asker` only (a name finds the
// asker's own profile). It is what InstallProbe hands to SetProbe.
std::string Probe(profile::ProfileStore& store, request::Client& client, std::string_view request,
                  uid_t asker);

// Installs Probe as the probe hook of `store`, each probe on a Fresh() client of `client` for the
// calling user; the client outlives the store's use of it.
void InstallProbe(profile::ProfileStore& store, request::Client& client);

namespace detail {
// The reply for a failed domain query, rules tried in this order: a failure that is exactly the
// proxy's refusal (562 with a message), a refused certificate (786 with its description; 544 when
// the certificate is missing), a text holding the proxy's refusal (562, no message) or the end of
// the proxy credentials (560), anything else (549).
DomainsReply MapQueryFailure(const DomainQueryError& failure);
}  // namespace detail

}  // namespace probe
