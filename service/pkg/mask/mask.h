// Masking of JSON texts before they reach the log: the values of sensitive members become eight
// asterisks, and the result is written compactly with the members of every object sorted by name.
//
// The masked text is for the log only; replies, files and requests are never masked.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"
#include "common/kv/printable.h"

namespace mask {

// What every masked text becomes, whatever its length.
inline constexpr std::string_view kMaskText = "********";

// What a text nested past the parse bound of outside JSON (jsontext::kMaxParseDepth) becomes: it is
// neither decoded nor walked.
inline constexpr std::string_view kTooDeepText = "<JSON nested too deep>";

// Decodes `json`, masks it and encodes it again. On failure: the decoder's error, which names a byte
// position only (callers log an empty text).
kv::Result<std::string> MaskJson(std::string_view json);

// The most of a text that one log line shows of a request, a reply or a stored list, values included
// (kv::kMaxShownTextBytes).
inline constexpr std::size_t kMaxLogTextBytes = kv::kMaxShownTextBytes;

// `text` for a log line, the one cut of every text from a local client's request or from the appliance
// that a log line carries (kv::CutShown): when the log would show it (its escapes included,
// kv::Printable) in more than kMaxLogTextBytes bytes, its first characters that show in
// kMaxLogTextBytes, followed by " [... N bytes in all]" (N: the bytes of `text`); as it is otherwise.
// The logger cuts every value of a line the same way (logger.h), so a value given uncut is shown
// cut all the same; a caller uses ForLog for a text it builds into a value of its own, and to give
// each of two such texts of one line at most kMaxLogTextOfTwo.
std::string ForLog(std::string_view text, std::size_t maxBytes = kMaxLogTextBytes);
inline constexpr std::size_t kMaxLogTextOfTwo = kMaxLogTextBytes / 2;

// MaskJson, cut for a log line as ForLog cuts; the empty text when `json` cannot be masked.
std::string MaskForLog(std::string_view json);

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
