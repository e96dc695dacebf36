/*
 * Tests the checksum, the segmenter and the coalescer with packets assembled byte by byte here,
 * and checks them with a plain word-by-word checksum that does not call the library. Build turns a
 * Tcp description into an IP packet, Segments makes the consecutive packets of one flow, and Hdr
 * makes the device header put in front of a read. Segment and Coalesce run the classes through
 * their call order: Start, then Next while Pending; Add, then ItemSize and WriteItem for each
 * write. The coalescer tests feed its writes back to the segmenter, so that merging and splitting
 * have to undo one another.
 */
#include "service/pkg/tunoffload/tunoffload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tunoffload {
namespace {

using Bytes = std::vector<std::uint8_t>;

// TCP flag bits as they stand in byte 13 of the TCP header.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                       kCwr = 0x80;

// ---- An independent checksum: 16-bit big-endian words, summed one by one. ----

std::uint32_t WordSum(const std::uint8_t* p, std::size_t n) {
    // 32 bits suffice without folding on the way: 65535 bytes are at most 32768 words of at most
    // 0xffff, which stays below 2^31.
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) s += (std::uint32_t{p[i]} << 8) | p[i + 1];
    // An odd last byte is the high half of a word padded with zero: 12 34 56 sums to 0x1234 +
    // 0x5600 = 0x6834. Sums of two pieces may therefore be added only when the first has an even
    // length.
    if (n % 2) s += std::uint32_t{p[n - 1]} << 8;
    return s;
}
// Folds the carries back in until 16 bits remain. One round may carry again: 0x1ffff gives
// 0x10000, then 1. A sum other than zero does not fold to 0.
std::uint16_t Fold(std::uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}
std::uint16_t Get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
// Keeps the low 16 bits of `v` and drops the rest; Put32 relies on this for its lower half.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    Put16(b, at, v >> 16);
    Put16(b, at + 2, v);
}

// The fast sum against the word-by-word one: every length class of its loops, odd lengths, starts
// off any alignment, sums given in, and all-ones data whose every add carries.
TEST(TunOffloadChecksum, Sum16MatchesTheWordSum) {
    // The spare 16 bytes leave room for the longest length at the highest start: 65535 + 7 =
    // 65542.
    Bytes buf(65536 + 16);
    // A fixed seed gives the same bytes on each run. The byte is taken from bit 16 up because the
    // low bits of such a generator repeat after short periods.
    std::uint32_t x = 12345;
    for (auto& b : buf) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    Bytes ones(buf.size(), 0xff);
    const std::size_t lengths[] = {0,  1,  2,  3,  4,  5,  7,  8,    9,    15,
                                   31, 32, 33, 39, 63, 64, 65, 1499, 1500, 65535};
    const std::size_t starts[] = {0, 1, 2, 3, 5, 7};
    // Starting sums as byte pairs in memory order, the order in which Sum16 takes and returns its
    // sum.
    const std::uint8_t given[][2] = {{0, 0}, {0xff, 0xff}, {0x12, 0x34}, {0xfe, 0x01}};
    for (const Bytes* data : {&buf, &ones}) {
        for (std::size_t len : lengths) {
            for (std::size_t at : starts) {
                for (const auto& g : given) {
                    // Loaded and stored with memcpy, so the test holds on hosts of either byte
                    // order.
                    std::uint16_t in;
                    std::memcpy(&in, g, 2);
                    const std::uint16_t got = Sum16(ByteView(data->data() + at, len), in);
                    std::uint8_t out[2];
                    std::memcpy(out, &got, 2);
                    // The reference reads the given pair as one more big-endian word. The
                    // comparison tells 0 from 0xffff, though both are zero in one's complement:
                    // length 0 with ff ff given must return ff ff.
                    const std::uint32_t want =
                        Fold(WordSum(data->data() + at, len) + ((std::uint32_t{g[0]} << 8) | g[1]));
                    ASSERT_EQ((out[0] << 8) | out[1], want)
                        << "length " << len << " start " << at << " ones " << (data == &ones);
                }
            }
        }
    }
}

