/*
 * Encodes a text with libqrencode and draws the modules as Unicode half blocks, one character for
 * two stacked modules.
 */
#include <qrencode.h>

#include <memory>

#include "cli/internal/utils/utils.h"

namespace cliutils {

std::optional<std::string> RenderQR(const std::string& text) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!qr) return std::nullopt;
    constexpr int kQuiet = 4;
    const int inner = qr->width;
    const int size = inner + 2 * kQuiet;
    auto dark = [&](int x, int y) {
        x -= kQuiet;
        y -= kQuiet;
        if (x < 0 || y < 0 || x >= inner || y >= inner) return false;
        // Only the lowest bit of a module's byte tells dark from light; the other bits carry
        // further flags.
        return (qr->data[y * inner + x] & 1) != 0;
    };
    std::string out;
    for (int y = 0; y < size; y += 2) {
        for (int x = 0; x < size; ++x) {
            bool top = dark(x, y);
            // The row count is odd, so the last line has no lower row: 21 modules plus 8 give 29
            // rows on 15 lines.
            bool bottom = y + 1 < size && dark(x, y + 1);
            if (top && bottom)
                out += "\u2588";
            else if (top)
                out += "\u2580";
            else if (bottom)
                out += "\u2584";
            else
                out += " ";
        }
        out += "\n";
    }
    return out;
}

}  // namespace cliutils
