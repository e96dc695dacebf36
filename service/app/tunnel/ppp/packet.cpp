/*
 * Turns raw PPP bytes into typed control packets and renders those as multi-line text.
 * InitPPPPacket strips the 4-byte stream length and returns a view of the body, which a FromBody
 * call can take. There ControlPacket::read checks the lengths and copies the fields; a failed
 * check gives an empty packet. The address getters walk the copied payload with findOption, while
 * the String methods share dump and pass it a DumpStyle with their protocol's names and address
 * format. The two LCP builders work the other way and return a frame body without the stream
 * length.
 */
#include "service/app/tunnel/ppp/packet.h"

#include <fmt/format.h>

#include "service/pkg/logger/logger.h"

namespace ppp {

namespace {

// Indexed by the code byte, so the order has to follow the CPCode values. Entry 0 also serves
// codes without a name.
constexpr std::array<std::string_view, 12> kCodeNames = {
    "unknown", "confreq", "confack",  "confnak", "confrej", "termreq",
    "termack", "coderej", "protorej", "echoreq", "echorep", "discreq",
};

// Indexed by the LCP option type, 0 to 30; an entry added or dropped in the middle shifts the name
// of each later type.
constexpr std::array<std::string_view, 31> kLCPOptionNames = {
    "vendorSpecific",
    "maximumReceiveUnit",
    "asyncControlCharacterMap",
    "authenticationProtocol",
    "qualityProtocol",
    "magicNumber",
    "qualityProtocolDeprecated",
    "protocolFieldCompression",
    "addressandControlFieldCompression",
    "fcsAlternatives",
    "selfDescribingPad",
    "numberedMode",
    "multiLinkProcedure",
    "callback",
    "connectTime",
    "compoundFrames",
    "nominalDataEncapsulation",
    "multilinkMRRU",
    "multilinkShortSequenceNumberHeader",
    "multilinkEndpointDiscriminator",
    "proprietary",
    "dceIdentifier",
    "multiLinkPlusProcedure",
    "linkDiscriminatorForBACP",
    "lcpAuthenticationOption",
    "consistentOverheadByteStuffing",
    "prefixElision",
    "multilinkHeaderFormat",
    "internationalization",
    "simpleDataLinkOnSONET_SDH",
    "unassigned",
};
constexpr std::array<std::string_view, 4> kIPCPOptionNames = {"unknown", "ipAddressesDeprecated",
                                                              "ipCompressionProtocol", "ipAddress"};
constexpr std::array<std::string_view, 3> kIPV6CPOptionNames = {"unknown", "interfaceIdentifier",
                                                                "ipv6CompressionProtocol"};

constexpr std::uint8_t kIPCPAddressOption = 3;
constexpr std::uint8_t kIPV6CPIdentifierOption = 1;
constexpr std::size_t kControlHeaderSize = 4;  // code, identifier, 2-byte length

constexpr std::uint32_t kDefaultMagic = 0x5983B29E;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void putBE32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Configure-Reject carries options too but stays out, so the address getters do not return a
// refused address.
bool searchable(CPCode c) {
    return c == CPCode::ConfReq || c == CPCode::ConfAck || c == CPCode::ConfNak;
}

// The N value bytes after the type and length bytes of the first option of `type`; the lookup
// stops at that option whatever its length byte says.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> findOption(const Bytes& payload, std::uint8_t type) {
    std::size_t pos = 0;
    // pos must not pass payload.size() here: the subtraction is unsigned and would wrap to a huge
    // count.
    while (payload.size() - pos >= 2) {
        std::uint8_t len = payload[pos + 1];
        if (payload[pos] == type) {
            if (payload.size() - pos - 2 < N) return std::nullopt;
            std::array<std::uint8_t, N> value;
            for (std::size_t i = 0; i < N; ++i) value[i] = payload[pos + 2 + i];
            return value;
        }
        // A length below 2 does not even cover the type and length bytes; with 0 the walk would
        // stay on this option forever.
        if (len < 2) break;
        pos += len;
        if (pos > payload.size()) break;
    }
    return std::nullopt;
}

std::string ipv4Text(const std::uint8_t* a) {
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string ipv6IdText(const std::uint8_t* d) {
    return fmt::format("::{:02X}{:02X}:{:02X}{:02X}:{:02X}{:02X}:{:02X}{:02X}", d[0], d[1], d[2], d[3], d[4],
                       d[5], d[6], d[7]);
}

// How one protocol writes its dump.
struct DumpStyle {
    std::string_view proto;  // "LCP", "IPCP", "IPV6CP"
    std::span<const std::string_view> optionNames;
    std::string_view codeName;
    bool lcp;  // LCP labels Configure-Reject entries as rejected options
    std::uint8_t addressType;
    std::size_t addressSize;  // 0: no option written as an address
    // Reads addressSize bytes without a check of its own. It may be null when addressSize is 0,
    // since dump then does not call it.
    std::string (*addressText)(const std::uint8_t*);
};

// The spelling differs by protocol: type 0x81 with one value byte gives "unknown(0x81, 1 bytes)"
// for IPCP but "unknown 0x81, 1 bytes" for IPV6CP.
std::string unknownLabel(const DumpStyle& s, std::uint8_t type, std::size_t valueLen) {
    if (s.proto == "LCP") return fmt::format("unknown (0x{:02X}, {} bytes)", type, valueLen);
    if (s.proto == "IPCP") return fmt::format("unknown(0x{:02X}, {} bytes)", type, valueLen);
    return fmt::format("unknown 0x{:02X}, {} bytes", type, valueLen);
}

std::string dump(const ControlPacket& p, const DumpStyle& s) {
    std::string out = fmt::format("{0} code: {1} ({2})\n{0} identifier: 0x{3:04X}\n{0} length: {4}", s.proto,
                                  s.codeName, Byte(p.ControlCode()), p.ControlIdent(), p.ControlLength());
    const Bytes& payload = p.Payload();
    // Acks and Naks are shown as raw bytes, although the address getters do search them.
    if (p.ControlCode() != CPCode::ConfReq && p.ControlCode() != CPCode::ConfRej) {
        out += "\n    ";
        out += hexDump(payload);
        return out;
    }
    std::string_view entry =
        (s.lcp && p.ControlCode() == CPCode::ConfRej) ? "rejected option" : "config option";
    std::size_t pos = 0;
    while (payload.size() - pos >= 2) {
        std::uint8_t type = payload[pos];
        std::uint8_t len = payload[pos + 1];
        // Stricter than findOption: the whole option must fit, which keeps subspan in range and
        // pos within the payload. For a final 05 07 00 00, length 7 exceeds the 4 bytes left, and
        // the text gathered so far is returned.
        if (len < 2 || len > payload.size() - pos) break;
        std::size_t valueLen = len - 2u;
        std::string label = type < s.optionNames.size()
                                ? fmt::format("{} (0x{:02X}, {} bytes)", s.optionNames[type], type, valueLen)
                                : unknownLabel(s, type, valueLen);
        std::string value;
        if (s.addressSize != 0 && type == s.addressType) {
            // addressText ignores len, so the payload itself must hold the address. A final 03 04
            // 01 02 leaves 2 value bytes where IPCP needs 4, and the dump ends there.
            if (payload.size() - pos - 2 < s.addressSize) break;
            value = s.addressText(payload.data() + pos + 2);
        } else {
            value = hexDump(ByteView(payload).subspan(pos + 2, valueLen));
        }
        out += fmt::format("\n{} {} {}:\n    {}", s.proto, entry, label, value);
        pos += len;
    }
    return out;
}

}  // namespace

std::string_view LCPCodeName(CPCode c) {
    std::uint8_t b = Byte(c);
    return b < kCodeNames.size() ? kCodeNames[b] : kCodeNames[0];
}

std::string_view NCPCodeName(CPCode c) {
    std::uint8_t b = Byte(c);
    // Stops at 7 although the table goes on, so code 8 is "protorej" for LCP but "unknown" here.
    return b <= Byte(CPCode::CodeRej) ? kCodeNames[b] : kCodeNames[0];
}

std::string hexDump(ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ' ';
        out += fmt::format("0x{:02x}", bytes[i]);
    }
    out += ']';
    return out;
}

