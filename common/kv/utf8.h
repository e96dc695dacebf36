// UTF-8 encoding of one code point.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// Appends `cp` (at most U+10FFFF) to `out` in UTF-8; the caller has checked that it is a code point.
void AppendUtf8(std::string& out, std::uint32_t cp);

}  // namespace kv
