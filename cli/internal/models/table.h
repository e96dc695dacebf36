// The console text table: "+", "-" and "|" borders, a line under the header, header cells in
// capitals, one blank of padding on each side, cells left-aligned.
#pragma once

#include <string>
#include <vector>

namespace models {

struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::string caption;  // printed under the table when not empty
    bool wrap = true;     // cell texts longer than 30 characters are wrapped at blanks
};

std::string RenderTable(const Table& t);

}  // namespace models