// Sum of the pseudo-header of the transport header at `l4` (IPv4 or IPv6 without extensions).
std::uint32_t PseudoWords(const Bytes& ip, std::size_t l4, std::uint8_t proto) {
    const bool v4 = (ip[0] >> 4) == 4;
    // Taken from the vector's size and not from the IP header, so `ip` must hold exactly one
    // packet with nothing behind it.
    const std::size_t len = ip.size() - l4;
    // Source and destination stand next to each other: 8 bytes from offset 12 in IPv4, 32 bytes
    // from offset 8 in IPv6.
    std::uint32_t s = v4 ? WordSum(ip.data() + 12, 8) : WordSum(ip.data() + 8, 32);
    return s + proto + static_cast<std::uint32_t>(len);
}
// Sums the header with its stored checksum included. The field holds the complement of the rest,
// so a correct header folds to 0xffff.
bool Ipv4HeaderValid(const Bytes& ip) {
    return Fold(WordSum(ip.data(), (ip[0] & 15u) * 4)) == 0xffff;
}
// The same rule for the transport checksum: pseudo-header, header, stored checksum and payload
// together must fold to 0xffff.
bool L4Valid(const Bytes& ip, std::size_t l4, std::uint8_t proto) {
    return Fold(PseudoWords(ip, l4, proto) + WordSum(ip.data() + l4, ip.size() - l4)) == 0xffff;
}

// ---- Packets ----

struct Tcp {
    // The defaults describe an IPv4 segment that may merge: 20 bytes of IP header, 32 of TCP
    // header and 1368 of payload, 1420 in all.
    int version = 4;
    std::uint16_t sport = 40000, dport = 5201;
    std::uint32_t seq = 1000, ack = 77;
    std::uint8_t flags = kAck;
    std::uint16_t window = 512;
    std::size_t payload = 1368;
    // The length must be a multiple of four, since the header length is stored in 32-bit words.
    // These 12 bytes make the 32-byte TCP header that the tests below count on.
    Bytes options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps
    std::uint8_t ttl = 64, tos = 0;
    std::uint16_t id = 100;
    // A multiple of four as well; Build ignores it for IPv6.
    std::size_t ipOptions = 0;  // bytes of IPv4 options (NOPs)
    std::uint8_t lastAddrByte = 1;
    char fill = 'a';
};

// Builds a complete packet with valid checksums. The order matters: a checksum is computed while
// its own field is still zero and after the bytes it covers are in place, so the TCP checksum
// comes last.
Bytes Build(const Tcp& t) {
    const bool v4 = t.version == 4;
    const std::size_t l3 = v4 ? 20 + t.ipOptions : 40;
    const std::size_t l4 = 20 + t.options.size();
    Bytes b(l3 + l4 + t.payload, 0);
    if (v4) {
        // Version 4 and the header length in 32-bit words: 20 bytes give 0x45, 24 bytes give 0x46.
        b[0] = static_cast<std::uint8_t>(0x40 | (l3 / 4));
        b[1] = t.tos;
        Put16(b, 2, static_cast<std::uint32_t>(b.size()));
        Put16(b, 4, t.id);
        b[6] = 0x40;  // DF
        b[8] = t.ttl;
        b[9] = 6;
        const std::uint8_t addr[8] = {10, 0, 0, 1, 10, 0, 0, t.lastAddrByte};
        std::memcpy(&b[12], addr, 8);
        for (std::size_t i = 20; i < l3; ++i) b[i] = 1;  // NOP options
        Put16(b, 10, static_cast<std::uint16_t>(~Fold(WordSum(b.data(), l3))));
    } else {
        b[0] = 0x60;
        b[1] = t.tos;
        // The IPv6 length leaves out the 40-byte header, whereas the IPv4 length above counts the
        // whole packet.
        Put16(b, 4, static_cast<std::uint32_t>(b.size() - 40));
        b[6] = 6;
        b[7] = t.ttl;
        b[8] = 0xfd;
        b[23] = 1;
        b[24] = 0xfd;
        b[39] = t.lastAddrByte;
    }
    Put16(b, l3, t.sport);
    Put16(b, l3 + 2, t.dport);
    Put32(b, l3 + 4, t.seq);
    Put32(b, l3 + 8, t.ack);
    // The header length in words fills the upper four bits: 32 bytes give 0x80.
    b[l3 + 12] = static_cast<std::uint8_t>((l4 / 4) << 4);
    b[l3 + 13] = t.flags;
    Put16(b, l3 + 14, t.window);
    std::copy(t.options.begin(), t.options.end(), b.begin() + static_cast<long>(l3 + 20));
    // The byte depends on its sequence number, not on its place in the packet, so a stream has the
    // same content however it is cut. Sequence number 2368 gives 'a' + 22 whether it is byte 1368
    // of a packet starting at 1000 or byte 0 of the next one.
    for (std::size_t i = 0; i < t.payload; ++i)
        b[l3 + l4 + i] = static_cast<std::uint8_t>(t.fill + (t.seq + i) % 23);
    Put16(b, l3 + 16,
          static_cast<std::uint16_t>(~Fold(PseudoWords(b, l3, 6) + WordSum(b.data() + l3, b.size() - l3))));
    return b;
}

