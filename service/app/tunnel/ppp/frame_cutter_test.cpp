/*
 * Checks the frame cutter and the PPP header helpers against frames built by the test helpers. The
 * cutter tests feed a stream in chosen pieces, take frames after each piece and compare them with
 * the originals, then use Pending to show what is still held. Frames are copied out at once,
 * because the cutter's views do not survive the next write.
 */
#include "service/app/tunnel/ppp/frame_cutter.h"

#include <random>

#include <gtest/gtest.h>

#include "service/app/tunnel/ppp/test_bytes.h"

namespace ppp {
namespace {

using testbytes::Framed;
using testbytes::H;

// The step of 7 has no factor in common with 256, so the pattern runs through all byte values
// before repeating, and a frame cut at a wrong offset shows up as a mismatch.
Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Feeds `stream` in the given piece sizes (cycled) and collects every frame cut.
std::vector<Bytes> cut(FrameCutter& cutter, const Bytes& stream, const std::vector<std::size_t>& pieces,
                       bool viaWritableSpace = false) {
    std::vector<Bytes> frames;
    std::size_t pos = 0;
    std::size_t k = 0;
    auto drain = [&] {
        for (;;) {
            auto f = cutter.Next();
            // A failed Result is a refused length, which no caller of this helper expects. An
            // empty optional only means that more bytes are needed.
            if (!f) ADD_FAILURE() << f.error().message;
            if (!f || !*f) return;
            frames.emplace_back((*f)->begin(), (*f)->end());
        }
    };
    while (pos < stream.size()) {
        std::size_t want = std::min(pieces[k++ % pieces.size()], stream.size() - pos);
        std::size_t taken;
        if (viaWritableSpace) {
            auto space = cutter.WritableSpace();
            taken = std::min(want, space.size());
            std::copy_n(stream.begin() + pos, taken, space.begin());
            cutter.Commit(taken);
        } else {
            taken = cutter.Feed(ByteView(stream).subspan(pos, want));
        }
        // Advances by what was taken, not by what was offered, since a piece can be larger than
        // the free space. The rest is offered again after draining.
        pos += taken;
        drain();
    }
    return frames;
}

TEST(FrameCutter, SameFramesWhateverTheCuts) {
    std::vector<Bytes> want = {Framed(filled(1400, 1)), Framed(H("FF 03 C0 21 09 01 00 04")), Framed({}),
                               Framed(filled(kMaxFrameBody, 3)), Framed(filled(1, 9))};
    for (int i = 0; i < 40; ++i) want.push_back(Framed(filled(1500 + i, static_cast<std::uint8_t>(i))));
    Bytes stream;
    for (const Bytes& f : want) stream.insert(stream.end(), f.begin(), f.end());

    // The fixed seed makes the random cuts the same on each run with the same library.
    std::mt19937 rng(7);
    // The whole stream is 127,908 bytes, more than the buffer holds, so even the single-piece cut
    // needs several rounds.
    std::vector<std::vector<std::size_t>> cuts = {{1}, {2048}, {3, 5, 4093}, {stream.size()}, {70000}};
    for (int r = 0; r < 4; ++r) {
        std::vector<std::size_t> random;
        for (int i = 0; i < 64; ++i) random.push_back(1 + rng() % 9000);
        cuts.push_back(random);
    }
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        for (bool space : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "cut " << i << " space " << space);
            FrameCutter cutter;
            EXPECT_EQ(cut(cutter, stream, cuts[i], space), want);
            EXPECT_EQ(cutter.Pending(), 0u);
        }
    }
}

TEST(FrameCutter, HoldsPartialFrames) {
    FrameCutter cutter;
    Bytes a = Framed(H("01 02 03")), b = Framed(H("04")), c = Framed(H("05 06 07 08"));
    Bytes first = a;
    first.insert(first.end(), b.begin(), b.end());
    // The framed c is 8 bytes long, so 5 of them are its length and one body byte.
    first.insert(first.end(), c.begin(), c.begin() + 5);
    EXPECT_EQ(cut(cutter, first, {first.size()}), (std::vector<Bytes>{a, b}));
    EXPECT_EQ(cutter.Pending(), 5u);
    Bytes rest(c.begin() + 5, c.end());
    EXPECT_EQ(cut(cutter, rest, {1}), (std::vector<Bytes>{c}));

    // An empty body waits for one more byte behind it.
    EXPECT_TRUE(cut(cutter, H("00 00 00 00"), {4}).empty());
    // The fifth byte releases the empty frame but is not part of it, and stays pending as the
    // start of the next length.
    EXPECT_EQ(cut(cutter, H("00"), {1}), (std::vector<Bytes>{H("00 00 00 00")}));
}

