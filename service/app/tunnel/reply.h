// The tunnel reply and the small JSON readings the controller's files share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/app/tunnel/tunnel.h"

namespace tunnel::detail {

// `text` as a JSON object; an empty object when it is none.
nlohmann::ordered_json parseObject(std::string_view text);
// The text member `name` of `j`; empty when absent or not a text.
std::string text(const nlohmann::ordered_json& j, const char* name);
// The boolean member `name` of `j` is true.
bool flag(const nlohmann::ordered_json& j, const char* name);
std::string lower(std::string s);
// The reply as JSON text that fits a frame (kvapp::FitReply); "{}" when it cannot be encoded.
std::string encode(const nlohmann::ordered_json& reply);
// `tunResponse`: "status", "state" when given, "content" when not empty.
nlohmann::ordered_json reply(Status status, std::optional<State> state,
                             nlohmann::ordered_json content = nlohmann::ordered_json());

}  // namespace tunnel::detail