// Consecutive segments of one flow, each `mss` bytes but the last (`total` payload bytes).
std::vector<Bytes> Segments(Tcp t, std::size_t total, std::size_t mss) {
    // The payload set in `t` is ignored and its flags go to all the segments; a `total` of 0 gives
    // none. With 3000 bytes by 1000 and the default start, the sequence numbers are 1000, 2000 and
    // 3000.
    std::vector<Bytes> out;
    for (std::size_t done = 0; done < total; done += mss) {
        Tcp s = t;
        s.payload = std::min(mss, total - done);
        s.seq = t.seq + static_cast<std::uint32_t>(done);
        // Identifications count up by one, as the segmenter numbers its output; a merged flow
        // could not split back into equal bytes otherwise.
        s.id = static_cast<std::uint16_t>(t.id + out.size());
        out.push_back(Build(s));
    }
    return out;
}

// hdrLen stays 0, so the splits expected from these reads must come out without its help.
Bytes Hdr(std::uint8_t flags, std::uint8_t gso, std::uint16_t gsoSize, std::uint16_t start,
          std::uint16_t off) {
    VnetHdr h{};
    h.flags = flags;
    h.gsoType = gso;
    h.gsoSize = gsoSize;
    h.csumStart = start;
    h.csumOffset = off;
    Bytes b(kVnetHdrSize);
    // Copied as it lies in memory, since this header is in host byte order, unlike the packet
    // fields written with Put16.
    std::memcpy(b.data(), &h, kVnetHdrSize);
    return b;
}
VnetHdr HdrOf(const Bytes& item) {
    VnetHdr h;
    std::memcpy(&h, item.data(), kVnetHdrSize);
    return h;
}

// A refused read gives an empty vector, which callers notice by the count. The segmenter only
// keeps a view of the bytes, so `read` must outlive the loop.
std::vector<Bytes> Segment(const Bytes& read) {
    Segmenter s;
    std::vector<Bytes> out;
    if (!s.Start(read)) return out;
    while (s.Pending()) {
        Bytes b(s.NextSize());
        EXPECT_EQ(s.Next(b), b.size());
        out.push_back(std::move(b));
    }
    return out;
}

// Runs one batch through a new coalescer of default capacity. The largest batch here, 60 packets
// of 1420 bytes, is far below 1 MiB, so an Add that fails is an error.
std::vector<Bytes> Coalesce(const std::vector<Bytes>& packets) {
    Coalescer c;
    for (const auto& p : packets) EXPECT_TRUE(c.Add(p));
    std::vector<Bytes> items;
    for (std::size_t i = 0; i < c.Items(); ++i) {
        Bytes b(c.ItemSize(i));
        EXPECT_EQ(c.WriteItem(i, b), b.size());
        items.push_back(std::move(b));
    }
    return items;
}

std::size_t L4Of(const Bytes& ip) {
    return (ip[0] >> 4) == 4 ? (ip[0] & 15u) * 4 : 40;
}

