/*
 * Encodes code points as UTF-8, checks whole texts and cuts them at character boundaries, working
 * on bytes alone and keeping no state between calls.
 */
#include "common/kv/utf8.h"

namespace kv {

// The lead byte's high bits give the length, and each further byte carries six bits under the mark
// 10. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace kv

namespace kv {

bool ValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        std::uint32_t least = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            n = 1, cp = b & 0x1F, least = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2, cp = b & 0x0F, least = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3, cp = b & 0x07, least = 0x10000;
        } else {
            return false;  // a continuation byte, an overlong lead (C0, C1) or a lead above U+10FFFF
        }
        // The remaining size counts the lead byte too, so it must exceed n; this keeps s[i + k]
        // below in range.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The lead byte alone does not settle these cases: E0 80 AF decodes to 0x2F, below its
        // least of 0x800, and ED A0 80 to the surrogate 0xD800.
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string_view Utf8Prefix(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    // Here max < s.size(), so s[end] exists. It is the first byte left out: if that starts a
    // character, the cut stands.
    std::size_t end = max;
    // Back off over continuation bytes to the start of the character that the cut would split.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace kv
