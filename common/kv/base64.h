// Base64 with the standard alphabet, as the appliance, the stored secrets and the local clients use it,
// and its URL-safe form ("-" and "_" for "+" and "/", no padding).
#pragma once

#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace kv {

// Standard alphabet with "=" padding, no line breaks.
std::string Base64Encode(std::string_view data);
// Strict: CR and LF are skipped; any other character outside the alphabet, misplaced or missing
// padding, a length that is not a multiple of four, or non-zero unused bits are refused, so every
// byte string has exactly one accepted text.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet, no "=" padding, no line breaks.
std::string Base64UrlEncode(std::string_view data);
// As strict as Base64Decode (CR and LF skipped), on the URL-safe alphabet: "=", "+" and "/" are refused, and
// a last group of two or three characters must leave its unused bits zero; a single trailing character is
// refused.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace kv