// What the kernel does with a write carrying F_NEEDS_CSUM: the sum from csum_start on, complemented.
Bytes CompleteChecksum(Bytes item) {
    const auto h = HdrOf(item);
    Bytes ip(item.begin() + kVnetHdrSize, item.end());
    // The field already holds the pseudo-header's sum and is summed along with the rest, so the
    // result covers the pseudo-header without computing it here.
    if (h.flags & kFlagNeedsCsum)
        Put16(ip, h.csumStart + h.csumOffset,
              static_cast<std::uint16_t>(~Fold(WordSum(ip.data() + h.csumStart, ip.size() - h.csumStart))));
    return ip;
}

// ---- Segmenter ----

struct SegmentCase {
    const char* name;
    int version;
    std::size_t total, mss;
    std::uint8_t flags;
};

// Builds a super-packet as the device would deliver it and checks each segment's lengths,
// identification, sequence number, flags and checksums, then that the payloads joined give the
// original.
TEST(TunOffloadSegment, SplitsSuperPacketsIntoValidSegments) {
    // The 64 KiB case fills the largest IPv4 packet: 65483 bytes of payload make 47 full segments
    // and a last one of 1187. The v6 short last leaves a single byte for its eighth segment.
    const SegmentCase cases[] = {
        {"v4 exact", 4, 1368 * 4, 1368, kAck},
        {"v4 short last, PSH FIN CWR", 4, 1368 * 10 + 100, 1368, kAck | kPsh | kFin | kCwr},
        {"v4 64 KiB", 4, 65535 - 52, 1368, kAck | kPsh},
        {"v6 short last", 6, 1348 * 7 + 1, 1348, kAck | kPsh},
        {"v6 one segment", 6, 500, 1348, kAck},
        {"v4 no payload", 4, 0, 1368, kAck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tcp t;
        t.version = c.version;
        t.flags = c.flags;
        t.payload = c.total;
        // 4096 below the wrap: with 1368 bytes per segment the fourth one starts at 4104 past this
        // value, which is sequence number 8.
        t.seq = 0xfffff000;  // wraps within the packet
        // The identification wraps too: 0xfffe, 0xffff, 0.
        t.id = 0xfffe;
        Bytes super = Build(t);
        const std::size_t l4 = L4Of(super);
        // The kernel leaves the pseudo-header's sum in the field (CHECKSUM_PARTIAL).
        Put16(super, l4 + 16, Fold(PseudoWords(super, l4, 6)));
        Bytes read = Hdr(kFlagNeedsCsum, c.version == 4 ? kGsoTcpV4 : kGsoTcpV6,
                         static_cast<std::uint16_t>(c.mss), static_cast<std::uint16_t>(l4), 16);
        read.insert(read.end(), super.begin(), super.end());
        const auto segs = Segment(read);
        // Rounded up, except that a super-packet without payload still stands for one packet.
        const std::size_t want = c.total == 0 ? 1 : (c.total + c.mss - 1) / c.mss;
        ASSERT_EQ(segs.size(), want);
        const std::size_t hdr = l4 + 32;
        Bytes payload;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& s = segs[i];
            const bool last = i + 1 == segs.size();
            EXPECT_EQ(s.size() - hdr, last ? c.total - i * c.mss : c.mss);
            if (c.version == 4) {
                EXPECT_EQ(Get16(s, 2), s.size());
                EXPECT_EQ(Get16(s, 4), static_cast<std::uint16_t>(0xfffe + i));
                EXPECT_TRUE(Ipv4HeaderValid(s));
            } else {
                EXPECT_EQ(Get16(s, 4), s.size() - 40);
            }
            EXPECT_EQ(Get32(s, l4 + 4), static_cast<std::uint32_t>(0xfffff000u + i * c.mss));
            std::uint8_t f = c.flags;
            // FIN and PSH belong to the end of the data and stay on the last segment only, while
            // CWR is kept on the first alone. ACK PSH FIN CWR over 11 segments becomes ACK CWR,
            // nine times ACK, then ACK PSH FIN.
            if (!last) f &= static_cast<std::uint8_t>(~(kFin | kPsh));
            if (i > 0) f &= static_cast<std::uint8_t>(~kCwr);
            EXPECT_EQ(s[l4 + 13], f);
            EXPECT_TRUE(L4Valid(s, l4, 6));
            payload.insert(payload.end(), s.begin() + static_cast<long>(hdr), s.end());
        }
        EXPECT_EQ(payload, Bytes(super.begin() + static_cast<long>(hdr), super.end()));
    }
}

