// The appliance's end of the SSL-VPN tunnel: its own TUN device, and the session that runs PPP
// over an accepted TLS stream and then moves IP packets between the stream and the TUN device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/kv/error.h"
#include "tests/appliance/ppp_peer.h"
#include "tests/appliance/scenario.h"
#include "tests/appliance/stream.h"

namespace appliance {

// What the appliance assigns to the client and keeps for itself.
struct TunnelAddresses {
    std::string clientIpv4 = "203.0.113.10";
    std::string peerIpv4 = "203.0.113.1";
    int prefix4 = 24;
    std::string dns;         // "" offers none
    std::string clientIpv6;  // "" runs no IPV6CP of our own
    std::string peerIpv6;    // given to the TUN device with prefix6 when set
    int prefix6 = 64;
};

// Parses "ADDR" or "ADDR/PREFIX" into the address and prefix (prefix unchanged when absent).
kv::Result<void> ParseAddressWithPrefix(const std::string& text, bool v6, std::string& address, int& prefix);

kv::Result<PppConfig> MakePppConfig(const TunnelAddresses& addresses, const TunnelSettings& settings);

// A TUN device without packet-information header, up, with the appliance's addresses.
class TunDevice {
  public:
    static kv::Result<std::unique_ptr<TunDevice>> Open(const std::string& name,
                                                       const TunnelAddresses& addresses);
    int Fd() const { return fd_.Get(); }

  private:
    explicit TunDevice(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

struct TunnelCounters {
    uint64_t framesIn = 0;
    uint64_t framesOut = 0;
    uint64_t packetsToTun = 0;
    uint64_t packetsFromTun = 0;
};

struct TunnelIo {
    TlsStream& stream;
    std::string_view pending;  // bytes that came after the tunnel request
    int tunFd = -1;            // -1: IP packets are dropped
    const StopSignal& appStop;
    const StopSignal& sessionStop;  // triggered to cut this session (a newer one, or the control call)
};

// Runs one session until the stream ends, a fault cuts it or a stop comes; gives the reason.
std::string RunTunnel(const TunnelIo& io, const TunnelSettings& settings, PppPeer& peer,
                      TunnelCounters& counters);

}  // namespace appliance
