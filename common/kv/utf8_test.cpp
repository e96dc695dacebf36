#include "common/kv/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidTexts) {
    const struct {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"", true},
        {"office", true},
        {"B\xC3\xBCro \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x92", true},  // two, three and four bytes
        {"\xF4\x8F\xBF\xBF", true},                                       // U+10FFFF
        {"\xFF", false},
        {"a\x80", false},             // a continuation byte alone
        {"\xC3", false},              // cut after the lead byte
        {"\xE6\x9D", false},          // cut inside a character
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong "/" in three bytes
        {"\xED\xA0\x80", false},      // the surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC3\x28", false},          // a lead byte followed by ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(kv::ValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
    const std::string_view text = "ab\xE6\x9D\xB1";  // "ab" and one three-byte character
    EXPECT_EQ(kv::Utf8Prefix(text, 10), text);
    EXPECT_EQ(kv::Utf8Prefix(text, 5), text);
    EXPECT_EQ(kv::Utf8Prefix(text, 4), "ab");
    EXPECT_EQ(kv::Utf8Prefix(text, 3), "ab");
    EXPECT_EQ(kv::Utf8Prefix(text, 2), "ab");
    EXPECT_EQ(kv::Utf8Prefix(text, 0), "");
}

}  // namespace
