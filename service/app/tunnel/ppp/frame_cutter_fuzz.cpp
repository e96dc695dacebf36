// libFuzzer target: the cutter gives the same frames, and the same refusal of an oversized length,
// as a plain walk over the whole stream, whatever the pieces it is fed in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/app/tunnel/ppp/frame_cutter.h"

namespace {

struct Cut {
    std::vector<ppp::Bytes> frames;
    bool refused = false;
};

Cut walk(ppp::ByteView s) {
    Cut c;
    std::size_t pos = 0;
    while (s.size() - pos >= 4) {
        std::size_t n = std::size_t(s[pos]) << 24 | std::size_t(s[pos + 1]) << 16 |
                        std::size_t(s[pos + 2]) << 8 | s[pos + 3];
        if (n > ppp::kMaxFrameBody) {
            c.refused = true;
            break;
        }
        std::size_t rest = s.size() - pos - 4;
        if (rest < n || rest == 0) break;  // an empty body waits for a byte behind it
        c.frames.emplace_back(s.begin() + pos, s.begin() + pos + 4 + n);
        pos += 4 + n;
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the piece sizes; the rest is the stream.
    std::size_t a = 1 + data[0], b = 1 + data[1] * 61;
    ppp::ByteView stream(data + 2, size - 2);
    Cut want = walk(stream);

    Cut got;
    ppp::FrameCutter cutter;
    std::size_t pos = 0;
    for (int k = 0; pos < stream.size() && !got.refused; ++k) {
        std::size_t piece = k % 2 == 0 ? a : b;
        pos += cutter.Feed(stream.subspan(pos, std::min(piece, stream.size() - pos)));
        for (;;) {
            auto f = cutter.Next();
            if (!f) {
                got.refused = true;
                break;
            }
            if (!*f) break;
            got.frames.emplace_back((*f)->begin(), (*f)->end());
        }
    }
    if (got.frames != want.frames || got.refused != want.refused) std::abort();
    if (!got.refused && cutter.Pending() != stream.size() - [&] {
            std::size_t used = 0;
            for (const auto& f : want.frames) used += f.size();
            return used;
        }())
        std::abort();
    return 0;
}
