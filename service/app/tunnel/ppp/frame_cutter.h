// Stream framing of the SSL-VPN stream: a 4-byte big-endian length N, then N bytes of body.
//
// FrameCutter takes the stream's bytes in whatever pieces the socket gives and yields whole frames.
// Its buffer is made once, so cutting never allocates; a length beyond any packet is refused
// before anything is waited for, since only a broken (or hostile) stream sends one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "service/app/tunnel/ppp/packet.h"
#include "common/kv/error.h"

namespace ppp {

// The largest body a frame may have: the PPP header and the largest IP packet.
inline constexpr std::size_t kMaxFrameBody = kPPPHeaderSize + 65535;
// Room the cutter keeps behind a partial frame of the largest size, for the next read.
inline constexpr std::size_t kReadRoom = 16 * 1024;

inline constexpr std::string_view kErrFrameTooLong = "stream frame length {} is out of range";
inline constexpr std::string_view kErrNotValidPPP = "not valid ppp packet";

class FrameCutter {
  public:
    FrameCutter();
    FrameCutter(const FrameCutter&) = delete;
    FrameCutter& operator=(const FrameCutter&) = delete;

    // Free space to read the stream into (at least kReadRoom bytes unless complete frames are
    // still waiting to be taken); report what was read there with Commit. Invalidates frames
    // given before.
    std::span<std::uint8_t> WritableSpace();
    void Commit(std::size_t n);

    // Copies as much of `bytes` as fits and returns how many bytes were taken; take frames with
    // Next and feed the rest. Invalidates frames given before.
    std::size_t Feed(ByteView bytes);

    // The next whole frame, its 4-byte length included, or nothing yet. The view stays valid until
    // the next WritableSpace, Commit or Feed. A length over kMaxFrameBody is an error, and the
    // cutter keeps giving it until Reset.
    kv::Result<std::optional<ByteView>> Next();

    // Bytes held that are not yet part of a frame given out.
    std::size_t Pending() const { return tail_ - head_; }
    void Reset();

  private:
    void compact();

    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::optional<std::uint32_t> badLength_;
};

// Writes N as the 4-byte big-endian length at the front of `out`.
void PutFrameLength(std::span<std::uint8_t, kFrameLengthSize> out, std::uint32_t n);
// A stream frame (length and body) holding `body`; for control packets, not the data path.
Bytes MakeFrame(ByteView body);

// The 8 bytes in front of an outgoing IP packet: the frame length and FF 03 with the protocol.
inline constexpr std::size_t kIPFrameHeadroom = kFrameLengthSize + kPPPHeaderSize;
// The PPP protocol of an IP packet judged by its version nibble: 4 or 6, else nothing.
std::optional<std::uint16_t> IPProtocolOf(ByteView packet);
// Fills `head` (the headroom right before the packet) so that head and packet form one frame.
void PutIPFrameHeader(std::span<std::uint8_t, kIPFrameHeadroom> head, std::uint16_t protocol,
                      std::size_t packetSize);

// What a PPP-mode frame (length included) delivers once the link is open: the IP packet of an
// IPv4 or IPv6 frame, or nothing for every other protocol (dropped). A body shorter than the PPP
// header is the error kErrNotValidPPP.
struct Inbound {
    std::uint16_t protocol = 0;
    std::optional<ByteView> packet;
};
kv::Result<Inbound> ReadInbound(ByteView frame);

}  // namespace ppp