TEST(TunOffloadSegment, PlainPacketsPassWithTheirChecksumCompleted) {
    // UDP over IPv4 with the pseudo-header sum in its field, as CHECKSUM_PARTIAL leaves it.
    Bytes udp(20 + 8 + 37, 0);
    udp[0] = 0x45;
    Put16(udp, 2, static_cast<std::uint32_t>(udp.size()));
    udp[8] = 64;
    udp[9] = 17;
    udp[12] = 10, udp[15] = 1, udp[16] = 10, udp[19] = 2;
    Put16(udp, 10, static_cast<std::uint16_t>(~Fold(WordSum(udp.data(), 20))));
    Put16(udp, 20, 5000);
    Put16(udp, 22, 6000);
    Put16(udp, 24, udp.size() - 20);
    for (std::size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<std::uint8_t>(i * 7);
    Put16(udp, 26, Fold(PseudoWords(udp, 20, 17)));
    // The UDP header starts at 20 and its checksum field is 6 bytes into it.
    Bytes read = Hdr(kFlagNeedsCsum, kGsoNone, 0, 20, 6);
    read.insert(read.end(), udp.begin(), udp.end());
    auto segs = Segment(read);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_TRUE(L4Valid(segs[0], 20, 17));
    // The bytes ahead of the checksum field at 20 + 6 = 26 must be unchanged; those behind it are
    // covered by the checksum test above.
    EXPECT_TRUE(std::equal(segs[0].begin(), segs[0].begin() + 26, udp.begin()));

    // No flag: the bytes as they came, checksum untouched.
    Tcp t;
    t.version = 6;
    const Bytes tcp = Build(t);
    read = Hdr(0, kGsoNone, 0, 0, 0);
    read.insert(read.end(), tcp.begin(), tcp.end());
    segs = Segment(read);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], tcp);
}

// Each read breaks one condition of Start, which must refuse it whole and leave nothing to take.
TEST(TunOffloadSegment, RejectsWhatItCannotSplit) {
    Tcp t;
    const Bytes v4 = Build(t);
    auto with = [](Bytes hdr, const Bytes& pkt) {
        hdr.insert(hdr.end(), pkt.begin(), pkt.end());
        return hdr;
    };
    Segmenter s;
    EXPECT_FALSE(s.Start(Hdr(0, 0, 0, 0, 0)));                         // header alone
    EXPECT_FALSE(s.Start(with(Hdr(1, kGsoUdp, 1200, 20, 6), v4)));     // UFO
    EXPECT_FALSE(s.Start(with(Hdr(1, kGsoUdpL4, 1200, 20, 6), v4)));   // USO: not enabled
    EXPECT_FALSE(s.Start(with(Hdr(1, kGsoTcpV6, 1368, 20, 16), v4)));  // version mismatch
    EXPECT_FALSE(s.Start(with(Hdr(1, kGsoTcpV4, 0, 20, 16), v4)));     // no gso_size
    EXPECT_FALSE(s.Start(with(Hdr(1, kGsoNone, 0, 20, 9999), v4)));    // field outside
    // 30 bytes end in the middle of the TCP header, 10 bytes into it.
    EXPECT_FALSE(s.Start(with(Hdr(1, kGsoTcpV4, 1368, 20, 16), Bytes(v4.begin(), v4.begin() + 30))));
    EXPECT_FALSE(s.Pending());
}

// ---- Coalescer ----

