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

// The text on one line, with invalid UTF-8 replaced.
std::string DumpCompact(const Json& j);
Json ListJson(const std::vector<Profile>& list);

}  // namespace profile
