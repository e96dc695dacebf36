/*
 * Plays one end of a PPP negotiation as a state machine driven only by incoming packets. Start
 * queues the first LCP request; after that Handle checks a frame body, logs it and passes its data
 * to the handler of its protocol, which appends its answers to the caller's buffer through send.
 * IPCP and IPV6CP requests from this side wait until LCP is acknowledged in both directions, when
 * handleLcp calls onLcpOpen once. The per-protocol identifiers tell answers to the latest request
 * from stale ones, and the boolean flags keep milestones and retries from repeating.
 */
#include "tests/appliance/ppp_peer.h"

#include <algorithm>

namespace appliance {
namespace {

// Values of the code byte at body[4]. CodeName indexes its table by the same numbers, so the two
// must stay in step.
constexpr uint8_t kConfReq = 1;
constexpr uint8_t kConfAck = 2;
constexpr uint8_t kConfNak = 3;
constexpr uint8_t kConfRej = 4;
constexpr uint8_t kTermReq = 5;
constexpr uint8_t kTermAck = 6;
constexpr uint8_t kProtoRej = 8;
constexpr uint8_t kEchoReq = 9;
constexpr uint8_t kEchoRep = 10;

// Option types are numbered separately for each protocol, so a type means something only together
// with the protocol whose handler reads it.
constexpr uint8_t kLcpMagic = 5;
constexpr uint8_t kLcpPfc = 7;
constexpr uint8_t kLcpAcfc = 8;
constexpr uint8_t kIpcpCompression = 2;
constexpr uint8_t kIpcpAddress = 3;
constexpr uint8_t kIpcpDns = 0x81;
constexpr uint8_t kIpv6cpIfId = 1;
constexpr uint8_t kCcpMppe = 18;

// Needs at + 1 < b.size(), which callers check first. The casts to uint8_t stop a signed char such
// as 0xC0 from being sign-extended: C0 21 must give 0xC021.
uint16_t Be16(std::string_view b, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

void PutBe32(uint32_t v, std::string& out) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// Builds type, length, value. The length byte counts the type and itself, so a 4-byte address gets
// length 6 and an empty value gives a bare two-byte option such as 07 02. N may be at most 253 to
// fit.
template <size_t N>
std::string Option(uint8_t type, const std::array<uint8_t, N>& value) {
    std::string out;
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(N + 2));
    out.append(reinterpret_cast<const char*>(value.data()), N);
    return out;
}

// Calls `each(type, whole option)` for every option; false when the list is malformed.
template <class F>
bool WalkOptions(std::string_view data, F each) {
    size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < 2) return false;
        size_t len = static_cast<uint8_t>(data[pos + 1]);
        // A length below 2 cannot cover the option's own header, and 0 would leave pos where it is
        // and loop forever. Options ahead of the bad one have already been passed to `each`, so
        // callers must not act on them before seeing the result.
        if (len < 2 || pos + len > data.size()) return false;
        each(static_cast<uint8_t>(data[pos]), data.substr(pos, len));
        pos += len;
    }
    return true;
}

// An empty view, which the handlers use for "option not present", fails the size test and so
// counts as a different value.
template <size_t N>
bool ValueIs(std::string_view option, const std::array<uint8_t, N>& value) {
    return option.size() == N + 2 &&
           std::equal(value.begin(), value.end(), option.begin() + 2,
                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

}  // namespace

void AppendFrame(std::string_view body, std::string& out) {
    // The length leaves out its own four bytes: an 18-byte body is preceded by 00 00 00 12.
    PutBe32(static_cast<uint32_t>(body.size()), out);
    out.append(body);
}

std::string HexText(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
        out.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
    }
    return out;
}

std::string_view ProtocolName(uint16_t proto) {
    switch (proto) {
        case kProtoLcp:
            return "LCP";
        case kProtoIpcp:
            return "IPCP";
        case kProtoIpv6cp:
            return "IPV6CP";
        case kProtoCcp:
            return "CCP";
        case kProtoIpv4:
            return "IPv4";
        case kProtoIpv6:
            return "IPv6";
        default:
            return "unknown";
    }
}

