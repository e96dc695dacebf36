/*
 * Converts between single TCP packets and large ones described by a vnet header, in both
 * directions. Segmenter takes one read: Start checks the headers and works out the number of
 * segments, then each Next builds one complete packet with its own lengths, sequence number and
 * checksums. Coalescer copies packets into one buffer with Add, which chains consecutive segments
 * of a flow into items. ItemSize and WriteItem then produce each item behind a vnet header, and
 * Clear empties the state for the next batch. Both sides rely on Sum16, whose result stays in
 * memory byte order and is therefore stored with PutSum, not PutBe16.
 */
#include "service/pkg/tunoffload/tunoffload.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tunoffload {

namespace {

constexpr std::uint8_t kProtoTcp = 6;
// Bits of the flags byte, which lies at offset 13 of the TCP header.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                       kEce = 0x40, kCwr = 0x80;
constexpr std::size_t kTcpMin = 20;
constexpr std::size_t kTcpCheck = 16;  // offset of the checksum in the TCP header

std::uint16_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void PutBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void PutBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
// Stores a Sum16 result as it lies in memory. Swapping it to big-endian here would corrupt the
// checksum on a little-endian machine.
void PutSum(std::uint8_t* p, std::uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}

// The pseudo-header's sum for a TCP segment of `tcpLen` bytes behind the IP header at `ip`.
std::uint16_t PseudoSum(const std::uint8_t* ip, bool v4, std::size_t tcpLen) {
    // The protocol and length go through htons so that they are in the same byte order as the
    // address words Sum16 reads from memory. The addresses are 8 bytes from offset 12 in IPv4 and
    // 32 bytes from offset 8 in IPv6.
    const std::uint32_t rest = std::uint32_t{htons(kProtoTcp)} + htons(static_cast<std::uint16_t>(tcpLen));
    return v4 ? Sum16(ByteView(ip + 12, 8), rest) : Sum16(ByteView(ip + 8, 32), rest);
}

// The IPv4 header checksum, recomputed in place.
void FixIpv4Checksum(std::uint8_t* ip, std::size_t ihl) {
    // The field must be zero while the header is summed, or the old checksum would count towards
    // the new one.
    ip[10] = ip[11] = 0;
    PutSum(ip + 10, static_cast<std::uint16_t>(~Sum16(ByteView(ip, ihl))));
}

}  // namespace

// Returns the folded sum without complementing it; callers that store a final checksum apply ~
// themselves. `sum` is a starting value in the same byte order as the data, such as PseudoSum's
// result. Data that includes its own correct checksum gives 0xffff, which Coalescer::Add uses to
// verify packets.
std::uint16_t Sum16(ByteView data, std::uint32_t sum) {
    // The 32-bit halves of 64-bit words added into four independent 64-bit sums, which cannot carry
    // out before 2^32 additions, so no add waits for the one before; folded at the end. Summing in
    // the data's own byte order gives the sum in that order (the one's-complement sum does not care
    // which byte of a word is the high one, as long as it is the same for every word).
    std::uint64_t a0 = sum, a1 = 0, a2 = 0, a3 = 0;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    auto halves = [](std::uint64_t w) { return (w & 0xffffffffu) + (w >> 32); };
    while (n >= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, sizeof w);
        a0 += halves(w[0]);
        a1 += halves(w[1]);
        a2 += halves(w[2]);
        a3 += halves(w[3]);
        p += 32;
        n -= 32;
    }
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        a0 += halves(w);
        p += 8;
        n -= 8;
    }
    std::uint64_t acc = a0 + a1 + a2 + a3;
    auto add = [&](std::uint64_t w) { acc += w; };
    if (n >= 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        add(w);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        add(w);
        p += 2;
        n -= 2;
    }
    // An odd last byte is paired with a zero byte after it, as the Internet checksum requires.
    // Every earlier step takes an even number of bytes, so the pairing of 16-bit words is never
    // shifted.
    if (n == 1) {
        std::uint8_t last[2] = {p[0], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        add(w);
    }
    // Each fold is done twice because the first can itself carry. For example, 0x1fffe folds to
    // 0xfffe + 1 = 0xffff, which fits in 16 bits.
    acc = (acc & 0xffffffffu) + (acc >> 32);
    acc = (acc & 0xffffffffu) + (acc >> 32);
    acc = (acc & 0xffffu) + (acc >> 16);
    acc = (acc & 0xffffu) + (acc >> 16);
    return static_cast<std::uint16_t>(acc);
}

