// UTF-8: encoding one code point, checking a text, and cutting a text at a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Appends `cp` (at most U+10FFFF) to `out` in UTF-8; the caller has checked that it is a code point.
void AppendUtf8(std::string& out, std::uint32_t cp);

// True when `s` is well-formed UTF-8: no stray or missing continuation bytes, no overlong forms,
// no surrogates (U+D800 to U+DFFF) and nothing above U+10FFFF.
bool ValidUtf8(std::string_view s);

// The longest prefix of `s` of at most `max` bytes that does not end inside a character (for a
// valid text: a valid text again).
std::string_view Utf8Prefix(std::string_view s, std::size_t max);

}  // namespace kv
