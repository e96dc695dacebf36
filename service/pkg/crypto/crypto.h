// Authenticated encryption of the secrets the service keeps in files and in memory.
//
// Encrypted text: standard padded Base64 (no line breaks) of nonce(12) | ciphertext | tag(16), sealed
// with AES-256-GCM under the SHA-256 digest of the passphrase, without additional data. Every
// operation here is stateless and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace crypto {

inline constexpr const char* kErrCiphertextTooShort = "ciphertext too short";
inline constexpr const char* kErrAuthentication = "cipher: message authentication failed";

// A fresh random nonce per call, so the same plaintext never gives the same text twice.
kv::Result<std::string> Encrypt(std::string_view plaintext, std::string_view passphrase);
// Refuses a text that is not Base64, too short, changed, or sealed under another passphrase.
kv::Result<std::string> Decrypt(std::string_view text, std::string_view passphrase);

// Lowercase hex of the SHA-256 digest.
std::string Sha256Hex(std::string_view data);
// `count` bytes from the system's cryptographically secure random source.
kv::Result<std::string> RandomBytes(std::size_t count);

}  // namespace crypto
