// PPP negotiation of the SSL-VPN stream as a state machine driven by bytes: the transport writes
// what Start and OnFrame return, feeds every stream frame it cuts while negotiating, and calls
// OnTimeout when Options::timeout has passed since Start without Up. The negotiation is a fixed
// script (LCP, then IPCP and, with a client IPv6 address, IPV6CP): no authentication, no
// compression, no retransmission clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"
#include "service/app/tunnel/ppp/packet.h"
#include "service/pkg/logger/repeats.h"

namespace ppp {

struct Options {
    // The client's LCP Configure-Request is sent again for the 2nd to the 5th Configure-Reject of
    // it; from the 6th on only "Too many CONFREJ" is logged.
    int lcpRejectLimit = 5;
    // Time the transport allows from Start to Up before it calls OnTimeout.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

inline constexpr std::string_view kErrNegotiationTimeout = "PPP negotiation timed out";

// Which of the client's packets a frame to send is; names the log line of a failed write.
enum class SendKind {
    LcpConfReq,
    LcpConfReqResend,  // after acknowledging the appliance's request first
    LcpConfReqAfterReject,
    LcpConfRej,
    LcpConfAck,
    LcpProtoRej,
    IpcpConfReq,
    IpcpConfReqAfterNak,
    IpcpConfRej,
    IpcpConfAck,
    Ipv6cpConfReq,
    Ipv6cpConfReqAfterNak,
    Ipv6cpConfAck,
};

struct Send {
    SendKind kind;
    std::uint8_t ident = 0;  // the identifier of the packet sent
    Bytes frame;             // one whole stream frame, its 4-byte length included
};

// Both address protocols are done: bring the interface up with these addresses.
struct Up {
    std::string ipv4;  // from the appliance's IPCP Configure-Ack
    std::string ipv6;  // the client IPv6 address the negotiator was made with
};

struct Output {
    std::vector<Send> send;  // in order, each in one write
    std::optional<Up> up;    // at most once per call
    std::optional<kv::Error> failed;
};

class Negotiator {
  public:
    // `ipv4` and `ipv6` are the client addresses of the VPN parameters; an empty `ipv6` leaves
    // IPV6CP out.
    Negotiator(std::string ipv4, std::string ipv6, Options options = {});

    // Sets the state to negotiating and gives the client's LCP Configure-Request.
    Output Start();
    // Handles one stream frame (length included) as cut from the stream.
    Output OnFrame(ByteView frame);
    // The transport's deadline passed without Up.
    Output OnTimeout();

    // 0 not started, 1 negotiating. The open state (3) belongs to the transport, once it has
    // brought the interface up after Up; it then hands frames to the pump instead.
    int State() const { return state_; }
    const std::string& ClientIpv4() const { return ipv4_; }
    const Options& Settings() const { return options_; }

  private:
    void lcp(ByteView body, Output& out);
    void ipcp(ByteView body, Output& out);
    void ipv6cp(ByteView body, Output& out);
    void ccp(ByteView body, Output& out);
    void initIPCPANDIPV6CP(Output& out);
    void connectIfDone(Output& out);

    std::string ipv4_;
    std::string ipv6_;
    Options options_;
    int state_ = 0;
    bool ackedByUs_ = false;
    bool ackedByAppliance_ = false;
    bool ipcpDone_ = false;
    bool ipv6cpDone_ = false;
    bool ipcpNakReceived_ = false;
    int lcpRejects_ = 0;
    // The lines that frames of the appliance cause: a flood of one kind of packet writes its line
    // once; the count follows when the attempt is over (Up, OnTimeout, or the end of the negotiator).
    logger::Repeats lines_;
};

// Logs a failed write of `send` with the line of its packet; the negotiation goes on after it.
void LogSendFailure(const Send& send, const kv::Error& err);

}  // namespace ppp
