// The connection profile record: the one form of a profile that the profile store keeps and lists
// and that the login and the authentication actions carry under "profile". It stands below both so
// that neither translates the other's copy of it.
//
//     connprofile::Profile p;
//     p.name = "office";
//     auto json = connprofile::ToJson(p);              // {"name":"office","server":"",...}
//     auto back = connprofile::ProfileFromJson(json);  // the same profile
#pragma once

#include <sys/types.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"
#include "common/kv/owner.h"

namespace connprofile {

// One connection profile. JSON members in this order; "managed" is written only when true, "name",
// "server", "domain" and "clientCert" always, every other member only when non-empty.
struct Profile {
    std::string id;
    bool managed = false;
    std::string isDefault;  // "default": "true", "false" or empty
    std::string name;
    std::string server;
    std::string host;
    std::string port;
    std::string username;
    std::string password;  // carried in requests only
    std::string protocol;
    std::string domain;
    std::string domainType;
    std::string clientCert;
    std::string trustCert;  // carried in requests only
    std::string connectNoticeMD5;
    // Who stored it (common/kv/owner.h): kept by the profile store in its file, never read from a
    // request nor written by ToJson.
    uid_t owner = kv::kRootUid;

    bool operator==(const Profile&) const = default;
};

// The text members of a profile, in their JSON order ("managed" goes after "id").
struct TextMember {
    const char* name;
    std::string Profile::*field;
    bool always;  // written even when empty
};
inline constexpr std::array<TextMember, 14> kTextMembers{{
    {"id", &Profile::id, false},
    {"default", &Profile::isDefault, false},
    {"name", &Profile::name, true},
    {"server", &Profile::server, true},
    {"host", &Profile::host, false},
    {"port", &Profile::port, false},
    {"username", &Profile::username, false},
    {"password", &Profile::password, false},
    {"protocol", &Profile::protocol, false},
    {"domain", &Profile::domain, true},
    {"domainType", &Profile::domainType, false},
    {"clientCert", &Profile::clientCert, true},
    {"trustCert", &Profile::trustCert, false},
    {"connectNoticeMD5", &Profile::connectNoticeMD5, false},
}};
inline constexpr const char* kManagedMember = "managed";

nlohmann::ordered_json ToJson(const Profile& profile);
// Absent and null members are empty (managed false); unknown members are ignored; a member of the
// wrong JSON type is refused.
kv::Result<Profile> ProfileFromJson(const nlohmann::ordered_json& json);
// The same for a profile a login request carries: only the text members are read ("managed", which
// a login does not use, is ignored like an unknown member).
kv::Result<Profile> LoginProfileFromJson(const nlohmann::ordered_json& json);

}  // namespace connprofile
