/*
 * Splits the first value text at its commas and puts piece i where "{i}" first stands in the
 * message.
 */
#include <fmt/format.h>

#include "cli/internal/utils/utils.h"

namespace cliutils {

std::string FormatMessage(std::string_view message, const std::vector<std::string>& values) {
    std::string out(message);
    if (values.empty() || values.front().empty()) return out;
    const std::string& list = values.front();
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(list.substr(start));
            break;
        }
        pieces.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    // Each search covers the text already filled in, so a piece can bring in a later placeholder:
    // "{0}" with "{1},y" becomes "{1}", then "y".
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string placeholder = fmt::format("{{{}}}", i);
        auto at = out.find(placeholder);
        if (at != std::string::npos) out.replace(at, placeholder.size(), pieces[i]);
    }
    return out;
}

}  // namespace cliutils