TEST(TunOffloadCoalesce, SegmentsMergeIntoOneSuperPacketAndSplitBack) {
    struct Case {
        const char* name;
        int version;
        std::size_t total, mss;
        std::uint8_t lastFlags;
    } cases[] = {
        {"v4 exact", 4, 1368 * 8, 1368, kAck},
        {"v4 short last with PSH", 4, 1368 * 5 + 3, 1368, kAck | kPsh},
        {"v6 short last", 6, 1348 * 20 + 700, 1348, kAck},
        {"v4 up to 64 KiB", 4, 1368 * 47, 1368, kAck},  // 47 * 1368 + 52 = 64348
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tcp t;
        t.version = c.version;
        auto segs = Segments(t, c.total, c.mss);
        segs.back()[L4Of(segs.back()) + 13] = c.lastFlags;
        // Rebuild the last one's checksum for its flags.
        {
            Tcp last = t;
            last.flags = c.lastFlags;
            // For five full segments and 3 bytes, the last one starts at 1000 + 5 * 1368 = 7840.
            last.seq = t.seq + static_cast<std::uint32_t>((segs.size() - 1) * c.mss);
            last.payload = c.total - (segs.size() - 1) * c.mss;
            last.id = static_cast<std::uint16_t>(t.id + segs.size() - 1);
            segs.back() = Build(last);
        }
        const auto items = Coalesce(segs);
        ASSERT_EQ(items.size(), 1u);
        const auto h = HdrOf(items[0]);
        const std::size_t l4 = L4Of(segs[0]);
        EXPECT_EQ(h.flags, kFlagNeedsCsum);
        EXPECT_EQ(h.gsoType, c.version == 4 ? kGsoTcpV4 : kGsoTcpV6);
        EXPECT_EQ(h.gsoSize, c.mss);
        // Both headers together: 52 bytes for IPv4, 72 for IPv6.
        EXPECT_EQ(h.hdrLen, l4 + 32);
        EXPECT_EQ(h.csumStart, l4);
        EXPECT_EQ(h.csumOffset, 16);
        Bytes ip(items[0].begin() + kVnetHdrSize, items[0].end());
        // The headers appear once, followed by the payload of all the segments.
        EXPECT_EQ(ip.size(), l4 + 32 + c.total);
        if (c.version == 4) {
            EXPECT_EQ(Get16(ip, 2), ip.size());
            EXPECT_TRUE(Ipv4HeaderValid(ip));
        } else {
            EXPECT_EQ(Get16(ip, 4), ip.size() - 40);
        }
        // The super-packet carries the last segment's flags; the segmenter can then put a PSH back
        // where it was.
        EXPECT_EQ(ip[l4 + 13], c.lastFlags);
        // CHECKSUM_PARTIAL: the field holds the pseudo-header's sum; completed, the checksum is valid.
        EXPECT_EQ(Get16(ip, l4 + 16), Fold(PseudoWords(ip, l4, 6)));
        EXPECT_TRUE(L4Valid(CompleteChecksum(items[0]), l4, 6));
        // What the other end's device hands out again: the same segments, byte for byte.
        EXPECT_EQ(Segment(items[0]), segs);
    }
}