TEST(FrameCutter, RefusesLengthBeyondAnyPacket) {
    FrameCutter cutter;
    Bytes huge = H("00 01 00 04");  // 65540: one more than the largest frame body
    ASSERT_EQ(cutter.Feed(huge), 4u);
    auto f = cutter.Next();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "stream frame length 65540 is out of range");
    // The stream stays broken; nothing after it is cut.
    Bytes next = Framed(H("01"));
    // The bytes are still accepted into the buffer. Only Next refuses, because it remembers the
    // bad length.
    cutter.Feed(next);
    EXPECT_FALSE(cutter.Next());

    cutter.Reset();
    Bytes max = H("FF FF FF FF");
    cutter.Feed(max);
    EXPECT_FALSE(cutter.Next());
    cutter.Reset();
    cutter.Feed(next);
    auto ok = cutter.Next();
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(Bytes((*ok)->begin(), (*ok)->end()), next);
}

TEST(FrameCutter, FeedTakesOnlyWhatFits) {
    // Frames left untaken fill the buffer; Feed then takes less and the rest comes later.
    FrameCutter cutter;
    Bytes frame = Framed(filled(1000, 5));
    // The buffer holds 4 + 65539 + 16384 = 81,927 bytes. That is 81 frames of 1004 bytes, and the
    // 82nd Feed takes only the remaining 603, which ends the loop and is the count expected in
    // Pending below.
    std::size_t fed = 0, taken = 0;
    while ((taken = cutter.Feed(frame)) == frame.size()) fed += taken;
    EXPECT_GT(fed, kMaxFrameBody);
    std::size_t frames = 0;
    while (auto f = cutter.Next()) {
        if (!*f) break;
        ++frames;
    }
    EXPECT_EQ(frames, fed / frame.size());
    EXPECT_EQ(cutter.Pending(), taken);
}

TEST(Framing, OutgoingIPFrameHeader) {
    Bytes v6 = filled(1400, 0x60);
    v6[0] = 0x60;
    ASSERT_EQ(IPProtocolOf(v6), kProtoIPv6);
    std::array<std::uint8_t, kIPFrameHeadroom> head{};
    PutIPFrameHeader(head, *IPProtocolOf(v6), v6.size());
    // 1400 packet bytes and 4 header bytes make 1404, or 0x057C. 0x0057 is the PPP protocol number
    // of IPv6.
    EXPECT_EQ(Bytes(head.begin(), head.end()), H("00 00 05 7C FF 03 00 57"));

    EXPECT_EQ(IPProtocolOf(H("45 00")), kProtoIPv4);
    EXPECT_EQ(IPProtocolOf(H("50 00")), std::nullopt);
    EXPECT_EQ(IPProtocolOf({}), std::nullopt);
    EXPECT_EQ(MakeFrame(H("FF 03")), H("00 00 00 02 FF 03"));
}

TEST(Framing, InboundFrames) {
    Bytes ip = filled(60, 0x45);
    Bytes body = H("FF 03 00 21");
    body.insert(body.end(), ip.begin(), ip.end());
    Bytes frame = Framed(body);
    auto in = ReadInbound(frame);
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->packet);
    EXPECT_EQ(Bytes(in->packet->begin(), in->packet->end()), ip);

    // Other protocols are no error: the result is valid but has no packet. The last case also
    // shows that the address and control bytes are not checked.
    for (const char* dropped : {"FF 03 C0 21 09 01 00 04", "FF 03 80 21 01 01 00 04", "00 00 80 57"}) {
        SCOPED_TRACE(dropped);
        Bytes f = Framed(H(dropped));
        auto d = ReadInbound(f);
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->packet);
    }
    Bytes ipcp = Framed(H("FF 03 80 21 01 01 00 04"));
    EXPECT_EQ(ReadInbound(ipcp)->protocol, 32801);

    // An empty body, a body one byte short of the PPP header, and a length of 9 with only 4 bytes
    // behind it.
    for (const char* bad : {"00 00 00 00", "00 00 00 03 FF 03 00", "00 00 00 09 FF 03 00 21"}) {
        SCOPED_TRACE(bad);
        auto r = ReadInbound(H(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "not valid ppp packet");
    }
}

}  // namespace
}  // namespace ppp
