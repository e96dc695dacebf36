/*
 * Builds the reply as nested ordered JSON objects, which keep members in the order they were
 * added, and dumps it without whitespace; an encoding exception yields an empty object.
 */
#include "service/app/info/about.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace appinfo {

std::string Load() {
    try {
        nlohmann::ordered_json info;
        info["copyright"] = kCopyright;
        info["version"] = fmt::format("{}({})", kVersion, kNumber);
        info["string"] = kMode;
        info["buildDate"] = kDate;
        nlohmann::ordered_json reply;
        reply["status"] = 0;
        reply["content"]["info"] = std::move(info);
        return reply.dump();
    } catch (const std::exception&) {
        return "{}";
    }
}

}  // namespace appinfo