// ---- Segmenter ----

bool Segmenter::Start(ByteView read) {
    // Reset before any check, so a read that is refused leaves a count of zero.
    next_ = count_ = 0;
    gso_ = csum_ = false;
    if (read.size() <= kVnetHdrSize) return false;
    VnetHdr h;
    std::memcpy(&h, read.data(), kVnetHdrSize);
    // This is a view into `read`, not a copy: the buffer must stay unchanged until the last
    // segment has been taken with Next.
    pkt_ = read.subspan(kVnetHdrSize);
    const std::uint8_t* b = pkt_.data();
    const std::size_t len = pkt_.size();
    const bool needsCsum = (h.flags & kFlagNeedsCsum) != 0;
    switch (h.gsoType & ~kGsoEcn) {
        case kGsoNone:
            if (needsCsum) {
                csumStart_ = h.csumStart;
                csumOffset_ = h.csumOffset;
                // The two checksum bytes must lie inside the packet, because Next writes them at
                // this position.
                if (csumStart_ + csumOffset_ + 2 > len) return false;
                csum_ = true;
            }
            count_ = 1;
            return true;
        case kGsoTcpV4:
            v4_ = true;
            break;
        case kGsoTcpV6:
            v4_ = false;
            break;
        default:
            return false;
    }
    std::size_t l4 = 0;
    if (v4_) {
        if (len < 20 || (b[0] >> 4) != 4 || b[9] != kProtoTcp) return false;
        l4 = std::size_t{b[0] & 0x0fu} * 4;
        if (l4 < 20) return false;
    } else {
        if (len < 40 || (b[0] >> 4) != 6) return false;
        // Extension headers: the transport header is where the checksum starts.
        l4 = needsCsum ? h.csumStart : 40;
        // The next-header byte at offset 6 names TCP only when no extension header comes between,
        // so it is checked only for an offset of 40.
        if (l4 < 40 || (l4 == 40 && b[6] != kProtoTcp)) return false;
    }
    if (len < l4 + kTcpMin) return false;
    // The upper four bits hold the header length in 32-bit words: 0x80 gives 8 * 4 = 32 bytes.
    const std::size_t tcpLen = std::size_t{b[l4 + 12]} / 16 * 4;
    if (tcpLen < kTcpMin || l4 + tcpLen > len || h.gsoSize == 0) return false;
    csumStart_ = l4;
    hdrLen_ = l4 + tcpLen;
    segSize_ = h.gsoSize;
    payload_ = len - hdrLen_;
    // Rounded up, so 3000 bytes in segments of 1400 give (3000 + 1399) / 1400 = 3 segments, of
    // 1400, 1400 and 200 bytes. A packet without payload still counts as one, so its headers are
    // passed on.
    count_ = payload_ == 0 ? 1 : (payload_ + segSize_ - 1) / segSize_;
    gso_ = true;
    return true;
}

// Call it only while segments remain: past the last one the unsigned subtraction would wrap.
std::size_t Segmenter::NextSize() const {
    if (!gso_) return pkt_.size();
    return hdrLen_ + std::min(segSize_, payload_ - next_ * segSize_);
}