bool ControlPacket::IsValid() const {
    // A successful read sets length_ to at least 4, so only a packet that was never filled fails
    // this.
    return Byte(code_) != 0 || ident_ != 0 || length_ != 0 || !payload_.empty();
}

// All checks come before the first write, so a false return leaves the packet unchanged. The
// address, control and protocol bytes are not examined; choosing the right packet class is up to
// the caller.
bool ControlPacket::read(ByteView body) {
    if (body.size() < kPPPHeaderSize + kControlHeaderSize) return false;
    std::uint16_t len = be16(body.data() + 6);
    // The length counts from the code byte. An 11-byte body with length 6 passes, since 6 <= 7,
    // and gives 2 payload bytes; the last byte is ignored.
    if (len < kControlHeaderSize || len > body.size() - kPPPHeaderSize) return false;
    code_ = static_cast<CPCode>(body[4]);
    ident_ = body[5];
    length_ = len;
    auto data = body.subspan(kPPPHeaderSize + kControlHeaderSize, len - kControlHeaderSize);
    payload_.assign(data.begin(), data.end());
    return true;
}

LCPPacket LCPPacket::FromBody(ByteView body) {
    LCPPacket p;
    if (!p.read(body)) return LCPPacket{};
    // Keeps the body as given, including bytes past the control length that Payload() leaves out.
    p.lcpData_.assign(body.begin(), body.end());
    return p;
}

