// The appliance's end of PPP on the tunnel stream: answers the client's LCP, IPCP and IPV6CP
// packets so that the client comes up with the addresses the appliance assigns. Pure code: it is
// fed frame bodies and appends the frames to send (4-byte length included) to a buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace appliance {

inline constexpr uint16_t kProtoIpv4 = 0x0021;
inline constexpr uint16_t kProtoIpv6 = 0x0057;
inline constexpr uint16_t kProtoLcp = 0xC021;
inline constexpr uint16_t kProtoIpcp = 0x8021;
inline constexpr uint16_t kProtoIpv6cp = 0x8057;
inline constexpr uint16_t kProtoCcp = 0x80FD;

// A frame is dropped as a broken stream when its length says more than any packet can hold.
inline constexpr uint32_t kMaxFrameBody = 65535;

struct PppConfig {
    std::array<uint8_t, 4> clientIpv4{203, 0, 113, 10};
    std::array<uint8_t, 4> peerIpv4{203, 0, 113, 1};
    std::optional<std::array<uint8_t, 4>> dns;         // offered in the IPCP Nak when set
    std::optional<std::array<uint8_t, 8>> clientIfId;  // IPV6CP runs with this when set
    std::array<uint8_t, 8> peerIfId{0, 0, 0, 0, 0, 0, 0, 1};
    int lcpRejects = 0;    // reject this many of the client's LCP requests before acknowledging one
    bool sendCcp = false;  // offer compression once LCP is open (the client must protocol-reject it)
    uint32_t magic = 0x4B565031;
};

// One line of the negotiation log: direction or milestone, protocol, code, identifier, data.
using PppEventSink = std::function<void(nlohmann::ordered_json)>;

class PppPeer {
  public:
    PppPeer(PppConfig config, PppEventSink events) : config_(config), events_(std::move(events)) {}

    // The appliance speaks first: its LCP Configure-Request.
    void Start(std::string& out);
    // Handles one control frame body (FF 03, protocol, packet).
    void Handle(std::string_view body, std::string& out);

    bool LcpOpen() const { return lcpAckedByUs_ && lcpAckedByPeer_; }
    // The client's IPv4 address has been acknowledged: from here on the client is up.
    bool Ipv4Up() const { return LcpOpen() && ipcpAckedByUs_; }
    bool Ipv6Up() const { return LcpOpen() && ipv6cpAckedByUs_; }
    int LcpRequestsSeen() const { return lcpRequestsSeen_; }

  private:
    void handleLcp(uint8_t code, uint8_t id, std::string_view data, std::string_view body, std::string& out);
    void handleIpcp(uint8_t code, uint8_t id, std::string_view data, std::string& out);
    void handleIpv6cp(uint8_t code, uint8_t id, std::string_view data, std::string& out);
    void onLcpOpen(std::string& out);
    void sendIpcpRequest(std::string& out);
    void send(uint16_t proto, uint8_t code, uint8_t id, std::string_view data, std::string& out);
    void milestone(const char* name);

    PppConfig config_;
    PppEventSink events_;
    uint8_t lcpId_ = 1;
    bool lcpAckedByUs_ = false;
    bool lcpAckedByPeer_ = false;
    bool lcpOpenSeen_ = false;
    int lcpRequestsSeen_ = 0;
    int lcpRejectsSent_ = 0;
    uint8_t ipcpId_ = 0;
    bool ipcpAckedByUs_ = false;
    bool ipcpAckedByPeer_ = false;
    bool ipcpNakSent_ = false;
    bool ipcpRejected_ = false;  // our first request was rejected; the next waits for our Nak
    bool ipcpRetrySent_ = false;
    uint8_t ipv6cpId_ = 0;
    bool ipv6cpAckedByUs_ = false;
    bool ipv6cpAckedByPeer_ = false;
};

// Appends the 4-byte big-endian length and `body` to `out`.
void AppendFrame(std::string_view body, std::string& out);
// Lower-case hex of bytes, no separators.
std::string HexText(std::string_view bytes);
std::string_view ProtocolName(uint16_t proto);
std::string_view CodeName(uint8_t code);

}  // namespace appliance
