// libFuzzer target: the PPP parsers and the negotiation never crash, never read past their input,
// and every packet the negotiation sends is one well-formed stream frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "service/app/tunnel/ppp/frame_cutter.h"
#include "service/app/tunnel/ppp/negotiator.h"
#include "service/app/tunnel/ppp/packet.h"

namespace {

void check(const ppp::Output& out) {
    for (const ppp::Send& s : out.send) {
        const ppp::Bytes& f = s.frame;
        // The smallest frame is 12 bytes: stream length, PPP header and control header of 4 each.
        // Testing this first keeps the reads up to f[11] in range.
        if (f.size() < 12 || f.size() > ppp::kFrameLengthSize + ppp::kMaxFrameBody) std::abort();
        std::size_t n = std::size_t(f[0]) << 24 | std::size_t(f[1]) << 16 | std::size_t(f[2]) << 8 | f[3];
        std::size_t len = std::size_t(f[10]) << 8 | f[11];
        // n leaves out its own 4 bytes and len also leaves out the PPP header, so a 24-byte frame
        // carries 20 and 16.
        if (n != f.size() - 4 || f[4] != 0xFF || f[5] != 0x03 || len != n - 4) std::abort();
    }
}

template <class P>
void parse(ppp::ByteView body) {
    P p = P::FromBody(body);
    if (p.IsValid() && p.Payload().size() + 4 != p.ControlLength()) std::abort();
    (void)p.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ppp::ByteView input(data, size);
    ppp::PPPPacketInfo info = ppp::InitPPPPacket(input);
    if (info.body.size() != info.length || (info.length != 0 && info.length + 4 > size)) std::abort();

    parse<ppp::LCPPacket>(input);
    parse<ppp::IPCPPacket>(input);
    parse<ppp::IPV6CPPacket>(input);
    auto ipcp = ppp::IPCPPacket::FromBody(input);
    // Equal results mean that one getter found an address and the other did not.
    if (ipcp.IpAddressBytes().has_value() == ipcp.IpAddress().empty()) std::abort();
    auto ipv6cp = ppp::IPV6CPPacket::FromBody(input);
    if (ipv6cp.Ipv6AddressBytes().has_value() == ipv6cp.Ipv6Address().empty()) std::abort();
    (void)ppp::ReadInbound(input);

    // The input as the appliance's stream during a negotiation, with and without IPv6.
    for (const char* ipv6 : {"", "2001:db8::5"}) {
        ppp::Negotiator n("203.0.113.5", ipv6);
        check(n.Start());
        ppp::FrameCutter cutter;
        // Each round feeds what is left, then drains the finished frames. A false outer result
        // ends the pass; an empty inner one leads to the next feed.
        for (std::size_t pos = 0; pos < size;) {
            std::size_t taken = cutter.Feed(input.subspan(pos));
            pos += taken;
            auto f = cutter.Next();
            for (; f && *f; f = cutter.Next()) check(n.OnFrame(**f));
            if (!f) break;
            // With no bytes taken and no error, the same round would repeat forever.
            if (taken == 0) std::abort();
        }
    }
    return 0;
}