std::string_view LCPPacket::configOption(std::uint8_t type) {
    return type < kLCPOptionNames.size() ? kLCPOptionNames[type] : std::string_view("unknown");
}

std::string LCPPacket::String() const {
    return dump(*this, {"LCP", kLCPOptionNames, LcpCodeString(), true, 0, 0, nullptr});
}

IPCPPacket IPCPPacket::FromBody(ByteView body) {
    IPCPPacket p;
    if (!p.read(body)) return IPCPPacket{};
    return p;
}

std::optional<std::array<std::uint8_t, 4>> IPCPPacket::IpAddressBytes() const {
    if (!searchable(code_)) return std::nullopt;
    return findOption<4>(payload_, kIPCPAddressOption);
}

std::string IPCPPacket::IpAddress() const {
    auto a = IpAddressBytes();
    return a ? ipv4Text(a->data()) : std::string();
}

std::string IPCPPacket::String() const {
    return dump(*this, {"IPCP", kIPCPOptionNames, LcpCodeString(), false, kIPCPAddressOption, 4, ipv4Text});
}

IPV6CPPacket IPV6CPPacket::FromBody(ByteView body) {
    IPV6CPPacket p;
    if (!p.read(body)) return IPV6CPPacket{};
    return p;
}

std::optional<std::array<std::uint8_t, 8>> IPV6CPPacket::Ipv6AddressBytes() const {
    if (!searchable(code_)) return std::nullopt;
    return findOption<8>(payload_, kIPV6CPIdentifierOption);
}

std::string IPV6CPPacket::Ipv6Address() const {
    auto d = Ipv6AddressBytes();
    return d ? ipv6IdText(d->data()) : std::string();
}

std::string IPV6CPPacket::String() const {
    return dump(*this, {"IPV6CP", kIPV6CPOptionNames, NCPCodeName(code_), false, kIPV6CPIdentifierOption, 8,
                        ipv6IdText});
}

Bytes LCPConfReqPacket(std::optional<std::uint32_t> magic) {
    // The length 0x0010 covers the 4-byte control header and two 6-byte options, the second of
    // which gets its value from putBE32.
    Bytes out = {kAddress, kControl, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x10,
                 0x02,     0x06,     0x00, 0x00, 0x00, 0x00, 0x05, 0x06};
    putBE32(out, magic.value_or(kDefaultMagic));
    return out;
}

Bytes LCPConfAckPacket(std::uint8_t ident, std::optional<std::uint32_t> magic) {
    Bytes out = {kAddress, kControl, 0xC0, 0x21, 0x02, ident, 0x00, 0x0A, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00};
    if (magic) {
        // Index 7 is the low byte of the length; the extra 6-byte option raises it from 10 to 16.
        out[7] = 0x10;
        out.push_back(0x05);
        out.push_back(0x06);
        putBE32(out, *magic);
    }
    return out;
}

PPPPacketInfo InitPPPPacket(ByteView frame) {
    if (frame.empty()) {
        logger::Errorf("Failed to init PPP packet, the encoded data length is 0");
        return {};
    }
    if (frame.size() < kFrameLengthSize) return {};
    // Each byte is widened first; promoted to a signed int, 0x80 or more shifted by 24 would not
    // fit.
    std::uint32_t n = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                      (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
    // Subtracting from the size avoids n + 4, which would wrap in 32 bits for n near 0xFFFFFFFF.
    if (frame.size() - kFrameLengthSize < n) {
        logger::Errorf("Failed to init PPP packet, the encoded data length is smaller then expected");
        return {};
    }
    PPPPacketInfo info;
    info.length = n;
    info.body = frame.subspan(kFrameLengthSize, n);
    // A body under 4 bytes has no complete protocol field but is still returned, with protocol 0.
    info.protocol = n >= kPPPHeaderSize ? be16(info.body.data() + 2) : 0;
    return info;
}

}  // namespace ppp
