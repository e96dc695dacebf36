// What the profile files share of the store's JSON: the member that holds the list, the list's JSON
// and the compact text that replies and log lines are written in.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/app/profile/profile.h"

namespace profile {

using Json = nlohmann::ordered_json;

// The member of the file and of a reply that holds the profiles.
inline constexpr const char* kProfilesMember = "profiles";
// The member of the file beside it that holds the id the next Add gives, when that is not one more
// than the greatest stored id.
inline constexpr const char* kNextIdMember = "nextId";
// The member of a listed profile that names its owner's uid: written only for a profile that is
// not `shownTo`'s (the file is written as shown to root, so root's own profiles carry none, as
// before profiles had owners).
inline constexpr const char* kOwnerMember = "owner";

// The text on one line, with invalid UTF-8 replaced.
std::string DumpCompact(const Json& j);
Json ListedJson(const Profile& p, uid_t shownTo);
Json ListJson(const std::vector<Profile>& list, uid_t shownTo);
// A profile of the file: its members and its owner (absent: root's).
kv::Result<Profile> StoredFromJson(const Json& j);

}  // namespace profile
