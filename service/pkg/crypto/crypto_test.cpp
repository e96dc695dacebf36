/*
 * Checks the sealed text from outside: its length, its randomness, its refusal of wrong or altered
 * input, and the helper functions. Most tests seal a text with Encrypt and pass it, intact or
 * modified, to Decrypt. Where a refusal has a fixed reason, the message is compared too, since
 * short data, a failed tag and malformed Base64 are reported differently.
 */
#include "service/pkg/crypto/crypto.h"

#include "common/kv/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace crypto {
namespace {

constexpr const char* kPass = "correct horse battery staple";

TEST(Encrypt, TextLengthFollowsPlaintextAndRoundTrips) {
    struct Case {
        std::string plaintext;
        std::size_t length;
    };
    // Sealing adds 28 bytes and Base64 turns each started group of three into four characters: 0 +
    // 28 gives 10 groups and 40 characters, 36 + 28 gives 22 and 88, 9 + 28 gives 13 and 52. The
    // last case has an explicit length because it begins with a zero byte.
    const Case cases[] = {
        {"", 40},
        {"123e4567-e89b-12d3-a456-426614174000", 88},  // a device id of 36 characters
        {std::string("\0\xff binary", 9), 52},
    };
    for (const auto& c : cases) {
        auto text = Encrypt(c.plaintext, kPass);
        ASSERT_TRUE(text.has_value()) << text.error().message;
        EXPECT_EQ(text->size(), c.length);
        EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);
        auto plain = Decrypt(*text, kPass);
        ASSERT_TRUE(plain.has_value()) << plain.error().message;
        EXPECT_EQ(*plain, c.plaintext);
    }
}

TEST(Encrypt, FreshNonceEveryTime) {
    auto a = Encrypt("secret", kPass);
    auto b = Encrypt("secret", kPass);
    ASSERT_TRUE(a && b);
    // Equal plaintext and passphrase must still give different texts, and each must open with the
    // nonce it carries.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(Decrypt(*a, kPass).value(), "secret");
    EXPECT_EQ(Decrypt(*b, kPass).value(), "secret");
}

TEST(Decrypt, WrongPassphraseIsAnAuthenticationError) {
    auto text = Encrypt("secret", kPass).value();
    auto plain = Decrypt(text, "another passphrase");
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message, kErrAuthentication);
}

TEST(Decrypt, ShortDataIsRefused) {
    auto tooShort = Decrypt("AAAA", kPass);  // three bytes
    ASSERT_FALSE(tooShort.has_value());
    EXPECT_EQ(tooShort.error().message, "ciphertext too short");

    // 12 to 27 bytes: a nonce but no room for a whole tag.
    for (std::size_t n = 12; n <= 27; ++n) {
        auto plain = Decrypt(kv::Base64Encode(std::string(n, 'x')), kPass);
        ASSERT_FALSE(plain.has_value()) << n;
        EXPECT_EQ(plain.error().message, kErrAuthentication) << n;
    }
}

TEST(Decrypt, AnyChangedCharacterFails) {
    // Every position of both the padded (40) and unpadded-tail (52) forms, each character replaced
    // by every other alphabet character that keeps the text valid Base64.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The empty plaintext leaves only nonce and tag to alter, while the 24-character one adds
    // ciphertext between them.
    for (const std::string plaintext : {"", "123456789012345678901234"}) {
        const std::string text = Encrypt(plaintext, kPass).value();
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Padding is left alone, since replacing it would test the shape of the Base64 and not
            // the sealed bytes.
            if (text[i] == '=') continue;
            for (char c : alphabet) {
                if (c == text[i]) continue;
                std::string changed = text;
                // Just before "==" a character carries only two data bits. Some replacements there
                // change nothing but the four spare bits, so this passes only if the decoder
                // refuses spare bits that are not zero.
                changed[i] = c;
                EXPECT_FALSE(Decrypt(changed, kPass).has_value()) << "position " << i << " char " << c;
            }
        }
    }
}

TEST(Decrypt, MalformedBase64IsTheDecoderError) {
    auto text = Encrypt("secret", kPass).value();
    // The 34 sealed bytes encode to 48 characters; dropping the last leaves 47, which is no whole
    // number of groups, so the decoder refuses before any decryption.
    auto plain = Decrypt(text.substr(0, text.size() - 1), kPass);
    ASSERT_FALSE(plain.has_value());
    EXPECT_NE(plain.error().message.find("base64"), std::string::npos) << plain.error().message;
    // Line breaks inside a stored text are tolerated.
    EXPECT_EQ(Decrypt(text.substr(0, 20) + "\r\n" + text.substr(20), kPass).value(), "secret");
}

TEST(Helpers, Sha256AndRandom) {
    // The published SHA-256 test value for "abc" also fixes the lowercase hex form.
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto a = RandomBytes(32);
    auto b = RandomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    // A count of zero succeeds with an empty text and does not consult the random source.
    EXPECT_EQ(RandomBytes(0).value(), "");
}

}  // namespace
}  // namespace crypto
