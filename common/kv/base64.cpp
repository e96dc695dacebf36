/*
 * Converts between bytes and base64 text in two codings that share one encoder and one decoder.
 * The four public functions only pick a Coding, which supplies the last two alphabet characters
 * and the padding rule. Both directions work in groups: three bytes make a 24-bit number that is
 * split into four 6-bit indexes, and back. The decoder reports the input offset where it gave up
 * and returns no partial output.
 */
#include "common/kv/base64.h"

#include <fmt/format.h>

namespace kv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two codings differ only in the last two characters of the alphabet and in the padding.
struct Coding {
    const char* alphabet;
    bool padded;
};
constexpr Coding kStandard{kAlphabet, true};
constexpr Coding kUrl{kUrlAlphabet, false};

// The index 0 to 63 of a character, or -1. An "=" also gives -1, which is how the unpadded coding
// refuses it.
int base64Value(const Coding& coding, unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == static_cast<unsigned char>(coding.alphabet[62])) return 62;
    if (c == static_cast<unsigned char>(coding.alphabet[63])) return 63;
    return -1;
}

kv::Error base64Error(std::size_t offset) {
    return kv::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

std::string encode(const Coding& coding, std::string_view data) {
    const char* alphabet = coding.alphabet;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                     (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits. "f" is 0x660000, whose top two indexes are 25 and
        // 32, "Zg"; the padded coding adds "==".
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) {
            out += alphabet[(v >> 6) & 63];
        } else if (coding.padded) {
            out += '=';
        }
        if (coding.padded) out += '=';
    }
    return out;
}

kv::Result<std::string> decode(const Coding& coding, std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int quad[4];
    std::size_t offsets[4];
    int have = 0;     // characters of the current group
    int padding = 0;  // "=" seen in the current group
    bool ended = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') continue;
        if (ended) return std::unexpected(base64Error(i));  // data after the padded last group
        // Skipped line breaks can set the characters of a group apart, so each one's input offset
        // is kept for errors found once the group is full.
        offsets[have] = i;
        if (c == '=' && coding.padded) {
            // Even one byte needs two data characters, so padding cannot start before the third
            // place.
            if (have < 2) return std::unexpected(base64Error(i));
            ++padding;
            quad[have++] = 0;
        } else {
            int v = base64Value(coding, c);
            if (v < 0 || padding > 0) return std::unexpected(base64Error(i));
            quad[have++] = v;
        }
        if (have < 4) continue;
        unsigned v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
        out += static_cast<char>((v >> 16) & 0xff);
        if (padding == 2) {
            // Two data characters carry 12 bits for one byte, and the 4 left over must be zero.
            // "Zh==" gives 0x661000, whose low 16 bits are 0x1000, so it is refused at the "h".
            if ((v & 0xffff) != 0) return std::unexpected(base64Error(offsets[1]));
        } else if (padding == 1) {
            if ((v & 0xff) != 0) return std::unexpected(base64Error(offsets[2]));
            out += static_cast<char>((v >> 8) & 0xff);
        } else {
            out += static_cast<char>((v >> 8) & 0xff);
            out += static_cast<char>(v & 0xff);
        }
        ended = padding > 0;
        have = 0;
    }
    if (have == 0) return out;
    // Only the unpadded coding may end inside a group: two or three characters give one or two bytes.
    if (coding.padded || have == 1) return std::unexpected(base64Error(text.size()));
    // quad[3], and quad[2] when only two characters came, may still hold values of an earlier
    // group or none at all, so they are left out.
    unsigned v = (quad[0] << 18) | (quad[1] << 12) | (have == 3 ? quad[2] << 6 : 0);
    if (have == 2 && (v & 0xffff) != 0) return std::unexpected(base64Error(offsets[1]));
    if (have == 3 && (v & 0xff) != 0) return std::unexpected(base64Error(offsets[2]));
    out += static_cast<char>((v >> 16) & 0xff);
    if (have == 3) out += static_cast<char>((v >> 8) & 0xff);
    return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
    return encode(kStandard, data);
}
kv::Result<std::string> Base64Decode(std::string_view text) {
    return decode(kStandard, text);
}
std::string Base64UrlEncode(std::string_view data) {
    return encode(kUrl, data);
}
kv::Result<std::string> Base64UrlDecode(std::string_view text) {
    return decode(kUrl, text);
}

}  // namespace kv
