/*
 * Pins the parsers, name lookups, fixed LCP packets and text dumps to exact bytes and strings. The
 * helper body() computes a matching length field, so the address table and the dump cases vary
 * only the code, identifier and options, while the tests for wrong lengths spell out the whole
 * input. The address cases run through one parameterized test that picks the packet class from the
 * protocol text. The tests share no state and can run in any order.
 */
#include "service/app/tunnel/ppp/packet.h"

#include <gtest/gtest.h>

#include "service/app/tunnel/ppp/test_bytes.h"

namespace ppp {
namespace {

using testbytes::H;

// A control-protocol frame body: FF 03, protocol, code, identifier, length, then `data`.
Bytes body(std::string_view proto, std::string_view head, std::string_view data) {
    Bytes b = H(std::string("FF 03 ") + std::string(proto) + " " + std::string(head));
    Bytes d = H(data);
    // The length also counts the code, the identifier and its own two bytes: data 03 06 0A 00 00
    // 05 gives 10, written as 00 0A.
    std::size_t len = 4 + d.size();
    b.push_back(static_cast<std::uint8_t>(len >> 8));
    b.push_back(static_cast<std::uint8_t>(len));
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

struct AddressCase {
    const char* name;
    const char* proto;  // "80 21" or "80 57"
    const char* head;   // code and identifier
    // Option bytes only; body() puts the length in front of them.
    const char* data;
    // Expected text; empty means that both getters must report no address.
    const char* want;
};

class AddressLookup : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressLookup, FindsTheOptionValue) {
    const AddressCase& c = GetParam();
    Bytes b = body(c.proto, c.head, c.data);
    if (std::string_view(c.proto) == "80 21") {
        IPCPPacket p = IPCPPacket::FromBody(b);
        // A body refused by FromBody would give an empty address too, so without this check the
        // negative cases could pass for the wrong reason.
        ASSERT_TRUE(p.IsValid());
        EXPECT_EQ(p.IpAddress(), c.want);
        // An empty want has the terminator as its first character, so the byte getter must then
        // hold no value.
        EXPECT_EQ(p.IpAddressBytes().has_value(), *c.want != '\0');
    } else {
        IPV6CPPacket p = IPV6CPPacket::FromBody(b);
        ASSERT_TRUE(p.IsValid());
        EXPECT_EQ(p.Ipv6Address(), c.want);
        EXPECT_EQ(p.Ipv6AddressBytes().has_value(), *c.want != '\0');
    }
}

// The cases follow the branches of findOption. In ZeroLengthEndsWalk the 02 00 stops the walk
// before the valid address behind it, and in OptionPastEnd the 02 FF jumps to 255 in an 8-byte
// payload. LengthByteIgnored has length 2 yet finds its address, because a matching type is tested
// first and four bytes follow. ValuePastPayload skips six bytes, matches type 3 and finds no value
// bytes left. Ipv6ShortValue has seven bytes where eight are needed. The NotSearched cases hold a
// well-formed option under a code that the getters refuse.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressLookup,
    ::testing::Values(AddressCase{"NakAddress", "80 21", "03 01", "03 06 0A 00 00 05", "10.0.0.5"},
                      AddressCase{"SkipsFirstOption", "80 21", "02 01", "02 06 00 2D 0F 01 03 06 C0 A8 01 02",
                                  "192.168.1.2"},
                      AddressCase{"RejectNotSearched", "80 21", "04 01", "03 06 0A 00 00 05", ""},
                      AddressCase{"TermReqNotSearched", "80 21", "05 01", "03 06 0A 00 00 05", ""},
                      AddressCase{"ZeroLengthEndsWalk", "80 21", "01 01", "02 00 03 06 0A 00 00 05", ""},
                      AddressCase{"ValuePastPayload", "80 21", "01 01", "02 06 00 2D 0F 01 03 02", ""},
                      AddressCase{"LengthByteIgnored", "80 21", "01 01", "03 02 0A 00 00 05", "10.0.0.5"},
                      AddressCase{"OptionPastEnd", "80 21", "01 01", "02 FF 03 06 0A 00 00 05", ""},
                      AddressCase{"NoOption", "80 21", "01 01", "", ""},
                      AddressCase{"Ipv6Request", "80 57", "01 01", "01 0A 11 22 33 44 55 66 77 88",
                                  "::1122:3344:5566:7788"},
                      AddressCase{"Ipv6UpperCase", "80 57", "03 09",
                                  "02 04 00 00 01 0A AB CD EF 01 02 03 04 05", "::ABCD:EF01:0203:0405"},
                      AddressCase{"Ipv6ShortValue", "80 57", "02 01", "01 0A 11 22 33 44 55 66 77", ""},
                      AddressCase{"Ipv6RejectNotSearched", "80 57", "04 01", "01 0A 11 22 33 44 55 66 77 88",
                                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Packet, ReadsFieldsAndRefusesMalformedBodies) {
    // Length counts from the code on; bytes past it are not payload.
    Bytes good = H("FF 03 C0 21 09 07 00 06 AA BB CC");
    LCPPacket p = LCPPacket::FromBody(good);
    ASSERT_TRUE(p.IsValid());
    EXPECT_EQ(p.ControlCode(), CPCode::EchoReq);
    EXPECT_EQ(p.ControlIdent(), 7);
    EXPECT_EQ(p.ControlLength(), 6);
    EXPECT_EQ(p.Payload(), H("AA BB"));
    // The stored body still holds CC, unlike the payload.
    EXPECT_EQ(p.LcpData(), good);
    EXPECT_EQ(p.LcpCodeString(), "echoreq");

    // In order: no bytes, 7 bytes where 8 are needed, a length of 3 below the minimum of 4, a
    // length of 5 with only 4 bytes after the PPP header, and 0xFFFF with 6 bytes there.
    for (const char* bad : {"", "FF 03 C0 21 01 01 00", "FF 03 C0 21 01 01 00 03", "FF 03 C0 21 01 01 00 05",
                            "FF 03 C0 21 01 01 FF FF 00 00"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(LCPPacket::FromBody(H(bad)).IsValid());
        // LCPPacket::IsValid() also accepts a packet that has only stored body bytes, so a refused
        // body must leave none behind.
        EXPECT_TRUE(LCPPacket::FromBody(H(bad)).LcpData().empty());
        // read does not compare the protocol number, so these LCP bodies fail here for their
        // lengths alone.
        EXPECT_FALSE(IPCPPacket::FromBody(H(bad)).IsValid());
        EXPECT_FALSE(IPV6CPPacket::FromBody(H(bad)).IsValid());
    }
    // The smallest packet: code, identifier and a length of 4.
    EXPECT_TRUE(IPCPPacket::FromBody(H("FF 03 80 21 06 01 00 04")).IsValid());
}

TEST(Packet, CodeNamesPerProtocol) {
    EXPECT_EQ(LCPCodeName(CPCode::ConfReq), "confreq");
    EXPECT_EQ(LCPCodeName(CPCode::DiscReq), "discreq");
    // 0 and 12 lie on either side of the named codes: 0 has its own "unknown" entry, while 12 is
    // caught by the size check.
    EXPECT_EQ(LCPCodeName(static_cast<CPCode>(0)), "unknown");
    EXPECT_EQ(LCPCodeName(static_cast<CPCode>(12)), "unknown");
    EXPECT_EQ(NCPCodeName(CPCode::CodeRej), "coderej");
    // Code 8 is the first one past the NCP limit, though LCP has a name for it.
    EXPECT_EQ(NCPCodeName(CPCode::ProtoRej), "unknown");
    EXPECT_EQ(LCPPacket::configOption(8), "addressandControlFieldCompression");
    // 30 is the last table index and 31 the first one past it.
    EXPECT_EQ(LCPPacket::configOption(30), "unassigned");
    EXPECT_EQ(LCPPacket::configOption(31), "unknown");
}

TEST(Packet, FixedLcpPackets) {
    // Without an argument the default magic number still fills the last four bytes. The length 00
    // 10 is 16, the 20 bytes less the PPP header.
    EXPECT_EQ(LCPConfReqPacket(), H("FF 03 C0 21 01 01 00 10 02 06 00 00 00 00 05 06 59 83 B2 9E"));
    EXPECT_EQ(LCPConfReqPacket(0x01020304), H("FF 03 C0 21 01 01 00 10 02 06 00 00 00 00 05 06 01 02 03 04"));
    // Unlike the request, an Ack without a magic number drops that option, and its length is 00
    // 0A.
    EXPECT_EQ(LCPConfAckPacket(2), H("FF 03 C0 21 02 02 00 0A 02 06 00 00 00 00"));
    EXPECT_EQ(LCPConfAckPacket(0xFE, 0xA1B2C3D4),
              H("FF 03 C0 21 02 FE 00 10 02 06 00 00 00 00 05 06 A1 B2 C3 D4"));
}

TEST(Packet, InitPPPPacket) {
    // The two EE bytes follow the 8 declared ones and must not show up in the body. The vector
    // needs a name because info.body points into it.
    Bytes echo = H("00 00 00 08 FF 03 C0 21 09 01 00 04 EE EE");
    PPPPacketInfo info = InitPPPPacket(echo);
    EXPECT_EQ(info.length, 8u);
    EXPECT_EQ(info.protocol, 0xC021);
    EXPECT_EQ(Bytes(info.body.begin(), info.body.end()), H("FF 03 C0 21 09 01 00 04"));

    // Two bytes make a complete frame but end before the protocol field, which is then reported as
    // 0.
    Bytes shortBody = H("00 00 00 02 FF 03");
    info = InitPPPPacket(shortBody);
    EXPECT_EQ(info.length, 2u);
    EXPECT_EQ(info.protocol, 0);
    EXPECT_EQ(info.body.size(), 2u);

    // No bytes, a cut-off length, 16 bytes declared with 2 present, and the largest length with 1
    // present. The last guards the size comparison: 0xFFFFFFFF + 4 wraps to 3 in 32 bits and would
    // seem to fit.
    for (const char* none : {"", "00 00 00", "00 00 00 10 FF 03", "FF FF FF FF 00"}) {
        SCOPED_TRACE(none);
        Bytes b = H(none);
        info = InitPPPPacket(b);
        EXPECT_EQ(info.length, 0u);
        EXPECT_EQ(info.protocol, 0);
        EXPECT_TRUE(info.body.empty());
    }
}

TEST(Packet, HexDump) {
    EXPECT_EQ(hexDump({}), "[]");
    Bytes b = H("0A FF");
    EXPECT_EQ(hexDump(b), "[0x0a 0xff]");
}

TEST(Packet, Dumps) {
    struct Case {
        std::string got;
        std::string want;
    };
    // The wanted texts fix the differences between protocols. Type 0x40 is past the LCP name table
    // and gets the generated label, whereas IPCP type 0 takes "unknown" from its table and so
    // keeps the blank before the bracket that type 0x81 lacks. In 01 04 05 DC 05 07 00 00 the
    // first option is printed and the second, claiming 7 of 4 remaining bytes, is not. The
    // Configure-Ack at the end is plain hex, since only requests and rejects are split into
    // options.
    Case cases[] = {
        {LCPPacket::FromBody(body("C0 21", "01 02", "02 06 00 00 00 00 05 06 59 83 B2 9E 40 03 77")).String(),
         "LCP code: confreq (1)\nLCP identifier: 0x0002\nLCP length: 19\n"
         "LCP config option asyncControlCharacterMap (0x02, 4 bytes):\n    [0x00 0x00 0x00 0x00]\n"
         "LCP config option magicNumber (0x05, 4 bytes):\n    [0x59 0x83 0xb2 0x9e]\n"
         "LCP config option unknown (0x40, 1 bytes):\n    [0x77]"},
        {LCPPacket::FromBody(body("C0 21", "04 01", "07 02 08 02")).String(),
         "LCP code: confrej (4)\nLCP identifier: 0x0001\nLCP length: 8\n"
         "LCP rejected option protocolFieldCompression (0x07, 0 bytes):\n    []\n"
         "LCP rejected option addressandControlFieldCompression (0x08, 0 bytes):\n    []"},
        {LCPPacket::FromBody(body("C0 21", "09 FF", "01 02 03 04")).String(),
         "LCP code: echoreq (9)\nLCP identifier: 0x00FF\nLCP length: 8\n    [0x01 0x02 0x03 0x04]"},
        // A zero option length ends the walk after the header; so does an option past the end.
        {LCPPacket::FromBody(body("C0 21", "01 01", "02 00 05 06 00 00 00 01")).String(),
         "LCP code: confreq (1)\nLCP identifier: 0x0001\nLCP length: 12"},
        {LCPPacket::FromBody(body("C0 21", "01 01", "01 04 05 DC 05 07 00 00")).String(),
         "LCP code: confreq (1)\nLCP identifier: 0x0001\nLCP length: 12\n"
         "LCP config option maximumReceiveUnit (0x01, 2 bytes):\n    [0x05 0xdc]"},
        {IPCPPacket::FromBody(body("80 21", "01 03", "02 06 00 2D 0F 01 03 06 0A 00 00 05 81 03 01"))
             .String(),
         "IPCP code: confreq (1)\nIPCP identifier: 0x0003\nIPCP length: 19\n"
         "IPCP config option ipCompressionProtocol (0x02, 4 bytes):\n    [0x00 0x2d 0x0f 0x01]\n"
         "IPCP config option ipAddress (0x03, 4 bytes):\n    10.0.0.5\n"
         "IPCP config option unknown(0x81, 1 bytes):\n    [0x01]"},
        // Code 4 is labelled as a config option outside LCP; an address option too short ends it.
        {IPCPPacket::FromBody(body("80 21", "04 01", "00 02 03 04 01 02")).String(),
         "IPCP code: confrej (4)\nIPCP identifier: 0x0001\nIPCP length: 10\n"
         "IPCP config option unknown (0x00, 0 bytes):\n    []"},
        {IPCPPacket::FromBody(body("80 21", "08 01", "")).String(),
         "IPCP code: unknown (8)\nIPCP identifier: 0x0001\nIPCP length: 4\n    []"},
        {IPV6CPPacket::FromBody(body("80 57", "01 01", "01 0A 68 9F 96 59 43 51 8F 46 07 03 00")).String(),
         "IPV6CP code: confreq (1)\nIPV6CP identifier: 0x0001\nIPV6CP length: 17\n"
         "IPV6CP config option interfaceIdentifier (0x01, 8 bytes):\n    ::689F:9659:4351:8F46\n"
         "IPV6CP config option unknown 0x07, 1 bytes:\n    [0x00]"},
        {IPV6CPPacket::FromBody(body("80 57", "02 01", "01 0A 68 9F")).String(),
         "IPV6CP code: confack (2)\nIPV6CP identifier: 0x0001\nIPV6CP length: 8\n    [0x01 0x0a 0x68 0x9f]"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each dump that differs.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace ppp
