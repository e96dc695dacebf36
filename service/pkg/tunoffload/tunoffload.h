// TCP offloads of a TUN device opened with IFF_VNET_HDR (TUNSETOFFLOAD TUN_F_CSUM|TUN_F_TSO4|TUN_F_TSO6):
// every read and write of such a device starts with a struct virtio_net_hdr, and one read or write
// may carry up to 64 KiB of one TCP flow as a single super-packet. What travels elsewhere stays
// plain IP packets of at most the MTU:
//   - Segmenter turns one read (header + packet) into the packets it stands for, completing the
//     checksums the kernel left to the device;
//   - Coalescer gathers the packets of one burst and writes consecutive segments of a TCP flow as
//     one super-packet, every other packet as it came (with a zero header).
// Pure: no descriptors, no allocation after construction, no logging.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tunoffload {

using ByteView = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// The header in front of every packet of a device with IFF_VNET_HDR: struct virtio_net_hdr of
// <linux/virtio_net.h> (whose C declarations do not compile as C++), fields in host byte order.
struct VnetHdr {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t hdrLen = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t csumStart = 0;
    std::uint16_t csumOffset = 0;
};
static_assert(sizeof(VnetHdr) == 10);
inline constexpr std::uint8_t kFlagNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
inline constexpr std::uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr std::uint8_t kGsoUdp = 3;         // VIRTIO_NET_HDR_GSO_UDP
inline constexpr std::uint8_t kGsoTcpV6 = 4;       // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr std::uint8_t kGsoUdpL4 = 5;       // VIRTIO_NET_HDR_GSO_UDP_L4
inline constexpr std::uint8_t kGsoEcn = 0x80;      // VIRTIO_NET_HDR_GSO_ECN

// The kernel's default header size (TUNSETVNETHDRSZ is left alone).
inline constexpr std::size_t kVnetHdrSize = sizeof(VnetHdr);
// The largest IP packet, and super-packet, one read or write carries.
inline constexpr std::size_t kMaxPacket = 65535;
// A read buffer that takes any read of such a device whole (the kernel's super-packets stay within
// 64 KiB).
inline constexpr std::size_t kReadSize = kVnetHdrSize + (64 << 10) + 256;

// The Internet checksum's 16-bit one's-complement sum of `data` added to `sum`, not complemented;
// in the byte order of the data (store it with memcpy). Exposed for the pseudo-header sums.
std::uint16_t Sum16(ByteView data, std::uint32_t sum = 0);

// Splits one read of a device with the header into IP packets: one for gso_type NONE (its
// checksum completed when the header asks for it), or the MTU-sized segments of a TCP
// super-packet (TCPV4/TCPV6, with or without the ECN bit).
class Segmenter {
  public:
    // Takes one read; its bytes must stay untouched until the last Next. False when the read is not
    // something this splits (too short, an unknown gso_type, headers that do not match it): the
    // read is to be dropped, as a corrupt packet would be.
    bool Start(ByteView read);
    // Packets left to take from the current read.
    bool Pending() const { return next_ < count_; }
    // The size of the next packet.
    std::size_t NextSize() const;
    // Writes the next packet into `out`, which holds at least NextSize() bytes; returns its size.
    std::size_t Next(MutableBytes out);

  private:
    ByteView pkt_;
    bool gso_ = false;
    bool csum_ = false;  // NONE with NEEDS_CSUM: complete the checksum at csum_start/csum_offset
    bool v4_ = false;
    std::size_t csumStart_ = 0, csumOffset_ = 0;
    std::size_t hdrLen_ = 0;   // IP and TCP headers of a super-packet
    std::size_t segSize_ = 0;  // payload per segment
    std::size_t payload_ = 0;  // payload of the whole super-packet
    std::size_t count_ = 0, next_ = 0;
};

// Gathers IP packets (copied into its own memory) and hands them back as device writes.
class Coalescer {
  public:
    static constexpr std::size_t kMaxPackets = 1024;
    // Flows that may still take a segment at one time; the oldest is closed past that.
    static constexpr std::size_t kOpenFlows = 16;

    // `capacity`: bytes of packets one batch holds (allocated here, once).
    explicit Coalescer(std::size_t capacity = 1 << 20);

    // Copies one IP packet into the batch. False when the batch is full: write it out, Clear, and
    // Add again. A packet larger than kMaxPacket is never taken.
    bool Add(ByteView packet);
    bool Empty() const { return packets_ == 0; }
    // The device writes of the batch, in an order that keeps every flow's packets in theirs.
    std::size_t Items() const { return items_; }
    // Bytes of write `i`: header and packet.
    std::size_t ItemSize(std::size_t i) const;
    // IP packets that write `i` stands for.
    std::size_t ItemPackets(std::size_t i) const { return item_[i].count; }
    // Writes the header and the (super-)packet of write `i` into `out` (at least ItemSize(i)
    // bytes); returns the size.
    std::size_t WriteItem(std::size_t i, MutableBytes out) const;
    void Clear();

    // Off: every packet is its own write (for a device that refused a super-packet).
    void SetMerging(bool on) { merging_ = on; }

  private:
    struct Packet {
        std::uint32_t offset = 0;  // in data_
        std::uint32_t len = 0;
        std::uint32_t seq = 0;
        std::uint16_t payload = 0;
        std::uint8_t l4 = 0;      // IP header length; 0: no TCP packet with whole headers
        std::uint8_t tcpLen = 0;  // TCP header length
        std::uint8_t flags = 0;
        bool mergeable = false;  // a segment that may join a super-packet
        std::int32_t next = -1;  // the next packet of the same write
    };
    struct Item {
        std::int32_t first = -1, last = -1;
        std::uint32_t count = 0;
        std::uint32_t total = 0;  // IP length of the super-packet
        std::uint16_t segSize = 0;
        bool open = false;  // may take another segment
    };

    const std::uint8_t* bytes(const Packet& p) const { return data_.get() + p.offset; }
    bool sameFlow(const Packet& a, const Packet& b) const;
    bool canMerge(const Item& it, const Packet& p) const;
    void closeFlow(std::size_t slot);

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::unique_ptr<Packet[]> pkt_;
    std::unique_ptr<Item[]> item_;
    std::size_t packets_ = 0, items_ = 0;
    std::array<std::int32_t, kOpenFlows> openItems_{};  // items that may take a segment
    std::size_t openCount_ = 0;
    bool merging_ = true;
};

}  // namespace tunoffload
