#include "cli/internal/models/table.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace models {
namespace {

constexpr std::size_t kWrapWidth = 30;

// Display width of UTF-8 text: one column per code point.
std::size_t width(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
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
        while (pos <= part.size()) {
            std::size_t sp = part.find(' ', pos);
            if (sp == std::string::npos) sp = part.size();
            std::string word = part.substr(pos, sp - pos);
            if (line.empty()) {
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
    for (const auto& r : t.rows) cols = std::max(cols, r.size());
    std::vector<std::vector<std::vector<std::string>>> cells;  // row -> col -> lines
    std::vector<std::size_t> widths(cols, 0);
    auto addRow = [&](const std::vector<std::string>& row, bool isHeader) {
        std::vector<std::vector<std::string>> out;
        for (std::size_t c = 0; c < cols; ++c) {
            std::string text = c < row.size() ? row[c] : std::string();
            if (isHeader) text = upper(text);
            auto lines = wrapCell(text, t.wrap);
            for (const auto& l : lines) widths[c] = std::max(widths[c], width(l));
            out.push_back(std::move(lines));
        }
        cells.push_back(std::move(out));
    };
    if (!t.header.empty()) addRow(t.header, true);
    for (const auto& r : t.rows) addRow(r, false);

    std::string border = "+";
    for (auto w : widths) border += std::string(w + 2, '-') + "+";
    border += "\n";

    std::string out = border;
    for (std::size_t r = 0; r < cells.size(); ++r) {
        std::size_t height = 1;
        for (const auto& c : cells[r]) height = std::max(height, c.size());
        for (std::size_t l = 0; l < height; ++l) {
            out += "|";
            for (std::size_t c = 0; c < cols; ++c) {
                std::string text = l < cells[r][c].size() ? cells[r][c][l] : std::string();
                out += " " + text + std::string(widths[c] - width(text), ' ') + " |";
            }
            out += "\n";
        }
        if (r == 0 && !t.header.empty()) out += border;
    }
    if (cells.size() > (t.header.empty() ? 0u : 1u) || t.header.empty()) out += border;
    if (!t.caption.empty()) out += t.caption + "\n";
    return out;
}

}  // namespace models
