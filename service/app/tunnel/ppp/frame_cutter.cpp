/*
 * Cuts a length-prefixed byte stream into frames inside one fixed buffer, and writes and reads the
 * PPP headers within them. Bytes from head_ up to tail_ are pending: Commit and Feed extend tail_,
 * Next advances head_ and returns a view into the buffer without copying. A view has to be used up
 * before the next write, which may move the bytes beneath it.
 */
#include "service/app/tunnel/ppp/frame_cutter.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace ppp {

namespace {

constexpr std::size_t kCapacity = kFrameLengthSize + kMaxFrameBody + kReadRoom;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

FrameCutter::FrameCutter() : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity)) {}

// Moves pending bytes only when the free end is shorter than kReadRoom, which keeps most reads
// free of copying. Once Next has taken the whole frames, the remaining partial one is small enough
// that the move always restores that room. The ranges may overlap, hence memmove.
void FrameCutter::compact() {
    if (head_ == tail_) {
        head_ = tail_ = 0;
    } else if (head_ != 0 && kCapacity - tail_ < kReadRoom) {
        std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
    }
}

std::span<std::uint8_t> FrameCutter::WritableSpace() {
    compact();
    return {buf_.get() + tail_, kCapacity - tail_};
}

void FrameCutter::Commit(std::size_t n) {
    tail_ += std::min(n, kCapacity - tail_);
}

std::size_t FrameCutter::Feed(ByteView bytes) {
    auto space = WritableSpace();
    std::size_t n = std::min(space.size(), bytes.size());
    if (n != 0) std::memcpy(space.data(), bytes.data(), n);
    Commit(n);
    return n;
}

kv::Result<std::optional<ByteView>> FrameCutter::Next() {
    if (badLength_) return kv::Fail(fmt::format(fmt::runtime(kErrFrameTooLong), *badLength_));
    std::size_t pending = tail_ - head_;
    if (pending < kFrameLengthSize) return std::nullopt;
    std::uint32_t n = be32(buf_.get() + head_);
    // head_ stays where it is: without a usable length the next frame's start cannot be found, so
    // the error is remembered until Reset.
    if (n > kMaxFrameBody) {
        badLength_ = n;
        return kv::Fail(fmt::format(fmt::runtime(kErrFrameTooLong), n));
    }
    // Like the appliance side expects: an empty body is cut only once a further byte is pending.
    if (pending <= kFrameLengthSize || pending - kFrameLengthSize < n) return std::nullopt;
    ByteView frame(buf_.get() + head_, kFrameLengthSize + n);
    head_ += frame.size();
    return frame;
}

void FrameCutter::Reset() {
    head_ = tail_ = 0;
    badLength_.reset();
}

void PutFrameLength(std::span<std::uint8_t, kFrameLengthSize> out, std::uint32_t n) {
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
}

Bytes MakeFrame(ByteView body) {
    Bytes out(kFrameLengthSize + body.size());
    PutFrameLength(std::span<std::uint8_t, kFrameLengthSize>(out.data(), kFrameLengthSize),
                   static_cast<std::uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), out.begin() + kFrameLengthSize);
    return out;
}

std::optional<std::uint16_t> IPProtocolOf(ByteView packet) {
    if (packet.empty()) return std::nullopt;
    switch (packet[0] >> 4) {
        case 4:
            return kProtoIPv4;
        case 6:
            return kProtoIPv6;
        default:
            return std::nullopt;
    }
}

void PutIPFrameHeader(std::span<std::uint8_t, kIPFrameHeadroom> head, std::uint16_t protocol,
                      std::size_t packetSize) {
    // The length counts the PPP header but not itself: a 1400-byte packet gives 1404.
    PutFrameLength(head.first<kFrameLengthSize>(), static_cast<std::uint32_t>(kPPPHeaderSize + packetSize));
    head[4] = kAddress;
    head[5] = kControl;
    head[6] = static_cast<std::uint8_t>(protocol >> 8);
    head[7] = static_cast<std::uint8_t>(protocol);
}

kv::Result<Inbound> ReadInbound(ByteView frame) {
    if (frame.size() < kFrameLengthSize) return kv::Fail(std::string(kErrNotValidPPP));
    std::uint32_t n = be32(frame.data());
    // The size check above keeps this subtraction from wrapping. Bytes beyond n are tolerated and
    // left out of the body.
    if (n < kPPPHeaderSize || frame.size() - kFrameLengthSize < n)
        return kv::Fail(std::string(kErrNotValidPPP));
    ByteView body = frame.subspan(kFrameLengthSize, n);
    Inbound in;
    in.protocol = static_cast<std::uint16_t>((body[2] << 8) | body[3]);
    // The packet is a view into the caller's frame and lives no longer than it.
    if (in.protocol == kProtoIPv4 || in.protocol == kProtoIPv6) in.packet = body.subspan(kPPPHeaderSize);
    return in;
}

}  // namespace ppp
