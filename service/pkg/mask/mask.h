// Masking of JSON texts before they reach the log: the values of sensitive members become eight
// asterisks, and the result is written compactly with the members of every object sorted by name.
//
// The masked text is for the log only; replies, files and requests are never masked.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"

namespace mask {

// What every masked text becomes, whatever its length.
inline constexpr std::string_view kMaskText = "********";

// What a text nested past the parse bound of outside JSON (jsontext::kMaxParseDepth) becomes: it is
// neither decoded nor walked.
inline constexpr std::string_view kTooDeepText = "<JSON nested too deep>";

// Decodes `json`, masks it and encodes it again. On failure: the decoder's error, which names a byte
// position only (callers log an empty text).
kv::Result<std::string> MaskJson(std::string_view json);

// Masks a JSON value built in code.
kv::Result<std::string> Mask(const nlohmann::json& value);
kv::Result<std::string> Mask(const nlohmann::ordered_json& value);

// Masks any value that converts to JSON (a record with to_json, a list, a map).
template <class T>
kv::Result<std::string> Mask(const T& value) {
    nlohmann::json j;
    try {
        j = value;
    } catch (const std::exception& e) {
        return kv::Fail(e.what());
    }
    return Mask(j);
}

}  // namespace mask
