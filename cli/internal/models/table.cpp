/*
 * Draws a Table as text with borders, aligned by the columns a terminal shows and not by bytes.
 * RenderTable works in two passes: the first escapes, wraps and measures the cells and collects
 * the width of each column, the second pads the stored lines to those widths. Both passes measure
 * with width, which decodes UTF-8 and looks code points up in the two range tables.
 */
#include "cli/internal/models/table.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>

#include "cli/internal/models/printable.h"

namespace models {
namespace {

// A limit in terminal columns, not bytes; it applies only when the table asks for wrapping.
constexpr std::size_t kWrapWidth = 30;

// Both ends belong to the range.
struct Range {
    char32_t first, last;
};

// Code points a terminal draws over two columns: the East Asian wide and full-width ones (Hangul
// Jamo, CJK radicals, punctuation and ideographs, kana, Hangul syllables, Yi, full-width forms,
// the wide emoji blocks, the supplementary ideograph planes).
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Code points drawn over no column of their own: combining marks, zero-width spaces and joiners,
// variation selectors.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D}, {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// The binary search needs the ranges sorted and without overlap, so a new one has to go in at its
// place. upper_bound finds the first range that starts after cp, which leaves the one before it as
// the only candidate. For 0x2330 that is 0x2329 to 0x232A, which ends too early, so the answer is
// false.
template <std::size_t N>
bool in(const Range (&ranges)[N], char32_t cp) {
    const Range* r = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                      [](char32_t v, const Range& x) { return v < x.first; });
    return r != std::begin(ranges) && cp <= (r - 1)->last;
}

// Columns a terminal gives to UTF-8 text. A byte that does not start a well-formed sequence
// counts one column, as most terminals draw a replacement for it.
std::size_t width(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The high bits of the first byte give the sequence length; 0 marks a byte that cannot
        // start one. For the bytes C3 A9 the length is 2, the first byte leaves 3, and the loop
        // below makes (3 << 6) | 0x29 = 0xE9.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            ++n;
            // Moves on by one byte only, so a valid sequence right after the bad byte is still
            // recognised.
            ++i;
            continue;
        }
        i += len;
        // kZero has to be asked first: its ranges 0x302A to 0x302D and 0x3099 to 0x309A lie inside
        // ranges of kWide and would otherwise count two columns.
        n += in(kZero, cp) ? 0 : in(kWide, cp) ? 2 : 1;
    }
    return n;
}

// Splits a cell into lines of at most kWrapWidth columns at blanks; a longer word stays whole.
std::vector<std::string> wrapCell(const std::string& text, bool wrap) {
    std::vector<std::string> lines;
    std::size_t nl = 0, start = 0;
    std::vector<std::string> parts;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        parts.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    parts.push_back(text.substr(start));
    for (const auto& part : parts) {
        if (!wrap || width(part) <= kWrapWidth) {
            lines.push_back(part);
            continue;
        }
        std::string line;
        std::size_t pos = 0;
        // With no blank left, sp is the size and pos ends one past it, which stops the loop. The
        // test allows pos to equal the size so that a part ending in a blank still yields its
        // empty last word.
        while (pos <= part.size()) {
            std::size_t sp = part.find(' ', pos);
            if (sp == std::string::npos) sp = part.size();
            std::string word = part.substr(pos, sp - pos);
            if (line.empty()) {
                // A word is taken here without a width check, so one longer than the limit gets a
                // line to itself and widens the column.
                line = word;
            } else if (width(line) + 1 + width(word) <= kWrapWidth) {
                line += " " + word;
            } else {
                lines.push_back(line);
                line = word;
            }
            pos = sp + 1;
        }
        lines.push_back(line);
    }
    return lines;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string RenderTable(const Table& t) {
    std::size_t cols = t.header.size();
    // A row may have more cells than the header; shorter rows and the header are filled up with
    // empty cells in addRow.
    for (const auto& r : t.rows) cols = std::max(cols, r.size());
    std::vector<std::vector<std::vector<std::string>>> cells;  // row -> col -> lines
    std::vector<std::size_t> widths(cols, 0);
    auto addRow = [&](const std::vector<std::string>& row, bool isHeader) {
        std::vector<std::vector<std::string>> out;
        for (std::size_t c = 0; c < cols; ++c) {
            // Cells hold the service's and the appliance's names.
            std::string text = Printable(c < row.size() ? row[c] : std::string());
            if (isHeader) text = upper(text);
            auto lines = wrapCell(text, t.wrap);
            for (const auto& l : lines) widths[c] = std::max(widths[c], width(l));
            out.push_back(std::move(lines));
        }
        cells.push_back(std::move(out));
    };
    // The header has to be added first, because the drawing loop takes row 0 for it.
    if (!t.header.empty()) addRow(t.header, true);
    for (const auto& r : t.rows) addRow(r, false);

    std::string border = "+";
    // The 2 covers the blanks on either side of the cell text.
    for (auto w : widths) border += std::string(w + 2, '-') + "+";
    border += "\n";

    std::string out = border;
    for (std::size_t r = 0; r < cells.size(); ++r) {
        std::size_t height = 1;
        // The row is as high as its cell with the most lines; the others are filled with blank
        // lines.
        for (const auto& c : cells[r]) height = std::max(height, c.size());
        for (std::size_t l = 0; l < height; ++l) {
            out += "|";
            for (std::size_t c = 0; c < cols; ++c) {
                std::string text = l < cells[r][c].size() ? cells[r][c][l] : std::string();
                // The subtraction is unsigned but cannot wrap round, since widths[c] is the
                // largest width of all lines stored for this column.
                out += " " + text + std::string(widths[c] - width(text), ' ') + " |";
            }
            out += "\n";
        }
        if (r == 0 && !t.header.empty()) out += border;
    }
    // A table with a header and no rows is already closed by the border under the header, and a
    // second one would double it.
    if (cells.size() > (t.header.empty() ? 0u : 1u) || t.header.empty()) out += border;
    if (!t.caption.empty()) out += Printable(t.caption) + "\n";
    return out;
}

}  // namespace models
