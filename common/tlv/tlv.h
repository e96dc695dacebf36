// The signed frame of the local protocol: one type byte, a 16-bit big-endian payload length and
// the payload, a JSON object carrying a member "signature" that holds the lowercase hex
// HMAC-SHA256 of the object without that member, under the frame key shared by the service and
// its clients. The codec keeps no state and knows nothing of message meanings.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace tlv {

// The frame key used when the key file is missing or malformed. Every program of the system
// must agree on it.
inline constexpr std::string_view kDefaultFrameKey = "b27wD7WFC9hTSnAEhaB7GPqqL0xM2Q8W";
inline constexpr std::size_t kFrameKeySize = 32;
inline constexpr const char* kFrameKeyFile = "/etc/Veltrane/Koravel/Config/ipc.key";

inline constexpr std::size_t kHeaderSize = 3;
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::string_view kSignatureMember = "signature";
// The longest reply text a handler of the service gives: what one frame carries once the signer has
// added the signature, less room for a "ctx" member that the dispatcher echoes into the reply.
inline constexpr std::size_t kMaxReplyBytes =
    kMaxPayload - (kSignatureMember.size() + 64 + std::string_view(R"(,"":"")").size()) - 512;

inline constexpr std::string_view kErrEncodeInvalidJson = "the data is not a valid json";
inline constexpr std::string_view kErrEncodeNotObject = "the data is not a json object";
inline constexpr std::string_view kErrPayloadTooLong = "the signed payload is longer than 65535 bytes";
inline constexpr std::string_view kErrDecodeInvalidJson = "the data received is not a valid json";
inline constexpr std::string_view kErrNoHmac = "HMAC doesn't exist";
inline constexpr std::string_view kErrBadHmac = "failed to verify HMAC";
inline constexpr std::string_view kErrShortHeader = "the frame is shorter than its 3-byte header";
inline constexpr std::string_view kErrShortPayload = "the frame is shorter than its length field says";
// The stream ended before a frame began, or inside one.
inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";

inline constexpr std::string_view kErrMalformedKey = "the key file does not hold 32 ASCII letters and digits";

// The key in `path` with trailing blanks and line feeds cut, when the path is a regular file of at
// most kv::kMaxSmallStoreBytes that holds exactly 32 ASCII letters and digits. Otherwise the reason,
// which never quotes the file: the open's failure (code ENOENT for a missing file; a FIFO or a
// device at the path is "not a regular file" and is not waited on), the read's (EFBIG beyond the
// bound), or kErrMalformedKey. What was read is wiped.
kv::Result<std::string> ReadFrameKey(const std::string& path = kFrameKeyFile);

// ReadFrameKey, or kDefaultFrameKey when it fails.
std::string LoadFrameKey(const std::string& path = kFrameKeyFile);

// The process-wide frame key, loaded once from kFrameKeyFile.
const std::string& FrameKey();
// Why FrameKey() is the built-in key although the key file is there (none when the file was read or
// is missing), for a program that logs it.
const std::optional<kv::Error>& FrameKeyFault();

// Signs `text` (a JSON object without a top-level "signature") and frames it with type `code`:
// the member is added just before the last closing brace, after a comma unless the object is
// empty; nothing else in the text changes.
kv::Result<std::string> Encode(std::uint8_t code, std::string_view text, std::string_view key = FrameKey());

// Reads into the buffer and returns the count, 0 at the end of the stream, or -1 with errno set.
using Reader = std::function<ssize_t(void*, std::size_t)>;

// Reads exactly one frame (3 + length bytes) from a blocking stream. An incomplete frame is never
// returned: the end of the stream gives kErrEOF before the first byte and kErrUnexpectedEOF inside
// a frame; a read failure gives its errno text (and the errno as the code). There is no time limit.
kv::Result<std::string> ReadTlvData(int fd);
kv::Result<std::string> ReadTlvData(const Reader& read);

struct Decoded {
    std::uint8_t code = 0;         // byte 0 of the frame, also on failure (0 for an empty frame)
    kv::Result<std::string> text;  // the payload without its "signature" member
};

// Checks a frame's signature and gives back the message text the sender signed.
Decoded Decode(std::string_view frame, std::string_view key = FrameKey());

// Lowercase hex of HMAC-SHA256(key, msg).
std::string computeHMAC(std::string_view msg, std::string_view key);

// Compares `hex` with computeHMAC(msg, key) in constant time; upper-case digits do not match.
bool verifyHMAC(std::string_view msg, std::string_view key, std::string_view hex);

}  // namespace tlv