std::string_view CodeName(uint8_t code) {
    static constexpr std::string_view kNames[] = {"unknown",  "confreq", "confack", "confnak",
                                                  "confrej",  "termreq", "termack", "coderej",
                                                  "protorej", "echoreq", "echorep", "discreq"};
    // Codes from 12 up lie outside the table and share the name of entry 0.
    return code < std::size(kNames) ? kNames[code] : kNames[0];
}

void PppPeer::send(uint16_t proto, uint8_t code, uint8_t id, std::string_view data, std::string& out) {
    std::string body;
    // The fixed part is 8 bytes: FF 03, two of protocol, then the packet's code, identifier and
    // two-byte length.
    body.reserve(8 + data.size());
    body.push_back('\xFF');
    body.push_back('\x03');
    body.push_back(static_cast<char>(proto >> 8));
    body.push_back(static_cast<char>(proto));
    body.push_back(static_cast<char>(code));
    body.push_back(static_cast<char>(id));
    // The packet length counts its own 4-byte header but not FF 03 or the protocol, so 10 bytes of
    // options give 14. Handle relies on the same rule when it cuts out the data.
    uint16_t len = static_cast<uint16_t>(4 + data.size());
    body.push_back(static_cast<char>(len >> 8));
    body.push_back(static_cast<char>(len));
    body.append(data);
    AppendFrame(body, out);
    events_({{"event", "send"},
             {"protocol", ProtocolName(proto)},
             {"code", CodeName(code)},
             {"id", id},
             {"data", HexText(data)}});
}

void PppPeer::milestone(const char* name) {
    events_({{"event", name}});
}

void PppPeer::Start(std::string& out) {
    std::array<uint8_t, 4> magic{
        static_cast<uint8_t>(config_.magic >> 24), static_cast<uint8_t>(config_.magic >> 16),
        static_cast<uint8_t>(config_.magic >> 8), static_cast<uint8_t>(config_.magic)};
    // Field compressions are offered so the client can reject them, as it always does.
    std::string options = Option(kLcpMagic, magic) + Option(kLcpPfc, std::array<uint8_t, 0>{}) +
                          Option(kLcpAcfc, std::array<uint8_t, 0>{});
    // Uses lcpId_ as it stands, which is 1 at first; only a Nak or Reject from the client moves it
    // on.
    send(kProtoLcp, kConfReq, lcpId_, options, out);
}

void PppPeer::Handle(std::string_view body, std::string& out) {
    // Eight bytes are the least that hold every field read below, so this test must come before
    // the Be16 calls and indexing.
    if (body.size() < 8) {
        events_({{"event", "malformed"}, {"data", HexText(body)}});
        return;
    }
    uint16_t proto = Be16(body, 2);
    uint8_t code = static_cast<uint8_t>(body[4]);
    uint8_t id = static_cast<uint8_t>(body[5]);
    uint16_t len = Be16(body, 6);
    // The lower bound keeps len - 4 from going below zero, the upper one keeps the data inside the
    // body. A 20-byte body allows a len of up to 16; bytes after the declared packet are ignored.
    if (len < 4 || len > body.size() - 4) {
        events_({{"event", "malformed"}, {"protocol", ProtocolName(proto)}, {"data", HexText(body)}});
        return;
    }
    // A view into the caller's body, as are the options cut from it, so nothing here may be kept
    // after Handle returns.
    std::string_view data = body.substr(8, len - 4);
    events_({{"event", "recv"},
             {"protocol", ProtocolName(proto)},
             {"code", CodeName(code)},
             {"id", id},
             {"data", HexText(data)}});
    switch (proto) {
        case kProtoLcp:
            handleLcp(code, id, data, body, out);
            break;
        case kProtoIpcp:
            handleIpcp(code, id, data, out);
            break;
        case kProtoIpv6cp:
            handleIpv6cp(code, id, data, out);
            break;
        default:
            break;  // recorded; CCP and the rest need no answer from this side
    }
}

