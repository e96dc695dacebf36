/*
 * Passes text on to kv::Printable; PrintableLines sets the flag that keeps line feeds.
 */
#include "cli/internal/models/printable.h"

#include "common/kv/printable.h"

namespace models {

std::string Printable(std::string_view text) {
    return kv::Printable(text);
}

std::string PrintableLines(std::string_view text) {
    return kv::Printable(text, true);
}

}  // namespace models
