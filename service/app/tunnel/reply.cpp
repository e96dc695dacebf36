/*
 * Reads JSON leniently, so that a malformed document, a missing member or one of another type
 * becomes an empty value instead of an error, and builds the numeric status replies.
 */
#include "service/app/tunnel/reply.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "common/jsontext/members.h"
#include "service/pkg/logger/logger.h"

namespace tunnel::detail {

using Json = nlohmann::ordered_json;

Json parseObject(std::string_view text) {
    auto j = jsontext::Parse(text);
    if (j && j->is_object()) return std::move(*j);
    return Json::object();
}

std::string text(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool flag(const Json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string lower(std::string s) {
    // The byte goes in as unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string encode(const Json& reply) {
    return kvapp::FitReply(reply);
}

Json reply(Status status, std::optional<State> state, Json content) {
    Json r = Json::object();
    r["status"] = static_cast<std::uint64_t>(status);
    if (state) r["state"] = static_cast<std::uint64_t>(*state);
    // The default null content, an array or a plain text is dropped here, just like an empty
    // object.
    if (content.is_object() && !content.empty()) r["content"] = std::move(content);
    return r;
}

}  // namespace tunnel::detail
