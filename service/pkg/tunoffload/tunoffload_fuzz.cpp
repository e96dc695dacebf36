// libFuzzer target: the segmenter takes any device read without reading or writing out of bounds, and
// every super-packet the coalescer writes splits back into as many packets as it stands for.
// Input: the first byte picks the part; the segmenter gets the rest as one read, the coalescer gets
// it as packets, each behind a two-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/pkg/tunoffload/tunoffload.h"

namespace {

using tunoffload::ByteView;

// Splits one read; returns the packets it gave, or -1 when Start refused it.
long segment(ByteView read, std::vector<std::uint8_t>& out, std::size_t& bytes) {
    tunoffload::Segmenter s;
    if (!s.Start(read)) return -1;
    long n = 0;
    bytes = 0;
    while (s.Pending()) {
        std::size_t want = s.NextSize();
        if (want == 0 || want > tunoffload::kMaxPacket) std::abort();
        out.assign(want, 0);
        if (s.Next(out) != want) std::abort();
        bytes += want;
        if (++n > 65536) std::abort();  // a read never stands for more packets than bytes
    }
    return n;
}

void coalesce(ByteView in, bool merging) {
    static tunoffload::Coalescer c(1 << 18);
    c.Clear();
    c.SetMerging(merging);
    std::size_t added = 0;
    std::vector<std::uint8_t> item, packet;
    auto drain = [&] {
        std::size_t packets = 0;
        for (std::size_t i = 0; i < c.Items(); ++i) {
            std::size_t size = c.ItemSize(i);
            if (size < tunoffload::kVnetHdrSize || size > tunoffload::kVnetHdrSize + tunoffload::kMaxPacket)
                std::abort();
            item.assign(size, 0);
            if (c.WriteItem(i, item) != size) std::abort();
            packets += c.ItemPackets(i);
            if (c.ItemPackets(i) > 1) {
                if (!merging) std::abort();
                std::size_t bytes = 0;
                if (segment(item, packet, bytes) != long(c.ItemPackets(i))) std::abort();
            }
        }
        if (packets != added) std::abort();
        c.Clear();
        added = 0;
    };
    while (in.size() >= 2) {
        std::size_t n = std::size_t(in[0]) << 8 | in[1];
        in = in.subspan(2);
        if (n > in.size()) n = in.size();
        ByteView p = in.first(n);
        in = in.subspan(n);
        if (!c.Add(p)) {
            drain();
            if (!c.Add(p)) continue;  // too large for any batch
        }
        if (!p.empty()) ++added;  // an empty packet is dropped
    }
    drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    ByteView rest(data + 1, size - 1);
    std::vector<std::uint8_t> out;
    std::size_t bytes = 0;
    switch (data[0] % 3) {
        case 0:
            (void)segment(rest, out, bytes);
            break;
        case 1:
            coalesce(rest, true);
            break;
        default:
            coalesce(rest, false);
            break;
    }
    return 0;
}
