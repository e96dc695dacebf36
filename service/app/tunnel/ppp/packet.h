// PPP vocabulary of the SSL-VPN stream: frame bodies, the control packets of LCP, IPCP and IPV6CP,
// their address options, the client's fixed LCP packets, the stream-frame parser and log dumps.
// Pure code: no I/O, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ppp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Protocol field values of a PPP frame body.
inline constexpr std::uint16_t kProtoIPv4 = 0x0021;
inline constexpr std::uint16_t kProtoIPv6 = 0x0057;
inline constexpr std::uint16_t kProtoLCP = 0xC021;
inline constexpr std::uint16_t kProtoIPCP = 0x8021;
inline constexpr std::uint16_t kProtoIPV6CP = 0x8057;
inline constexpr std::uint16_t kProtoCCP = 0x80FD;

// A frame body starts FF 03 and the 2-byte protocol; a stream frame starts with a 4-byte length.
inline constexpr std::uint8_t kAddress = 0xFF;
inline constexpr std::uint8_t kControl = 0x03;
inline constexpr std::size_t kPPPHeaderSize = 4;
inline constexpr std::size_t kFrameLengthSize = 4;

// The one-byte code of a control-protocol packet; any byte value may occur.
enum class CPCode : std::uint8_t {
    ConfReq = 1,
    ConfAck = 2,
    ConfNak = 3,
    ConfRej = 4,
    TermReq = 5,
    TermAck = 6,
    CodeRej = 7,
    ProtoRej = 8,
    EchoReq = 9,
    EchoRep = 10,
    DiscReq = 11,
};
constexpr std::uint8_t Byte(CPCode c) {
    return static_cast<std::uint8_t>(c);
}

// Name of a code as LCP knows it ("confreq" ... "discreq", else "unknown").
std::string_view LCPCodeName(CPCode c);
// Name of a code as IPCP and IPV6CP know it: only codes 1 to 7 have names.
std::string_view NCPCodeName(CPCode c);

// "[0x0a 0xff]": each byte as 0x%02x, separated by blanks.
std::string hexDump(ByteView bytes);

// Fields common to the three control protocols. The default value is the empty packet ("not valid").
class ControlPacket {
  public:
    CPCode ControlCode() const { return code_; }
    std::uint8_t ControlIdent() const { return ident_; }
    std::uint16_t ControlLength() const { return length_; }
    const Bytes& Payload() const { return payload_; }
    bool IsValid() const;

  protected:
    // Reads code, identifier, length and data from a frame body; false for a malformed one.
    bool read(ByteView body);

    CPCode code_{0};
    std::uint8_t ident_ = 0;
    std::uint16_t length_ = 0;
    Bytes payload_;
};

class LCPPacket : public ControlPacket {
  public:
    LCPPacket() = default;
    // The packet in a frame body (FF 03 C0 21 ...); the empty packet when malformed.
    static LCPPacket FromBody(ByteView body);

    // The whole frame body the packet was read from.
    const Bytes& LcpData() const { return lcpData_; }
    bool IsValid() const { return ControlPacket::IsValid() || !lcpData_.empty(); }
    std::string_view LcpCodeString() const { return LCPCodeName(code_); }
    std::string String() const;
    static std::string_view configOption(std::uint8_t type);

  private:
    Bytes lcpData_;
};

class IPCPPacket : public ControlPacket {
  public:
    IPCPPacket() = default;
    static IPCPPacket FromBody(ByteView body);

    std::string_view LcpCodeString() const { return NCPCodeName(code_); }
    // The 4 value bytes of the first IP-Address option (type 3) of a Configure-Request, -Ack or -Nak.
    std::optional<std::array<std::uint8_t, 4>> IpAddressBytes() const;
    // The same as dotted decimal text; empty when absent.
    std::string IpAddress() const;
    std::string String() const;
};

class IPV6CPPacket : public ControlPacket {
  public:
    IPV6CPPacket() = default;
    static IPV6CPPacket FromBody(ByteView body);

    // The 8 value bytes of the first Interface-Identifier option (type 1) of codes 1 to 3.
    std::optional<std::array<std::uint8_t, 8>> Ipv6AddressBytes() const;
    // "::1122:3344:5566:7788" (upper-case hex); empty when absent.
    std::string Ipv6Address() const;
    std::string String() const;
};

// The client's LCP Configure-Request (identifier 1, async map 0, magic number).
Bytes LCPConfReqPacket(std::optional<std::uint32_t> magic = std::nullopt);
// An LCP Configure-Ack with fixed options (async map 0, and the magic number when given).
Bytes LCPConfAckPacket(std::uint8_t ident, std::optional<std::uint32_t> magic = std::nullopt);

// One stream frame as InitPPPPacket reads it; all zero and empty when the bytes hold no frame.
struct PPPPacketInfo {
    std::uint32_t length = 0;
    std::uint16_t protocol = 0;
    ByteView body;  // points into the given bytes
};
// Reads the stream frame at the start of `frame` (its 4-byte length included). Logs the two
// malformed cases. Bytes after the body are ignored.
PPPPacketInfo InitPPPPacket(ByteView frame);

}  // namespace ppp
