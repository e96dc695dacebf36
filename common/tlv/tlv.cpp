/*
 * Builds and checks frames made of one code byte, a two-byte big-endian length and a JSON payload
 * that carries an HMAC-SHA256 of its own text. Encode signs and frames a text, ReadTlvData
 * collects one frame from a byte source without judging its payload, and Decode verifies it and
 * returns the text with the signature member taken out. Both ends need the same key, or Decode
 * refuses the frame. FrameKey serves the key that the process loaded on first use.
 */
#include "common/tlv/tlv.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>

#include "common/jsontext/jsontext.h"
#include "common/kv/files.h"

namespace tlv {
namespace {

bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Fills `buf` completely. `inFrame` tells whether bytes of this frame were read already.
kv::Result<void> readFull(const Reader& read, char* buf, std::size_t size, bool inFrame) {
    // A read may deliver less than asked, so the loop goes on from got. A size of 0, as for an
    // empty payload, succeeds without calling the reader.
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = read(buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because the calls that build the error could change errno.
            int err = errno;
            return kv::Fail(kv::ErrnoText(err), err);
        }
        if (n == 0) return kv::Fail(std::string(inFrame || got > 0 ? kErrUnexpectedEOF : kErrEOF));
        if (static_cast<std::size_t>(n) > size - got) return kv::Fail("the reader returned more than asked");
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

kv::Result<std::string> ReadFrameKey(const std::string& path) {
    auto content = kv::ReadRegularFile(path, kv::kMaxSmallStoreBytes);
    if (!content) return std::unexpected(content.error());
    // Only trailing white space is dropped, such as the newline an editor adds; a leading blank
    // makes the key malformed. Content of nothing but white space gives npos and so an empty view.
    std::size_t end = content->find_last_not_of(" \t\r\n");
    std::string_view trimmed = std::string_view(*content).substr(0, end == std::string::npos ? 0 : end + 1);
    bool wellFormed = trimmed.size() == kFrameKeySize;
    for (char c : trimmed) wellFormed = wellFormed && isKeyChar(c);
    kv::Result<std::string> key =
        wellFormed ? kv::Result<std::string>(std::string(trimmed)) : kv::Fail(std::string(kErrMalformedKey));
    // The key was copied out above, since trimmed points into this buffer, which is now wiped so
    // that the file's content does not linger in freed memory.
    OPENSSL_cleanse(content->data(), content->size());
    return key;
}

std::string LoadFrameKey(const std::string& path) {
    auto key = ReadFrameKey(path);
    return key ? std::move(*key) : std::string(kDefaultFrameKey);
}

namespace {

struct ProcessKey {
    std::string key;
    std::optional<kv::Error> fault;
};

const ProcessKey& processKey() {
    // Initialised once, even when several threads arrive together. A key file changed later has no
    // effect until the process restarts, and the references handed out stay valid.
    static const ProcessKey loaded = [] {
        ProcessKey p;
        auto key = ReadFrameKey(kFrameKeyFile);
        if (key) {
            p.key = std::move(*key);
        } else {
            p.key = kDefaultFrameKey;
            // A missing file is an ordinary case and leaves no fault; every other failure, a
            // malformed key included, is kept for FrameKeyFault while the default key is in use.
            if (key.error().code != ENOENT) p.fault = key.error();
        }
        return p;
    }();
    return loaded;
}

}  // namespace

const std::string& FrameKey() {
    return processKey().key;
}

const std::optional<kv::Error>& FrameKeyFault() {
    return processKey().fault;
}

// Gives lower-case hex, two digits a byte with the high half first (0xA7 becomes "a7"), so 64
// characters for SHA-256.
std::string computeHMAC(std::string_view msg, std::string_view key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &macLen);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(macLen * 2);
    for (unsigned int i = 0; i < macLen; ++i) {
        hex += kHex[mac[i] >> 4];
        hex += kHex[mac[i] & 0xF];
    }
    return hex;
}

bool verifyHMAC(std::string_view msg, std::string_view key, std::string_view hex) {
    std::string expected = computeHMAC(msg, key);
    // CRYPTO_memcmp reads the same count from both sides, so the lengths must agree first. Its
    // running time does not depend on where the texts differ.
    if (hex.size() != expected.size()) return false;
    return CRYPTO_memcmp(expected.data(), hex.data(), expected.size()) == 0;
}

kv::Result<std::string> Encode(std::uint8_t code, std::string_view text, std::string_view key) {
    if (!jsontext::Valid(text)) return kv::Fail(std::string(kErrEncodeInvalidJson));
    // A text that already holds the member gets the new value in its place; the receiver, which
    // hashes the text without it, then refuses the frame.
    auto signed_ = jsontext::Set(text, kSignatureMember, jsontext::Quote(computeHMAC(text, key)));
    if (!signed_) return kv::Fail(std::string(kErrEncodeNotObject));
    const std::string& payload = *signed_;
    // Measured after signing, since the signature member counts towards the length that the
    // header's two bytes must hold.
    if (payload.size() > kMaxPayload) return kv::Fail(std::string(kErrPayloadTooLong));
    std::string frame;
    frame.reserve(kHeaderSize + payload.size());
    frame += static_cast<char>(code);
    // High byte first: a payload of 300 bytes is written as 01 2C.
    frame += static_cast<char>((payload.size() >> 8) & 0xFF);
    frame += static_cast<char>(payload.size() & 0xFF);
    frame += payload;
    return frame;
}

kv::Result<std::string> ReadTlvData(const Reader& read) {
    char header[kHeaderSize];
    // The code byte is read on its own so that a stream ending between frames gives kErrEOF, while
    // an end at any later point gives kErrUnexpectedEOF.
    if (auto r = readFull(read, header, 1, false); !r) return std::unexpected(r.error());
    if (auto r = readFull(read, header + 1, 2, true); !r) return std::unexpected(r.error());
    std::size_t length = (static_cast<unsigned char>(header[1]) << 8) | static_cast<unsigned char>(header[2]);
    std::string frame(kHeaderSize + length, '\0');
    frame.replace(0, kHeaderSize, header, kHeaderSize);
    if (auto r = readFull(read, frame.data() + kHeaderSize, length, true); !r)
        return std::unexpected(r.error());
    return frame;
}

kv::Result<std::string> ReadTlvData(int fd) {
    return ReadTlvData([fd](void* buf, std::size_t size) { return ::read(fd, buf, size); });
}

Decoded Decode(std::string_view frame, std::string_view key) {
    Decoded out;
    // Set before any check, so a caller sees the code of a refused frame too; an empty frame gives
    // 0.
    out.code = frame.empty() ? 0 : static_cast<std::uint8_t>(frame[0]);
    if (frame.size() < kHeaderSize) {
        out.text = kv::Fail(std::string(kErrShortHeader));
        return out;
    }
    std::size_t length = (static_cast<unsigned char>(frame[1]) << 8) | static_cast<unsigned char>(frame[2]);
    // The subtraction cannot wrap after the header check above. Bytes beyond the stated length are
    // ignored.
    if (frame.size() - kHeaderSize < length) {
        out.text = kv::Fail(std::string(kErrShortPayload));
        return out;
    }
    std::string_view payload = frame.substr(kHeaderSize, length);
    if (!jsontext::Valid(payload)) {
        out.text = kv::Fail(std::string(kErrDecodeInvalidJson));
        return out;
    }
    if (!jsontext::Find(payload, kSignatureMember)) {
        out.text = kv::Fail(std::string(kErrNoHmac));
        return out;
    }
    // The HMAC is computed over exactly what Remove leaves, so Remove must give back the bytes
    // that Encode signed, or a genuine frame fails.
    auto unsigned_ = jsontext::Remove(payload, kSignatureMember);
    // A value that is not a string counts as the empty text, which never matches.
    std::string signature = jsontext::StringValue(payload, kSignatureMember).value_or("");
    if (!unsigned_ || !verifyHMAC(*unsigned_, key, signature)) {
        out.text = kv::Fail(std::string(kErrBadHmac));
        return out;
    }
    out.text = std::move(*unsigned_);
    return out;
}

}  // namespace tlv
