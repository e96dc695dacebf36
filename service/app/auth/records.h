// JSON forms of the records of the authentication actions (internal).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"
#include "service/app/auth/auth.h"
#include "service/app/auth/context.h"

namespace auth {

// Parses JSON text; the error names only the position, never the text, so a secret in a reply that
// does not parse cannot reach a log line through the error.
kv::Result<nlohmann::ordered_json> parseJson(std::string_view text);

// The member `name` of an object; null when absent or when `obj` is no object.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& obj, std::string_view name);

// Fills `out` from a JSON object member by member; unknown members are ignored, a member of another
// JSON type is skipped and its error (the first one) returned.
std::optional<kv::Error> decodeData(const nlohmann::ordered_json& obj, Data& out);

kv::Result<TotpBindInfo> totpBindInfoFromJson(const nlohmann::ordered_json& j);
kv::Result<OtpMethods> otpMethodsFromJson(const nlohmann::ordered_json& j);
kv::Result<SessionStatus> sessionStatusFromJson(const nlohmann::ordered_json& j);
kv::Result<EPCSetting> epcSettingFromJson(const nlohmann::ordered_json& j);

}  // namespace auth
