#include "service/pkg/crypto/crypto.h"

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
        auto plain = Decrypt(Base64Encode(std::string(n, 'x')), kPass);
        ASSERT_FALSE(plain.has_value()) << n;
        EXPECT_EQ(plain.error().message, kErrAuthentication) << n;
    }
}

TEST(Decrypt, AnyChangedCharacterFails) {
    // Every position of both the padded (40) and unpadded-tail (52) forms, each character replaced
    // by every other alphabet character that keeps the text valid Base64.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const std::string plaintext : {"", "123456789012345678901234"}) {
        const std::string text = Encrypt(plaintext, kPass).value();
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '=') continue;
            for (char c : alphabet) {
                if (c == text[i]) continue;
                std::string changed = text;
                changed[i] = c;
                EXPECT_FALSE(Decrypt(changed, kPass).has_value()) << "position " << i << " char " << c;
            }
        }
    }
}

TEST(Base64, EncodeKnownVectors) {
    EXPECT_EQ(Base64Encode(""), "");
    EXPECT_EQ(Base64Encode("f"), "Zg==");
    EXPECT_EQ(Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Base64Encode("foo"), "Zm9v");
    EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodeIsStrict) {
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: refused
    };
    const Case cases[] = {
        {"", ""},
        {"Zm9vYmFy", "foobar"},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"+/8=", "\xfb\xff"},
        {"Zm9v\nYmFy\r\n", "foobar"},  // line breaks are skipped anywhere
        {"\r\nZ\ng=\r=", "f"},
        {"Zm9", nullptr},  // length not a multiple of four
        {"Zm9vY", nullptr},
        {"Zm9v YmFy", nullptr},   // blank
        {"Zm9v\tYmFy", nullptr},  // tab
        {"Zm9-", nullptr},        // URL-safe alphabet
        {"Zm9_", nullptr},
        {"Zg", nullptr},  // missing padding
        {"Zg=", nullptr},
        {"Z===", nullptr},  // too much padding
        {"====", nullptr},
        {"=Zg=", nullptr},      // padding in front
        {"Zg=a", nullptr},      // data after padding
        {"Zg==Zm9v", nullptr},  // a group after the padded one
        {"Zg==\n", "f"},
        {"Zh==", nullptr},  // unused bits set
        {"Zm9=", nullptr},
        {"Zm\x80v", nullptr},  // byte outside ASCII
    };
    for (const auto& c : cases) {
        auto got = Base64Decode(c.text);
        if (c.decoded == nullptr) {
            EXPECT_FALSE(got.has_value()) << '"' << c.text << '"';
        } else {
            ASSERT_TRUE(got.has_value()) << '"' << c.text << "\": " << got.error().message;
            EXPECT_EQ(*got, c.decoded) << '"' << c.text << '"';
        }
    }
}

TEST(Decrypt, MalformedBase64IsTheDecoderError) {
    auto text = Encrypt("secret", kPass).value();
    auto plain = Decrypt(text.substr(0, text.size() - 1), kPass);
    ASSERT_FALSE(plain.has_value());
    EXPECT_NE(plain.error().message.find("base64"), std::string::npos) << plain.error().message;
    // Line breaks inside a stored text are tolerated.
    EXPECT_EQ(Decrypt(text.substr(0, 20) + "\r\n" + text.substr(20), kPass).value(), "secret");
}

TEST(Helpers, Sha256AndRandom) {
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto a = RandomBytes(32);
    auto b = RandomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(RandomBytes(0).value(), "");
}

}  // namespace
}  // namespace crypto