// `out` must have room for NextSize() bytes. The size is taken before next_ advances, since
// NextSize depends on it.
std::size_t Segmenter::Next(MutableBytes out) {
    const std::size_t size = NextSize();
    std::uint8_t* o = out.data();
    if (!gso_) {
        std::memcpy(o, pkt_.data(), size);
        ++next_;
        if (csum_) {
            // The field holds the pseudo-header's sum: the sum from csum_start on, complemented.
            std::uint16_t c = static_cast<std::uint16_t>(~Sum16(ByteView(o + csumStart_, size - csumStart_)));
            // In UDP a zero checksum means that none was computed. 0xffff is the same value in
            // one's-complement arithmetic, so it verifies equally.
            if (c == 0) c = 0xffff;
            PutSum(o + csumStart_ + csumOffset_, c);
        }
        return size;
    }
    const std::size_t i = next_++;
    const std::size_t chunk = size - hdrLen_;
    std::memcpy(o, pkt_.data(), hdrLen_);
    std::memcpy(o + hdrLen_, pkt_.data() + hdrLen_ + i * segSize_, chunk);
    if (v4_) {
        PutBe16(o + 2, static_cast<std::uint16_t>(size));
        // Each segment is an IP packet of its own and gets the next identification, wrapping at 16
        // bits.
        PutBe16(o + 4, static_cast<std::uint16_t>(Be16(o + 4) + i));
        FixIpv4Checksum(o, csumStart_);
    } else {
        // The IPv6 length leaves out the fixed 40-byte header but includes extension headers.
        PutBe16(o + 4, static_cast<std::uint16_t>(size - 40));
    }
    std::uint8_t* tcp = o + csumStart_;
    // With segments of 1400 bytes, the third one (i = 2) starts 2800 after the original sequence
    // number.
    PutBe32(tcp + 4, Be32(tcp + 4) + static_cast<std::uint32_t>(i * segSize_));
    // FIN and PSH apply to the end of the data, so only the last segment keeps them; CWR is a
    // one-time signal and stays on the first alone.
    if (next_ < count_) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~(kFin | kPsh));
    if (i > 0) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~kCwr);
    const std::size_t tcpLen = size - csumStart_;
    tcp[kTcpCheck] = tcp[kTcpCheck + 1] = 0;
    const std::uint16_t sum = Sum16(ByteView(tcp, tcpLen), PseudoSum(o, v4_, tcpLen));
    PutSum(tcp + kTcpCheck, static_cast<std::uint16_t>(~sum));
    return size;
}

// ---- Coalescer ----

Coalescer::Coalescer(std::size_t capacity)
    : data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)),
      capacity_(capacity),
      pkt_(std::make_unique<Packet[]>(kMaxPackets)),
      item_(std::make_unique<Item[]>(kMaxPackets)) {}

// Only the counters are reset. Old records and bytes stay in memory and are overwritten by later
// calls to Add.
void Coalescer::Clear() {
    used_ = packets_ = items_ = openCount_ = 0;
}

// Compares IP version, addresses and the four bytes of ports. An l4 of 0 marks a packet for which
// Add found no whole TCP header, and it matches nothing.
bool Coalescer::sameFlow(const Packet& a, const Packet& b) const {
    if (a.l4 == 0 || b.l4 == 0) return false;
    const std::uint8_t* x = bytes(a);
    const std::uint8_t* y = bytes(b);
    if ((x[0] >> 4) != (y[0] >> 4)) return false;
    const bool v4 = (x[0] >> 4) == 4;
    const bool addrs = v4 ? std::memcmp(x + 12, y + 12, 8) == 0 : std::memcmp(x + 8, y + 8, 32) == 0;
    return addrs && std::memcmp(x + a.l4, y + b.l4, 4) == 0;
}

