/*
 * Splits a text into units, each a whole character or one stray byte, and rules for each whether
 * it is copied or escaped. PrintableAt makes that ruling; Printable, PrintableLength and CutShown
 * walk a text with it, stepping by the unit's length, so the text shown, its measured length and
 * the place of a cut agree.
 */
#include "common/kv/printable.h"

#include <cstdio>

namespace kv {
namespace {

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence of two bytes or more that starts at `i`, 0 when none
// does.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the last
    // branch, as lone continuation bytes do.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the text counts as
    // malformed.
    if (i + n > s.size()) return 0;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (!continuation(static_cast<unsigned char>(s[i + k]))) return 0;
    return n;
}

// The escape of one byte: "\n", "\r" or "\xHH"; `buf` holds its text.
std::string_view escapeOf(unsigned char c, char (&buf)[5]) {
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    // Four characters and the terminator fill `buf`, and the view returned points into it.
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return std::string_view(buf, 4);
}

// Must agree with escapeOf, as PrintableLength adds these up without building the text.
std::size_t escapeLength(unsigned char c) {
    return c == '\n' || c == '\r' ? 2 : 4;
}

}  // namespace

PrintableUnit PrintableAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return {1, (c < 0x20 && c != '\t') || c == 0x7F};
    const std::size_t n = sequenceLength(text, i);
    // Only one byte is given up, so the walk resumes at the next: E2 82 41 gives two escaped
    // bytes, then a plain "A".
    if (n == 0) return {1, true};
    // U+0080 to U+009F are the C1 controls.
    const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    return {n, c1};
}

std::string Escapes(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        char buf[5];
        out.append(escapeOf(static_cast<unsigned char>(c), buf));
    }
    return out;
}

std::string Printable(std::string_view text, bool keepLineFeeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const PrintableUnit u = PrintableAt(text, i);
        if (!u.escaped || (keepLineFeeds && text[i] == '\n')) {
            out.append(text.substr(i, u.length));
        } else {
            out.append(Escapes(text.substr(i, u.length)));
        }
        i += u.length;
    }
    return out;
}

std::size_t PrintableLength(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const PrintableUnit u = PrintableAt(text, i);
        if (!u.escaped) {
            n += u.length;
        } else {
            // A C1 control has two bytes and so shows as eight: C2 85 becomes "\xc2\x85".
            for (std::size_t k = 0; k < u.length; ++k)
                n += escapeLength(static_cast<unsigned char>(text[i + k]));
        }
        i += u.length;
    }
    return n;
}

std::string CutShown(std::string_view text, std::size_t maxBytes) {
    // A byte shows as four at most, so a text within a quarter of the bound (512 for 2048) needs
    // no measuring. The text returned is not yet escaped.
    if (text.size() <= maxBytes / 4 || PrintableLength(text) <= maxBytes) return std::string(text);
    // Whole characters, as many as show in the bound.
    std::size_t cut = 0;
    for (std::size_t shown = 0; cut < text.size();) {
        const PrintableUnit u = PrintableAt(text, cut);
        const std::size_t width = u.escaped ? PrintableLength(text.substr(cut, u.length)) : u.length;
        // With a bound of 5, "ab", byte 0x01 and "c" stop after "ab", since 2 + 4 exceeds 5.
        if (shown + width > maxBytes) break;
        shown += width;
        cut += u.length;
    }
    std::string out(text.substr(0, cut));
    // The note comes on top of `maxBytes`.
    out += " [... " + std::to_string(text.size()) + " bytes in all]";
    return out;
}

}  // namespace kv