// Only the Configure-Request and Configure-Ack cases break out to the check for LCP being open;
// the others return, since they cannot complete the handshake.
void PppPeer::handleLcp(uint8_t code, uint8_t id, std::string_view data, std::string_view, std::string& out) {
    switch (code) {
        case kConfReq: {
            // Counts rejected requests as well as acknowledged ones.
            ++lcpRequestsSeen_;
            if (lcpRejectsSent_ < config_.lcpRejects) {
                ++lcpRejectsSent_;
                std::string rejected;
                WalkOptions(data, [&](uint8_t type, std::string_view opt) {
                    if (type == kLcpMagic) rejected.append(opt);
                });
                // The Reject names the magic option alone, or gives back the whole list when there
                // is none, so that it has something to refuse.
                send(kProtoLcp, kConfRej, id, rejected.empty() ? data : std::string_view(rejected), out);
                return;
            }
            send(kProtoLcp, kConfAck, id, data, out);
            lcpAckedByUs_ = true;
            break;
        }
        case kConfAck:
            // The client acknowledges with fixed options whatever we asked; the identifier is what counts.
            if (id == lcpId_) lcpAckedByPeer_ = true;
            break;
        case kConfNak:
        case kConfRej: {
            // Skips answers to an older request, and any refusal that arrives after our request
            // was acknowledged.
            if (id != lcpId_ || lcpAckedByPeer_) return;
            // A new identifier makes a late answer to the previous request fail the comparison.
            // The retry carries the magic alone, whichever options the client objected to.
            ++lcpId_;
            std::array<uint8_t, 4> magic{
                static_cast<uint8_t>(config_.magic >> 24), static_cast<uint8_t>(config_.magic >> 16),
                static_cast<uint8_t>(config_.magic >> 8), static_cast<uint8_t>(config_.magic)};
            send(kProtoLcp, kConfReq, lcpId_, Option(kLcpMagic, magic), out);
            return;
        }
        case kTermReq:
            send(kProtoLcp, kTermAck, id, {}, out);
            return;
        case kEchoReq: {
            // The first four bytes of an echo are the sender's magic, so they are overwritten with
            // ours and the rest goes back unchanged. Shorter data is replaced by four bytes to
            // make room for it.
            std::string reply = data.size() >= 4 ? std::string(data) : std::string(4, '\0');
            for (int i = 0; i < 4; ++i) reply[i] = static_cast<char>(config_.magic >> (24 - 8 * i));
            send(kProtoLcp, kEchoRep, id, reply, out);
            return;
        }
        case kProtoRej:
            if (data.size() >= 2) {
                events_({{"event", "protocolRejected"}, {"protocol", ProtocolName(Be16(data, 0))}});
            }
            return;
        default:
            return;
    }
    // Repeated requests or acks reach this point again; the flag keeps them from starting IPCP and
    // IPV6CP a second time.
    if (LcpOpen() && !lcpOpenSeen_) {
        lcpOpenSeen_ = true;
        milestone("lcpOpen");
        onLcpOpen(out);
    }
}

void PppPeer::onLcpOpen(std::string& out) {
    sendIpcpRequest(out);
    if (config_.clientIfId)
        send(kProtoIpv6cp, kConfReq, ++ipv6cpId_, Option(kIpv6cpIfId, config_.peerIfId), out);
    if (config_.sendCcp)
        send(kProtoCcp, kConfReq, 1, Option(kCcpMppe, std::array<uint8_t, 4>{0, 0, 0, 1}), out);
}

void PppPeer::sendIpcpRequest(std::string& out) {
    // Starts from 0, so the first request has identifier 1, which the test below uses to recognise
    // it.
    ++ipcpId_;
    std::string options = Option(kIpcpAddress, config_.peerIpv4);
    // The first request offers Van Jacobson compression, which the client rejects.
    if (ipcpId_ == 1)
        options = Option(kIpcpCompression, std::array<uint8_t, 4>{0x00, 0x2D, 0x0F, 0x01}) + options;
    send(kProtoIpcp, kConfReq, ipcpId_, options, out);
}

