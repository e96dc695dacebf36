/*
 * Seals and opens short secrets with AES-256-GCM, and supplies the hashing and random bytes this
 * needs. Encrypt hashes the passphrase into a Key, draws a nonce from RandomBytes and builds one
 * buffer of nonce, ciphertext and tag, which it returns as Base64. Decrypt takes the same layout
 * apart and returns plaintext only after the tag has matched. Scope guards free the cipher context
 * and wipe the key and working buffers on early returns too.
 */
#include "service/pkg/crypto/crypto.h"

#include "common/kv/base64.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <climits>
#include <memory>

#include <fmt/format.h>

namespace crypto {
namespace {

// Together the nonce and tag add 28 bytes, so a 6-byte secret seals to 34 bytes, or 48 Base64
// characters.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;


struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The AES key, wiped when it goes out of scope.
struct Key {
    std::array<unsigned char, kKeySize> bytes{};
    // A SHA-256 digest is 32 bytes, exactly an AES-256 key, whatever the length of the passphrase.
    explicit Key(std::string_view passphrase) {
        SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), bytes.data());
    }
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    // Copying is disabled so that the key bytes stay in this one array.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

// A buffer that may hold plaintext; wiped before it is dropped.
struct Wiped {
    std::string data;
    ~Wiped() {
        // OPENSSL_cleanse is used because a plain memset before destruction may be optimized away.
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    }
};

std::string opensslError(std::string_view what) {
    // This takes the oldest entry of the thread's error queue. The rest is cleared so that a later
    // failure does not report a leftover of this one.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// A non-const string picks this writable overload; callers that only read from one wrap it in a
// string_view to pick the other.
unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}
const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}


}  // namespace

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes(data), data.size(), digest);
    std::string out;
    out.reserve(2 * sizeof digest);
    // The width of two keeps leading zeros: byte 10 gives "0a".
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

kv::Result<std::string> RandomBytes(std::size_t count) {
    // RAND_bytes takes its count as an int, so a larger value would be cut by the cast below.
    if (count > static_cast<std::size_t>(INT_MAX)) return kv::Fail("random: too many bytes requested");
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(bytes(out), static_cast<int>(count)) != 1) {
        return kv::Fail(opensslError("random source unavailable"));
    }
    return out;
}

kv::Result<std::string> Encrypt(std::string_view plaintext, std::string_view passphrase) {
    // The overhead is subtracted from the limit, so the complete sealed buffer also fits an int
    // and stays within the bound Decrypt applies.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize) {
        return kv::Fail("plaintext too long");
    }
    Key key(passphrase);
    auto nonce = RandomBytes(kNonceSize);
    if (!nonce) return std::unexpected(nonce.error());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kv::Fail(opensslError("cipher: out of memory"));
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce supplied, because the length determines how the nonce is read.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes(std::string_view(*nonce))) !=
            1) {
        return kv::Fail(opensslError("cipher: setup failed"));
    }

    // The sealed buffer holds no plaintext once complete, but may hold part of it on failure.
    Wiped sealed;
    sealed.data = *nonce;
    // Sized once for all three parts, so `out` below stays valid while OpenSSL writes into the
    // buffer.
    sealed.data.resize(kNonceSize + plaintext.size() + kTagSize);
    unsigned char* out = bytes(sealed.data) + kNonceSize;
    int len = 0;
    // An empty plaintext skips the update; the result is then just nonce and tag.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
        return kv::Fail(opensslError("cipher: encryption failed"));
    }
    int tail = 0;
    // GCM is a stream mode, so the final call writes no further bytes and the tag can go right
    // after the ciphertext. The tag exists only once this call has succeeded, hence the order of
    // the two conditions.
    if (EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out + plaintext.size()) != 1) {
        return kv::Fail(opensslError("cipher: encryption failed"));
    }
    return kv::Base64Encode(sealed.data);
}

kv::Result<std::string> Decrypt(std::string_view text, std::string_view passphrase) {
    auto decoded = kv::Base64Decode(text);
    if (!decoded) return std::unexpected(decoded.error());
    const std::string& data = *decoded;
    if (data.size() < kNonceSize) return kv::Fail(kErrCiphertextTooShort);
    // Fewer than 16 bytes after the nonce cannot carry a tag: the same refusal as a wrong tag.
    if (data.size() < kNonceSize + kTagSize) return kv::Fail(kErrAuthentication);
    if (data.size() > static_cast<std::size_t>(INT_MAX)) return kv::Fail(kErrAuthentication);

    Key key(passphrase);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kv::Fail(opensslError("cipher: out of memory"));
    const unsigned char* in = bytes(std::string_view(data));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), in) != 1) {
        return kv::Fail(opensslError("cipher: setup failed"));
    }

    // The checks above guarantee at least 28 bytes, so this cannot wrap below zero; exactly 28
    // means an empty plaintext.
    std::size_t n = data.size() - kNonceSize - kTagSize;
    Wiped plain;
    plain.data.resize(n);
    int len = 0;
    // These bytes are not yet authenticated. They stay in the wiped buffer until the final call
    // accepts the tag.
    if (n > 0 &&
        EVP_DecryptUpdate(ctx.get(), bytes(plain.data), &len, in + kNonceSize, static_cast<int>(n)) != 1) {
        ERR_clear_error();
        return kv::Fail(kErrAuthentication);
    }
    // The tag is only read by OpenSSL, the const_cast is for its API.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            const_cast<unsigned char*>(in + kNonceSize + n)) != 1) {
        return kv::Fail(opensslError("cipher: setup failed"));
    }
    int tail = 0;
    // The tag is compared here. A mismatch gives one fixed message, and the queue is cleared so
    // the failure does not surface in a later error on this thread.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain.data) + len, &tail) != 1) {
        ERR_clear_error();
        return kv::Fail(kErrAuthentication);
    }
    std::string result = std::move(plain.data);
    plain.data.clear();
    return result;
}

}  // namespace crypto
