/*
 * Pins both codings by fixed texts and, for the URL-safe one, by round trips. Tables pair an input
 * with its decoded bytes, or with nullptr where decoding must fail. Inputs and expected bytes are
 * C strings, so no case may contain a zero byte.
 */
#include "common/kv/base64.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Base64, EncodeKnownVectors) {
    EXPECT_EQ(Base64Encode(""), "");
    EXPECT_EQ(Base64Encode("f"), "Zg==");
    EXPECT_EQ(Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Base64Encode("foo"), "Zm9v");
    EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
    // 0xfb 0xff splits into the indexes 62, 63 and 60, so this vector reaches both characters in
    // which the alphabets differ.
    EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodeIsStrict) {
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: refused
    };
    // If unused bits were ignored, "Zh==" and "Zm9=" would decode to "f" and "fo" just like "Zg=="
    // and "Zm8=", and one byte string would have several texts.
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

TEST(Base64Url, EncodeIsUnpaddedWithTheUrlAlphabet) {
    EXPECT_EQ(Base64UrlEncode(""), "");
    EXPECT_EQ(Base64UrlEncode("f"), "Zg");
    EXPECT_EQ(Base64UrlEncode("fo"), "Zm8");
    EXPECT_EQ(Base64UrlEncode("foo"), "Zm9v");
    EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
    // These 24 bits are 111110 four times, which is index 62 each time.
    EXPECT_EQ(Base64UrlEncode("\xfb\xef\xbe"), "----");
}

TEST(Base64Url, DecodeIsStrict) {
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: refused
    };
    // A last group of three characters carries 18 bits for two bytes. "Zm8" ends in index 60
    // (111100) and leaves two zero bits; "Zm9" ends in 61 (111101) and is refused.
    const Case cases[] = {
        {"", ""},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"-_8", "\xfb\xff"},
        {"Zm9v\r\nYmE", "fooba"},
        {"Z", nullptr},  // one character cannot hold a byte
        {"Zm9vY", nullptr},
        {"Zg==", nullptr},  // padding belongs to the standard coding
        {"Zm8=", nullptr},
        {"+/8", nullptr},  // standard alphabet
        {"Zh", nullptr},   // unused bits set
        {"Zm9", nullptr},
        {"Zm 9", nullptr},
    };
    for (const auto& c : cases) {
        auto got = Base64UrlDecode(c.text);
        if (c.decoded == nullptr) {
            EXPECT_FALSE(got.has_value()) << '"' << c.text << '"';
        } else {
            ASSERT_TRUE(got.has_value()) << '"' << c.text << "\": " << got.error().message;
            EXPECT_EQ(*got, c.decoded) << '"' << c.text << '"';
        }
    }
}

TEST(Base64Url, EveryLengthRoundTrips) {
    std::string data;
    // data grows by one byte at the end of each round, so the lengths 0 to 63 are tried and every
    // remainder modulo 3 occurs.
    for (int i = 0; i < 64; ++i) {
        auto text = Base64UrlEncode(data);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
        auto back = Base64UrlDecode(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, data);
        // The sum is cut to its low 8 bits, giving 250, 31, 68 and so on, so bytes above 0x7f take
        // part.
        data += static_cast<char>(i * 37 + 250);
    }
}

}  // namespace
}  // namespace kv