TEST(TunOffloadCoalesce, KeepsApartWhatMustNotMerge) {
    // Each case: two or three packets built from one flow, changed as named; the expected packet
    // count of every write in order.
    auto base = [] {
        Tcp t;
        t.payload = 1000;
        return t;
    };
    // The default step equals the payload of base(), so the packet directly continues the one
    // before it.
    auto next = [](Tcp t, std::uint32_t by = 1000) {
        t.seq += by;
        t.id++;
        return t;
    };
    struct Case {
        const char* name;
        std::vector<Tcp> packets;
        std::vector<std::size_t> counts;
    };
    std::vector<Case> cases;
    // Changes only the second of two consecutive packets, so the named difference alone decides
    // whether they merge.
    auto second = [&](const char* name, auto change, std::vector<std::size_t> counts) {
        Tcp a = base();
        Tcp b = next(a);
        change(b);
        cases.push_back({name, {a, b}, counts});
    };
    second("mergeable", [](Tcp&) {}, {2});
    second("gap in sequence", [](Tcp& t) { t.seq += 1; }, {1, 1});
    second("overlap", [](Tcp& t) { t.seq -= 1; }, {1, 1});
    second("other port", [](Tcp& t) { t.sport++; }, {1, 1});
    second("other address", [](Tcp& t) { t.lastAddrByte = 9; }, {1, 1});
    second("other ACK", [](Tcp& t) { t.ack++; }, {1, 1});
    second("other window", [](Tcp& t) { t.window++; }, {1, 1});
    second("other options", [](Tcp& t) { t.options[11] = 3; }, {1, 1});
    second("other options length", [](Tcp& t) { t.options.resize(8, 1); }, {1, 1});
    second("SYN", [](Tcp& t) { t.flags |= kSyn; }, {1, 1});
    second("FIN", [](Tcp& t) { t.flags |= kFin; }, {1, 1});
    second("RST", [](Tcp& t) { t.flags |= kRst; }, {1, 1});
    second("URG", [](Tcp& t) { t.flags |= kUrg; }, {1, 1});
    second("CWR", [](Tcp& t) { t.flags |= kCwr; }, {1, 1});
    second("no ACK", [](Tcp& t) { t.flags = kPsh; }, {1, 1});
    second("IP options", [](Tcp& t) { t.ipOptions = 4; }, {1, 1});
    second("other TTL", [](Tcp& t) { t.ttl = 63; }, {1, 1});
    second("other TOS", [](Tcp& t) { t.tos = 0x10; }, {1, 1});
    // A super-packet has one segment size that only its last segment may fall short of, so a
    // longer one cannot be appended.
    second("longer", [](Tcp& t) { t.payload = 1001; }, {1, 1});
    second("no payload", [](Tcp& t) { t.payload = 0; }, {1, 1});
    {
        Tcp a = base(), b = next(a), c = next(b);
        b.payload = 999;  // shorter, then one more: the short one ends the super-packet
        // Moved back by one to follow the 999 bytes without a gap: the packet is refused for the
        // short segment before it, not for its sequence number.
        c.seq -= 1;
        cases.push_back({"shorter middle", {a, b, c}, {2, 1}});
        Tcp d = base(), e = next(d), f = next(e);
        e.payload = 1200;
        // The middle one starts at 2000 with 1200 bytes, so this one moves to 3200. The first
        // packet stays alone, and the two of 1200 bytes form a super-packet with their own segment
        // size.
        f.seq += 200;
        f.payload = 1200;
        cases.push_back({"longer middle", {d, e, f}, {1, 2}});
        Tcp g = base(), h = next(g), i = next(h);
        g.flags |= kPsh;
        cases.push_back({"PSH ends it", {g, h, i}, {1, 2}});
        Tcp v6 = base();
        v6.version = 6;
        Tcp v6b = next(v6);
        v6b.ttl = 1;
        cases.push_back({"v6 hop limit", {v6, v6b}, {1, 1}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> packets;
        for (const auto& t : c.packets) packets.push_back(Build(t));
        const auto items = Coalesce(packets);
        std::vector<std::size_t> counts;
        std::vector<Bytes> back;
        // Splitting a write back shows how many packets it stands for. A write of a single packet
        // must carry a zero header, with no offload asked for.
        for (const auto& item : items) {
            auto segs = Segment(item);
            counts.push_back(segs.size());
            back.insert(back.end(), segs.begin(), segs.end());
            if (segs.size() == 1) {
                const auto h = HdrOf(item);
                EXPECT_EQ(h.flags, 0);
                EXPECT_EQ(h.gsoType, kGsoNone);
            }
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(back, packets);  // nothing changed, nothing reordered
    }
}

TEST(TunOffloadCoalesce, BadChecksumsAndFragmentsPassUnmerged) {
    Tcp t;
    t.payload = 1000;
    auto segs = Segments(t, 3000, 1000);
    // The headers take 20 + 32 = 52 bytes, so this is payload byte 8. The third segment stays
    // alone too, as the first one ends where the damaged one starts.
    segs[1][60] ^= 1;  // payload byte: the TCP checksum no longer holds
    EXPECT_EQ(Coalesce(segs).size(), 3u);
    segs = Segments(t, 3000, 1000);
    segs[1][6] |= 0x20;  // more fragments
    // The header checksum is recomputed over a zeroed field so that the fragment bit, not a bad
    // header, is what keeps the packet apart. The TCP checksum does not cover these bytes and
    // still holds.
    Put16(segs[1], 10, 0);
    Put16(segs[1], 10, static_cast<std::uint16_t>(~Fold(WordSum(segs[1].data(), 20))));
    EXPECT_EQ(Coalesce(segs).size(), 3u);
}

TEST(TunOffloadCoalesce, SizeLimitStartsANewSuperPacket) {
    Tcp t;
    // 47 segments make 47 * 1368 + 52 = 64348 bytes; one more would make 65716, above kMaxPacket.
    // The other 13 go into the second write.
    const auto segs = Segments(t, 1368 * 60, 1368);  // 60 segments: 47 fit in 64 KiB
    const auto items = Coalesce(segs);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_LE(items[0].size() - kVnetHdrSize, kMaxPacket);
    std::vector<Bytes> back = Segment(items[0]);
    EXPECT_EQ(back.size(), 47u);
    auto rest = Segment(items[1]);
    back.insert(back.end(), rest.begin(), rest.end());
    EXPECT_EQ(back, segs);
}

TEST(TunOffloadCoalesce, InterleavedFlowsMergeEachInItsOrder) {
    Tcp a;
    a.payload = 1000;
    Tcp b = a;
    b.version = 6;
    b.seq = 5;
    auto as = Segments(a, 3000, 1000);
    auto bs = Segments(b, 2000, 1000);
    // Not TCP: an ICMP echo request.
    Bytes icmp(28, 0);
    icmp[0] = 0x45;
    Put16(icmp, 2, 28);
    icmp[9] = 1;
    icmp[20] = 8;
    // Writes stand in the order of their first packets, so later segments join a super-packet
    // ahead of packets from other flows; order is kept within a flow, not between flows.
    const auto items = Coalesce({as[0], bs[0], icmp, as[1], bs[1], as[2]});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(Segment(items[0]), as);
    EXPECT_EQ(Segment(items[1]), bs);
    EXPECT_EQ(Bytes(items[2].begin() + kVnetHdrSize, items[2].end()), icmp);
    EXPECT_EQ(HdrOf(items[2]).gsoType, kGsoNone);

    // A packet of the flow that cannot join ends its super-packet: the next segment goes after it.
    Tcp ackOnly = a;
    ackOnly.payload = 0;
    // Sequence number 3000, where as[2] starts as well, because a packet without payload uses
    // none. as[2] would still continue as[1] by number, but merging it there would send it ahead
    // of this ACK.
    ackOnly.seq += 2000;
    const Bytes pure = Build(ackOnly);
    const auto split = Coalesce({as[0], as[1], pure, as[2]});
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(Segment(split[0]), std::vector<Bytes>(as.begin(), as.begin() + 2));
    EXPECT_EQ(Segment(split[1]), std::vector<Bytes>{pure});
    EXPECT_EQ(Segment(split[2]), std::vector<Bytes>{as[2]});
}

TEST(TunOffloadCoalesce, FullBatchAsksForAWriteAndMergingCanBeOff) {
    Tcp t;
    t.payload = 1000;
    const auto segs = Segments(t, 10000, 1000);
    // A packet takes 52 + 1000 = 1052 bytes, so three fit with 10 bytes to spare and the fourth is
    // refused.
    Coalescer c(3 * 1052 + 10);
    EXPECT_TRUE(c.Add(segs[0]));
    EXPECT_TRUE(c.Add(segs[1]));
    EXPECT_TRUE(c.Add(segs[2]));
    EXPECT_FALSE(c.Add(segs[3]));
    // The refused Add leaves the batch as it was, ready to be written out.
    EXPECT_EQ(c.Items(), 1u);
    EXPECT_EQ(c.ItemPackets(0), 3u);
    c.Clear();
    EXPECT_TRUE(c.Empty());
    c.SetMerging(false);
    EXPECT_TRUE(c.Add(segs[3]));
    EXPECT_TRUE(c.Add(segs[4]));
    // These two segments follow each other and would merge with merging on.
    ASSERT_EQ(c.Items(), 2u);
    Bytes out(c.ItemSize(1));
    c.WriteItem(1, out);
    EXPECT_EQ(Bytes(out.begin() + kVnetHdrSize, out.end()), segs[4]);
}

}  // namespace
}  // namespace tunoffload
