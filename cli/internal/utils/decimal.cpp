/*
 * Scans the word character by character without converting it, so length cannot overflow and the
 * locale plays no part.
 */
#include "cli/internal/utils/utils.h"

namespace cliutils {

bool IsDecimal(std::string_view word) {
    if (word.empty()) return false;
    std::size_t i = (word[0] == '+' || word[0] == '-') ? 1 : 0;
    if (i == word.size()) return false;
    for (; i < word.size(); ++i)
        if (word[i] < '0' || word[i] > '9') return false;
    return true;
}

}  // namespace cliutils