bool Coalescer::canMerge(const Item& it, const Packet& p) const {
    const Packet& f = pkt_[it.first];
    const Packet& l = pkt_[it.last];
    // A segment may be shorter than the item's first one but not longer, since a single segment
    // size describes the whole item. `total` includes the first packet's headers, so the limit
    // applies to the full merged packet.
    if (!p.mergeable || p.payload > it.segSize || it.total + p.payload > kMaxPacket) return false;
    if (p.seq != l.seq + l.payload || p.tcpLen != f.tcpLen) return false;
    const std::uint8_t* x = bytes(f);
    const std::uint8_t* y = bytes(p);
    const std::uint8_t* xt = x + f.l4;
    const std::uint8_t* yt = y + p.l4;
    // Acknowledgement number, then the window; the options as a whole.
    if (std::memcmp(xt + 8, yt + 8, 4) != 0 || std::memcmp(xt + 14, yt + 14, 2) != 0) return false;
    if (std::memcmp(xt + kTcpMin, yt + kTcpMin, f.tcpLen - kTcpMin) != 0) return false;
    // Type of service, time to live and the don't-fragment bit must agree, because WriteItem keeps
    // only the first packet's header.
    if ((x[0] >> 4) == 4) return x[1] == y[1] && x[8] == y[8] && (x[6] & 0x40) == (y[6] & 0x40);
    return std::memcmp(x, y, 4) == 0 && x[7] == y[7];  // traffic class, flow label; hop limit
}

// The item itself stays and will be written; it just accepts no more packets. Shifting the rest
// down keeps the slots in order of opening, so slot 0 is the oldest.
void Coalescer::closeFlow(std::size_t slot) {
    item_[openItems_[slot]].open = false;
    for (std::size_t i = slot + 1; i < openCount_; ++i) openItems_[i - 1] = openItems_[i];
    --openCount_;
}

bool Coalescer::Add(ByteView packet) {
    const std::size_t len = packet.size();
    if (len > kMaxPacket || len == 0) return true;  // no device takes it: dropped
    // Checked before anything changes, so after false the packet has not been taken and the
    // earlier ones are intact.
    if (packets_ == kMaxPackets || capacity_ - used_ < len) return false;
    const std::size_t idx = packets_++;
    Packet& p = pkt_[idx];
    p = Packet{};
    p.offset = static_cast<std::uint32_t>(used_);
    p.len = static_cast<std::uint32_t>(len);
    std::uint8_t* b = data_.get() + used_;
    std::memcpy(b, packet.data(), len);
    used_ += len;

    // Parse: a TCP packet with whole headers has a flow; a plain segment of one may be merged.
    bool ipOk = false;
    std::size_t l4 = 0;
    const unsigned version = b[0] >> 4;
    if (version == 4 && len >= 20) {
        const std::size_t ihl = std::size_t{b[0] & 0x0fu} * 4;
        const std::uint16_t frag = Be16(b + 6);
        // A later fragment carries no TCP header, so it gets no flow. A first fragment does get
        // one, but the more-fragments bit (0x2000) below keeps it from being merged.
        if (ihl >= 20 && b[9] == kProtoTcp && (frag & 0x1fff) == 0) {
            l4 = ihl;
            ipOk =
                ihl == 20 && (frag & 0x2000) == 0 && Be16(b + 2) == len && Sum16(ByteView(b, 20)) == 0xffff;
        }
    } else if (version == 6 && len >= 40 && b[6] == kProtoTcp) {
        l4 = 40;
        ipOk = std::size_t{Be16(b + 4)} + 40 == len;
    }
    if (l4 != 0 && len >= l4 + kTcpMin) {
        const std::size_t tcpLen = std::size_t{b[l4 + 12]} / 16 * 4;
        if (tcpLen >= kTcpMin && l4 + tcpLen <= len) {
            p.l4 = static_cast<std::uint8_t>(l4);
            p.tcpLen = static_cast<std::uint8_t>(tcpLen);
            p.flags = b[l4 + 13];
            p.seq = Be32(b + l4 + 4);
            p.payload = static_cast<std::uint16_t>(len - l4 - tcpLen);
            const bool plain =
                (p.flags & kAck) != 0 && (p.flags & (kFin | kSyn | kRst | kUrg | kEce | kCwr)) == 0;
            // A segment with a bad checksum is left for the kernel to drop.
            p.mergeable = merging_ && ipOk && plain && p.payload > 0 &&
                          Sum16(ByteView(b + l4, len - l4), PseudoSum(b, version == 4, len - l4)) == 0xffff;
        }
    }

    if (p.l4 != 0) {
        // Packets that cannot merge, such as a bare acknowledgement or a FIN, are looked up too:
        // they close their flow's item, so later data cannot be moved ahead of them. A flow thus
        // has at most one open item.
        for (std::size_t s = 0; s < openCount_; ++s) {
            Item& it = item_[openItems_[s]];
            if (!sameFlow(pkt_[it.first], p)) continue;
            if (canMerge(it, p)) {
                pkt_[it.last].next = static_cast<std::int32_t>(idx);
                it.last = static_cast<std::int32_t>(idx);
                ++it.count;
                it.total += p.payload;
                // Only the last segment may be short. After 1400 and 1400, a payload of 200 is
                // still merged but ends the item, as does PSH.
                if (p.payload < it.segSize || (p.flags & kPsh)) closeFlow(s);
                return true;
            }
            closeFlow(s);  // what follows in this flow goes after this packet
            break;
        }
    }
    const std::size_t n = items_++;
    Item& it = item_[n];
    it.first = it.last = static_cast<std::int32_t>(idx);
    it.count = 1;
    it.total = p.len;
    it.segSize = p.payload;
    it.open = p.mergeable && (p.flags & kPsh) == 0;
    if (it.open) {
        // With all slots in use, the flow opened longest ago gives up its place.
        if (openCount_ == kOpenFlows) closeFlow(0);
        openItems_[openCount_++] = static_cast<std::int32_t>(n);
    }
    return true;
}

