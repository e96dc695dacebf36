#include "common/kv/printable.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// What is escaped, byte by byte: controls below 0x20 but TAB, DEL, the C1 controls (two bytes each),
// and bytes outside a well-formed UTF-8 sequence; other characters are kept whole. The length of
// what is shown is what a cut for the log measures.
TEST(Printable, EscapesControlsAndBytesOutsideUtf8) {
    const struct {
        std::string in, out, lines;
    } cases[] = {
        {"tab\tkept, \xc2\xa0 and \xe2\x82\xac too", "tab\tkept, \xc2\xa0 and \xe2\x82\xac too",
         "tab\tkept, \xc2\xa0 and \xe2\x82\xac too"},
        {"a\nb\r\x1b[1m\x7f", "a\\nb\\r\\x1b[1m\\x7f", "a\nb\\r\\x1b[1m\\x7f"},
        {"\xc2\x80\xc2\x9b"
         "31m\xc2\x9f",
         "\\xc2\\x80\\xc2\\x9b31m\\xc2\\x9f", "\\xc2\\x80\\xc2\\x9b31m\\xc2\\x9f"},
        {"\x9b \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82",
         "\\x9b \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xe2\\x82",
         "\\x9b \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xe2\\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::Printable(c.in), c.out) << c.in;
        EXPECT_EQ(kv::Printable(c.in, true), c.lines) << c.in;
        EXPECT_EQ(kv::PrintableLength(c.in), c.out.size()) << c.in;
    }
    const kv::PrintableUnit euro = kv::PrintableAt("\xe2\x82\xac", 0);
    EXPECT_EQ(euro.length, 3u);
    EXPECT_FALSE(euro.escaped);
    const kv::PrintableUnit csi = kv::PrintableAt("\xc2\x9b", 0);
    EXPECT_EQ(csi.length, 2u);
    EXPECT_TRUE(csi.escaped);
}

}  // namespace
