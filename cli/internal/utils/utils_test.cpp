/*
 * Tests the placeholder filling, the number check and the QR drawing. The first two run tables of
 * inputs with expected results, while the QR test turns the drawing back into a grid of modules
 * and checks its geometry without decoding the content.
 */
#include "cli/internal/utils/utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace cliutils {
namespace {

TEST(FormatMessage, Placeholders) {
    struct Case {
        std::string message, values, want;
    };
    // The cases pin down the edges: too few pieces leave a placeholder standing, an empty piece
    // erases one, a repeated placeholder is filled once, and an inserted "{1}" is filled in its
    // turn.
    for (const auto& c : std::vector<Case>{{"{0} and {1}", "a,b", "a and b"},
                                           {"{0} and {1}", "a", "a and {1}"},
                                           {"{0} and {1}", "", "{0} and {1}"},
                                           {"{0}|{1}|{2}", "a,,c", "a||c"},
                                           {"{0} {0}", "x", "x {0}"},
                                           {"{0}", "{1},y", "y"}})
        EXPECT_EQ(FormatMessage(c.message, {c.values}), c.want) << c.message << " / " << c.values;
    EXPECT_EQ(FormatMessage("{0}"), "{0}");
}

// Decodes the half-block drawing back into modules.
std::vector<std::vector<bool>> modules(const std::string& drawing) {
    std::vector<std::vector<bool>> rows;
    std::istringstream in(drawing);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false), ++i;
                continue;
            }
            // The block characters take three bytes each in UTF-8, so the index moves by three
            // here and by one for a blank.
            std::string ch = line.substr(i, 3);
            top.push_back(ch == "\u2588" || ch == "\u2580");
            bottom.push_back(ch == "\u2588" || ch == "\u2584");
            i += 3;
        }
        rows.push_back(top);
        // Each line yields two rows, so an odd module count leaves one extra light row at the end.
        rows.push_back(bottom);
    }
    return rows;
}

// The domain and field choices read a typed index with this check before converting it.
TEST(IsDecimal, SignAndDigitsOnly) {
    struct Case {
        std::string_view word;
        bool want;
    };
    // The twenty-digit word passes because only the form is checked, not whether the number fits a
    // type.
    for (const auto& c : std::vector<Case>{{"0", true},
                                           {"+12", true},
                                           {"-7", true},
                                           {"99999999999999999999", true},
                                           {"", false},
                                           {"+", false},
                                           {"-", false},
                                           {"++1", false},
                                           {"1a", false},
                                           {" 1", false},
                                           {"1 ", false},
                                           {"0x1", false}})
        EXPECT_EQ(IsDecimal(c.word), c.want) << c.word;
}

TEST(RenderQR, QuietZoneAndFinderPattern) {
    auto qr = RenderQR("otpauth://totp/alice?secret=JBFHX9CSUMMI2IFV&digits=6&algorithm=SHA1&period=30");
    ASSERT_TRUE(qr);
    auto m = modules(*qr);
    const std::size_t size = m[0].size();
    // QR codes are 21 modules wide and grow in steps of 4; the 8 is the quiet zone on both sides.
    ASSERT_EQ((size - 8 - 21) % 4, 0u) << "not a QR size";
    ASSERT_EQ(m.size(), size + 1);  // odd module count: the last line holds one row
    // Rows 0, 3 and size - 1 lie in the quiet zone, the outermost 4 rows at the top and bottom.
    for (std::size_t x = 0; x < size; ++x) EXPECT_FALSE(m[0][x] || m[3][x] || m[size - 1][x]);
    // The finder pattern's top row in the upper-left corner: 7 dark modules after the quiet zone.
    for (std::size_t x = 4; x < 11; ++x) EXPECT_TRUE(m[4][x]);
    // Column 11 is the light separator right after the finder pattern's columns 4 to 10.
    EXPECT_FALSE(m[4][11]);
    // 8000 bytes exceed what the largest QR code can hold, so encoding has to fail.
    EXPECT_FALSE(RenderQR(std::string(8000, 'a')));
}

}  // namespace
}  // namespace cliutils