std::size_t Coalescer::ItemSize(std::size_t i) const {
    return kVnetHdrSize + item_[i].total;
}

// `out` needs ItemSize(i) bytes. A lone packet is copied unchanged behind a zeroed vnet header; a
// merged item gets the first packet's headers followed by all payloads.
std::size_t Coalescer::WriteItem(std::size_t i, MutableBytes out) const {
    const Item& it = item_[i];
    const Packet& f = pkt_[it.first];
    std::uint8_t* o = out.data();
    VnetHdr h{};
    std::uint8_t* ip = o + kVnetHdrSize;
    std::memcpy(ip, bytes(f), f.len);
    if (it.count == 1) {
        std::memcpy(o, &h, kVnetHdrSize);
        return kVnetHdrSize + f.len;
    }
    const bool v4 = (ip[0] >> 4) == 4;
    const std::size_t hdrLen = std::size_t{f.l4} + f.tcpLen;
    std::size_t at = f.len;
    const Packet* last = &f;
    // Follows the chain built by Add until a negative index. With 40 bytes of headers and payloads
    // of 1400, 1400 and 200, `at` goes from 1440 to 2840 to 3040, which equals the item's `total`.
    for (std::int32_t k = f.next; k >= 0; k = pkt_[k].next) {
        const Packet& p = pkt_[k];
        std::memcpy(ip + at, bytes(p) + hdrLen, p.payload);
        at += p.payload;
        last = &p;
    }
    if (v4) {
        PutBe16(ip + 2, static_cast<std::uint16_t>(at));
        FixIpv4Checksum(ip, f.l4);
    } else {
        PutBe16(ip + 4, static_cast<std::uint16_t>(at - 40));
    }
    std::uint8_t* tcp = ip + f.l4;
    tcp[13] = last->flags;  // PSH, if any, came with the last segment
    // Only the pseudo-header's sum is stored, not complemented. kFlagNeedsCsum, with csumStart and
    // csumOffset, leaves the rest of the checksum to the receiver of the packet, as
    // Segmenter::Next does for its input.
    PutSum(tcp + kTcpCheck, PseudoSum(ip, v4, at - f.l4));
    h.flags = kFlagNeedsCsum;
    h.gsoType = v4 ? kGsoTcpV4 : kGsoTcpV6;
    h.hdrLen = static_cast<std::uint16_t>(hdrLen);
    h.gsoSize = it.segSize;
    h.csumStart = f.l4;
    h.csumOffset = kTcpCheck;
    std::memcpy(o, &h, kVnetHdrSize);
    return kVnetHdrSize + at;
}

}  // namespace tunoffload