// A request is judged in a fixed order: a malformed list gets no answer, options other than
// address and DNS are rejected, the assigned address is acknowledged, and anything else gets a
// Nak.
void PppPeer::handleIpcp(uint8_t code, uint8_t id, std::string_view data, std::string& out) {
    switch (code) {
        case kConfReq: {
            std::string unknown;
            // Stays empty when the client sends no address, which leads to the Nak. If the option
            // is repeated, the last one counts.
            std::string_view address;
            bool ok = WalkOptions(data, [&](uint8_t type, std::string_view opt) {
                if (type == kIpcpAddress) {
                    address = opt;
                } else if (type != kIpcpDns) {
                    unknown.append(opt);
                }
            });
            if (!ok) return;
            if (!unknown.empty()) {
                send(kProtoIpcp, kConfRej, id, unknown, out);
                return;
            }
            // Only the address decides; a DNS option is acknowledged with whatever value it has.
            if (ValueIs(address, config_.clientIpv4)) {
                send(kProtoIpcp, kConfAck, id, data, out);
                // A repeated request is acknowledged again, but the milestone is logged once.
                if (!ipcpAckedByUs_) {
                    ipcpAckedByUs_ = true;
                    milestone("ipcpUp");
                }
                return;
            }
            std::string nak = Option(kIpcpAddress, config_.clientIpv4);
            if (config_.dns) nak += Option(kIpcpDns, *config_.dns);
            send(kProtoIpcp, kConfNak, id, nak, out);
            ipcpNakSent_ = true;
            // The client acknowledges our request only after it has seen a Nak.
            if (ipcpRejected_ && !ipcpRetrySent_) {
                // Reached when the Reject came before this Nak. The Nak is already in the buffer,
                // so the retry follows it, and the flag stops later Naks from sending another.
                ipcpRetrySent_ = true;
                sendIpcpRequest(out);
            }
            return;
        }
        case kConfAck:
            if (id == ipcpId_ && !ipcpAckedByPeer_) {
                ipcpAckedByPeer_ = true;
                milestone("ipcpOpen");
            }
            return;
        case kConfNak:
        case kConfRej:
            if (id != ipcpId_) return;
            ipcpRejected_ = true;
            // A Reject that arrives before our Nak only sets ipcpRejected_, leaving the retry to
            // the request case above. A Nak from the client is answered at once.
            if (ipcpNakSent_ || code == kConfNak) {
                ipcpRetrySent_ = true;
                sendIpcpRequest(out);
            }
            return;
        default:
            return;
    }
}

void PppPeer::handleIpv6cp(uint8_t code, uint8_t id, std::string_view data, std::string& out) {
    switch (code) {
        case kConfReq: {
            std::string_view ifId;
            if (!WalkOptions(data, [&](uint8_t type, std::string_view opt) {
                    if (type == kIpv6cpIfId) ifId = opt;
                })) {
                return;
            }
            // Without a configured identifier the client's own proposal is acknowledged; with one,
            // a missing or different identifier gets a Nak carrying the configured value.
            if (config_.clientIfId && !ValueIs(ifId, *config_.clientIfId)) {
                send(kProtoIpv6cp, kConfNak, id, Option(kIpv6cpIfId, *config_.clientIfId), out);
                return;
            }
            send(kProtoIpv6cp, kConfAck, id, data, out);
            if (!ipv6cpAckedByUs_) {
                ipv6cpAckedByUs_ = true;
                milestone("ipv6cpUp");
            }
            return;
        }
        case kConfAck:
            if (id == ipv6cpId_ && !ipv6cpAckedByPeer_) {
                ipv6cpAckedByPeer_ = true;
                milestone("ipv6cpOpen");
            }
            return;
        default:
            return;
    }
}

}  // namespace appliance
