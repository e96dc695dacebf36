// Test helpers: bytes written as hex text, and stream frames built by hand.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace ppp::testbytes {

// "FF 03 c0 21" -> bytes; blanks are ignored.
inline std::vector<std::uint8_t> H(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
        if (v < 0 || v > 15) std::abort();
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) std::abort();
    return out;
}

// The body with its 4-byte big-endian length in front.
inline std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& body) {
    std::size_t n = body.size();
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace ppp::testbytes
