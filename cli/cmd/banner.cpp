/*
 * Draws the program's name as ASCII art from a table of letter glyphs. The letters are set one
 * after another, each moved left until it touches what is already there, and the rows are then
 * joined into one text. Banner does this once and hands out copies.
 */
#include <array>
#include <string_view>

#include "cli/cmd/commands.h"

namespace cmd {
namespace {

// Every glyph has this many rows, blank ones included, so that the letters share a baseline.
constexpr int kHeight = 8;
using Glyph = std::array<std::string_view, kHeight>;

// FIGlet "big" glyphs of the letters of the banner.
constexpr Glyph kK = {" _  __", "| |/ /", "| ' / ", "|  <  ", "| . \\ ", "|_|\\_\\", "      ", "      "};
constexpr Glyph kO = {"       ", "       ",  "  ___  ", " / _ \\ ",
                      "| (_) |", " \\___/ ", "       ", "       "};
constexpr Glyph kR = {"      ", "      ", " _ __ ", "| '__|", "| |   ", "|_|   ", "      ", "      "};
constexpr Glyph kA = {"       ", "       ",  "  __ _ ", " / _` |",
                      "| (_| |", " \\__,_|", "       ", "       "};
constexpr Glyph kV = {"       ",  "       ",  "__   __", "\\ \\ / /",
                      " \\ V / ", "  \\_/  ", "       ", "       "};
constexpr Glyph kE = {"      ", "      ", "  ___ ", " / _ \\", "|  __/", " \\___|", "      ", "      "};
constexpr Glyph kL = {" _ ", "| |", "| |", "| |", "| |", "|_|", "   ", "   "};

// Places each glyph as far left as it goes without two visible characters meeting (FIGlet's
// kerning), so the word reads as one.
std::string render(std::initializer_list<const Glyph*> glyphs) {
    std::array<std::string, kHeight> rows;
    for (const Glyph* g : glyphs) {
        std::size_t width = 0;
        for (const auto& r : rows) width = std::max(width, r.size());
        // All rows are padded to one width, so the free space of each is measured from the same
        // right edge.
        for (auto& r : rows) r.resize(width, ' ');
        // The largest shift for which no row overlaps.
        std::size_t shift = width;
        for (int y = 0; y < kHeight; ++y) {
            std::size_t used = rows[y].find_last_not_of(' ');
            std::size_t endUsed = used == std::string::npos ? 0 : used + 1;
            std::size_t lead = (*g)[y].find_first_not_of(' ');
            // A blank glyph row cannot collide with anything and sets no limit.
            if (lead == std::string_view::npos) continue;
            // Free columns at the row's end plus the glyph's leading blanks. For O after K the
            // rows allow 3, 3, 1 and 1, so the shift is 1: with a width of 6, O starts at column
            // 5.
            std::size_t room = (width - endUsed) + lead;
            shift = std::min(shift, room);
        }
        shift = std::min(shift, width);
        std::size_t start = width - shift;
        for (int y = 0; y < kHeight; ++y) {
            std::string& r = rows[y];
            std::string_view part = (*g)[y];
            for (std::size_t x = 0; x < part.size(); ++x) {
                std::size_t at = start + x;
                if (at >= r.size()) r.resize(at + 1, ' ');
                // Blanks are not copied, because the glyph's box may cover earlier letters: O's
                // sixth row has a blank at column 5, where K has its last backslash.
                if (part[x] != ' ') r[at] = part[x];
            }
        }
    }
    std::string out;
    for (auto& r : rows) {
        // Trailing blanks are cut. The last two rows of every glyph are blank, so the banner ends
        // in two empty lines.
        auto end = r.find_last_not_of(' ');
        out += (end == std::string::npos ? std::string() : r.substr(0, end + 1)) + "\n";
    }
    return out;
}

}  // namespace

std::string Banner() {
    static const std::string banner = render({&kK, &kO, &kR, &kA, &kV, &kE, &kL});
    return banner;
}

}  // namespace cmd
