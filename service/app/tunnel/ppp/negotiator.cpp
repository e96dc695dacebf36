/*
 * Turns the appliance's PPP frames into the client's replies without doing any I/O: each public
 * step returns an Output that the caller sends. OnFrame parses a frame and passes its body to the
 * handler of its protocol, which appends replies through add and updates the flags shared by the
 * handlers. LCP must be acknowledged in both directions before initIPCPANDIPV6CP sends the address
 * requests. Up is given when the IPCP and IPV6CP flags are both set, in whichever order that
 * happens. Start has to come first, because frames that arrive before it are only logged.
 */
#include "service/app/tunnel/ppp/negotiator.h"

#include <utility>

#include "service/app/tunnel/ppp/frame_cutter.h"
#include "service/pkg/logger/logger.h"

namespace ppp {

namespace {

constexpr int kStateNegotiating = 1;

// The fixed packets of the client: rejects of compression and the address protocols' requests.
constexpr std::uint8_t kLcpConfRej[] = {0xFF, 0x03, 0xC0, 0x21, 0x04, 0x01,
                                        0x00, 0x08, 0x07, 0x02, 0x08, 0x02};
constexpr std::uint8_t kIpcpConfReq[] = {0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00,
                                         0x0A, 0x03, 0x06, 0x00, 0x00, 0x00, 0x00};
constexpr std::uint8_t kIpv6cpConfReq[] = {0xFF, 0x03, 0x80, 0x57, 0x01, 0x01, 0x00, 0x0E, 0x01,
                                           0x0A, 0x68, 0x9F, 0x96, 0x59, 0x43, 0x51, 0x8F, 0x46};

// The IPCP Configure-Reject answers any request with Van Jacobson compression, max slot 15.
Bytes ipcpConfRej(std::uint8_t id) {
    return {0xFF, 0x03, 0x80, 0x21, 0x04, id, 0x00, 0x0A, 0x02, 0x06, 0x00, 0x2D, 0x0F, 0x01};
}

// Serves both as Ack and as repeated request, depending on `code`. The length 0x0A counts from the
// code byte: 4 header bytes plus the 6-byte address option, without the four bytes in front.
Bytes ipcpWithAddress(std::uint8_t code, std::uint8_t id, const std::array<std::uint8_t, 4>& a) {
    return {0xFF, 0x03, 0x80, 0x21, code, id, 0x00, 0x0A, 0x03, 0x06, a[0], a[1], a[2], a[3]};
}

Bytes ipv6cpWithIdentifier(std::uint8_t code, std::uint8_t id, const std::array<std::uint8_t, 8>& d) {
    return {0xFF, 0x03, 0x80, 0x57, code, id, 0x00, 0x0E, 0x01, 0x0A, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
}

// LCP Protocol-Reject carrying the rejected frame body from its protocol field on. The rejected
// bytes are cut so that the packet's 16-bit length stays true.
Bytes lcpProtoRej(std::uint8_t id, ByteView body) {
    // Drops FF 03 so that the copy begins at the protocol field. The body must hold at least these
    // two bytes; ccp calls this only after the packet has passed IsValid.
    ByteView rejected = body.subspan(2);
    // The length field also counts the 4 header bytes from the code on, which leaves 65531 for
    // rejected data.
    constexpr std::size_t kMaxRejected = 0xFFFF - 4;
    if (rejected.size() > kMaxRejected) rejected = rejected.first(kMaxRejected);
    // With 8 rejected bytes, len is 12 (00 0C) and the whole packet is 16 bytes, since FF 03 and
    // the protocol field are not counted in len.
    std::size_t len = 4 + rejected.size();
    Bytes out(4 + len);
    const std::uint8_t head[] = {0xFF, 0x03, 0xC0, 0x21, 0x08, id, static_cast<std::uint8_t>(len >> 8),
                                 static_cast<std::uint8_t>(len)};
    std::copy(std::begin(head), std::end(head), out.begin());
    std::copy(rejected.begin(), rejected.end(), out.begin() + 8);
    return out;
}

void add(Output& out, SendKind kind, std::uint8_t id, ByteView body) {
    // MakeFrame adds the stream's length prefix, so the packet builders above leave it out.
    out.send.push_back(Send{kind, id, MakeFrame(body)});
}

}  // namespace

// `ipv4` is only a starting value that an IPCP Ack replaces. `ipv6` never changes afterwards, and
// whether it is empty decides if IPV6CP is requested.
Negotiator::Negotiator(std::string ipv4, std::string ipv6, Options options)
    : ipv4_(std::move(ipv4)), ipv6_(std::move(ipv6)), options_(options) {}

Output Negotiator::Start() {
    // Only the state is set here. The flags and the reject count keep what they hold, so each
    // attempt needs a new Negotiator.
    state_ = kStateNegotiating;
    logger::Infof("Starting PPP negotiation");
    logger::Debugf("Sending LCP CONFREQ");
    Output out;
    add(out, SendKind::LcpConfReq, 1, LCPConfReqPacket());
    return out;
}

Output Negotiator::OnTimeout() {
    Output out;
    // The state stays at negotiating after Up, so a call made then would report a failure too. The
    // caller has to drop its deadline once it has Up.
    if (state_ == kStateNegotiating) out.failed = kv::Error(std::string(kErrNegotiationTimeout));
    lines_.Flush();
    return out;
}

Output Negotiator::OnFrame(ByteView frame) {
    Output out;
    if (state_ != kStateNegotiating) {
        lines_.Infof("Packet raw data: {}", hexDump(frame));
        return out;
    }
    PPPPacketInfo info = InitPPPPacket(frame);
    // Only a result with all three fields empty counts as unparsable. A frame with an unhandled
    // protocol, such as IP data before the link is up, passes this check and is dropped silently
    // by the default case.
    if (info.length == 0 && info.protocol == 0 && info.body.empty()) {
        lines_.Errorf("PPP packet is not valid");
        return out;
    }
    switch (info.protocol) {
        case kProtoIPCP:
            ipcp(info.body, out);
            break;
        case kProtoIPV6CP:
            ipv6cp(info.body, out);
            break;
        case kProtoCCP:
            ccp(info.body, out);
            break;
        case kProtoLCP:
            lcp(info.body, out);
            break;
        default:
            break;
    }
    return out;
}

// Tracks the two directions of LCP separately: ackedByUs_ for the appliance's request,
// ackedByAppliance_ for the client's. Whichever comes second starts the address protocols. The
// flags are never cleared, so a later Ack, or a request with identifier 2 or higher, sends the
// address requests again.
void Negotiator::lcp(ByteView body, Output& out) {
    LCPPacket p = LCPPacket::FromBody(body);
    if (!p.IsValid()) {
        lines_.Errorf("LCP packet is not valid in processPacketFromServer");
        return;
    }
    // Checking debug mode first avoids formatting a dump for every packet when debug is off.
    if (logger::DebugMode()) lines_.DebugLines(fmt::format("LCP packet received:\n{}", p.String()));
    std::uint8_t id = p.ControlIdent();
    switch (p.ControlCode()) {
        case CPCode::ConfReq:
            // The prepared reject carries identifier 1, so it can only answer request 1. The
            // appliance's next request, with a higher identifier, is acknowledged, and identifier
            // 0 gets no answer.
            if (id == 1) {
                lines_.Debugf("Received LCP CONFREQ id=1, sending CONFREJ id=1");
                add(out, SendKind::LcpConfRej, 1, kLcpConfRej);
            } else if (id >= 2) {
                lines_.Debugf("Received LCP CONFREQ id={}", id);
                lines_.Debugf("Sending CONFACK id={}", id);
                // The Ack is built from the identifier alone; the options in the received request
                // are not looked at.
                add(out, SendKind::LcpConfAck, id, LCPConfAckPacket(id));
                ackedByUs_ = true;
                if (ackedByAppliance_) {
                    initIPCPANDIPV6CP(out);
                } else {
                    lines_.Debugf("Resending CONFREQ");
                    // No timer repeats the client's request, so the appliance's own request is the
                    // occasion to send it again while its Ack is outstanding.
                    add(out, SendKind::LcpConfReqResend, 1, LCPConfReqPacket());
                }
            }
            break;
        case CPCode::ConfAck:
            lines_.Debugf("Received LCP CONFACK");
            ackedByAppliance_ = true;
            if (ackedByUs_) initIPCPANDIPV6CP(out);
            break;
        case CPCode::ConfRej: {
            if (id != 1) break;
            lines_.Debugf("Ignoring LCP CONFREJ id=1");
            // `seen` is the count before this reject, and the counter stops at the limit, so it
            // cannot overflow. With a limit of 2, the first reject has seen 0 and sends nothing,
            // the second has seen 1 and resends, and the third has seen 2 and logs the error.
            int seen = lcpRejects_;
            if (lcpRejects_ < options_.lcpRejectLimit) ++lcpRejects_;
            if (seen >= options_.lcpRejectLimit) {
                lines_.Errorf("Too many CONFREJ");
            } else if (seen >= 1) {
                add(out, SendKind::LcpConfReqAfterReject, 1, LCPConfReqPacket());
            }
            break;
        }
        default:
            lines_.Warnf("Ignoring {}", p.LcpCodeString());
            break;
    }
}

void Negotiator::ipcp(ByteView body, Output& out) {
    IPCPPacket p = IPCPPacket::FromBody(body);
    if (!p.IsValid()) return;
    if (logger::DebugMode()) lines_.DebugLines(fmt::format("IPCP packet received:\n{}", p.String()));
    std::uint8_t id = p.ControlIdent();
    switch (p.ControlCode()) {
        case CPCode::ConfReq:
            // The choice depends on whether a Nak has arrived, not on the options received. Before
            // it, even a request with only an address is rejected; after it, the Ack carries just
            // the address, even if the request also held a compression option.
            if (!ipcpNakReceived_) {
                lines_.Debugf("Received 1st IPCP CONFREQ, sending IPCP CONFREJ for option 02");
                add(out, SendKind::IpcpConfRej, id, ipcpConfRej(id));
            } else if (auto a = p.IpAddressBytes()) {
                lines_.Debugf("Received 2nd IPCP CONFREQ, sending IPCP CONFACK");
                add(out, SendKind::IpcpConfAck, id, ipcpWithAddress(Byte(CPCode::ConfAck), id, *a));
            } else {
                lines_.Errorf("Failed to get ip address bytes from IPCP packet");
            }
            break;
        case CPCode::ConfAck: {
            std::string address = p.IpAddress();
            // An Ack without an address does not complete IPCP and leaves the stored address
            // alone.
            if (address.empty()) break;
            lines_.Debugf("Received IPCP CONFACK with IP address {}", address);
            ipv4_ = std::move(address);
            ipcpDone_ = true;
            // If IPV6CP is still open, its own Ack makes the matching check later and gives Up
            // there.
            if (ipv6cpDone_) connectIfDone(out);
            break;
        }
        case CPCode::ConfNak:
            lines_.Debugf(
                "Received IPCP CONFNAK -- this contains the IP address to send int the next CONFREQ {}",
                p.IpAddress());
            // Set before the address is read, so even a Nak without one moves later appliance
            // requests to the acknowledging branch.
            ipcpNakReceived_ = true;
            if (auto a = p.IpAddressBytes()) {
                // The cast wraps the identifier to one byte: 1 gives 2, and 255 gives 0.
                auto next = static_cast<std::uint8_t>(id + 1);
                add(out, SendKind::IpcpConfReqAfterNak, next,
                    ipcpWithAddress(Byte(CPCode::ConfReq), next, *a));
            } else {
                lines_.Errorf("Failed to get ip address bytes from ipcp packet");
            }
            break;
        default:
            lines_.Warnf("Ignoring {}", p.LcpCodeString());
            break;
    }
}

void Negotiator::ipv6cp(ByteView body, Output& out) {
    IPV6CPPacket p = IPV6CPPacket::FromBody(body);
    if (!p.IsValid()) return;
    if (logger::DebugMode()) lines_.DebugLines(fmt::format("IPV6CP packet received:\n{}", p.String()));
    std::uint8_t id = p.ControlIdent();
    switch (p.ControlCode()) {
        case CPCode::ConfReq:
            // Acknowledged every time, even without a request of the client's own.
            if (auto d = p.Ipv6AddressBytes()) {
                add(out, SendKind::Ipv6cpConfAck, id, ipv6cpWithIdentifier(Byte(CPCode::ConfAck), id, *d));
            } else {
                lines_.Errorf("Failed to get ipv6AddressBytes");
            }
            break;
        case CPCode::ConfAck:
            // Without a client IPv6 address an Ack changes nothing; initIPCPANDIPV6CP marks IPV6CP
            // as done instead.
            if (ipv6_.empty()) break;
            lines_.Debugf("Received IPV6CP CONFACK with IPV6 address {}", p.Ipv6Address());
            // The acknowledged identifier is only logged. Up carries the address given to the
            // constructor.
            ipv6cpDone_ = true;
            if (ipcpDone_) connectIfDone(out);
            break;
        case CPCode::ConfNak:
            if (auto d = p.Ipv6AddressBytes()) {
                auto next = static_cast<std::uint8_t>(id + 1);
                add(out, SendKind::Ipv6cpConfReqAfterNak, next,
                    ipv6cpWithIdentifier(Byte(CPCode::ConfReq), next, *d));
            } else {
                lines_.Errorf("Failed to get ipv6AddressBytes");
            }
            break;
        default:
            lines_.Warnf("Ignoring IPV6CP packet");
            break;
    }
}

// Refuses CCP as a whole: any valid packet, whatever its code, is answered with a Protocol-Reject
// that reuses its identifier.
void Negotiator::ccp(ByteView body, Output& out) {
    if (logger::DebugMode()) lines_.DebugLines(fmt::format("CCP packet received:\n{}", hexDump(body)));
    IPCPPacket p = IPCPPacket::FromBody(body);  // the common control-packet layout
    if (!p.IsValid()) return;
    lines_.Debugf("Sending PROTOREJ");
    add(out, SendKind::LcpProtoRej, p.ControlIdent(), lcpProtoRej(p.ControlIdent(), body));
}

void Negotiator::initIPCPANDIPV6CP(Output& out) {
    lines_.Debugf("Sending IPCP CONFREQ");
    add(out, SendKind::IpcpConfReq, 1, kIpcpConfReq);
    if (!ipv6_.empty()) {
        lines_.Debugf("Sending IPCPv6 CONFREQ");
        // The request is the same for every client; ipv6_ itself is not sent.
        add(out, SendKind::Ipv6cpConfReq, 1, kIpv6cpConfReq);
    } else {
        // Lets the IPCP Ack alone give Up. As this is set only here, an IPCP Ack that arrives
        // before LCP is finished does not bring the link up when there is no IPv6 address.
        ipv6cpDone_ = true;
    }
}

// Checks nothing itself: callers must have seen both done flags set. The flags stay set, so a
// repeated Ack gives Up again in its own Output.
void Negotiator::connectIfDone(Output& out) {
    lines_.Debugf("Start sslvpn tun if");
    out.up = Up{ipv4_, ipv6_};
    lines_.Flush();
}

void LogSendFailure(const Send& send, const kv::Error& err) {
    // The kind, not the bytes, selects the line, because the same LCP request is sent for three
    // different reasons. There is no default case, so a new SendKind logs nothing until it gets a
    // case here.
    switch (send.kind) {
        case SendKind::LcpConfReq:
            logger::Errorf("Failed to send packet, the err is {}", err);
            break;
        case SendKind::LcpConfReqResend:
            logger::Errorf("Error resending CONFREQ, the err is {}", err);
            break;
        case SendKind::LcpConfReqAfterReject:
            logger::Errorf("Error resending CONFREQ: {}", err);
            break;
        case SendKind::LcpConfRej:
            logger::Errorf("Error sending CONFREJ id=1, the err is {}", err);
            break;
        case SendKind::LcpConfAck:
            logger::Errorf("Error sending CONFACK id={}", send.ident);
            break;
        case SendKind::LcpProtoRej:
            logger::Errorf("Failed to send PROTREJ packet");
            break;
        case SendKind::IpcpConfReq:
            logger::Errorf("Failed to send IPCP CONFREQ, the err is {}", err);
            break;
        case SendKind::IpcpConfReqAfterNak:
            logger::Debugf("Failed to send IPCPConfReq packet, the err is {}", err);
            break;
        case SendKind::IpcpConfRej:
            logger::Errorf("Failed to send IPCP CONFREJ packet, the err is {}", err);
            break;
        case SendKind::IpcpConfAck:
            logger::Errorf("Failed to send 2nd IPCP CONFREQ packet, the err is {}", err);
            break;
        case SendKind::Ipv6cpConfReq:
            logger::Errorf("Failed to send IPV6CP CONFREQ, the err is {}", err);
            break;
        case SendKind::Ipv6cpConfReqAfterNak:
            logger::Errorf("Failed to send IPV6CP CONFREQ packet after CONFNAK");
            break;
        case SendKind::Ipv6cpConfAck:
            logger::Errorf("Failed to send IPV6CP CONFACK packet");
            break;
    }
}

}  // namespace ppp
