// The DTLS transport: the tunnel's IP packets over DTLS 1.2 on UDP to the appliance. Start dials the
// pinned DTLS link and makes the tunnel-mode request (PPP framing off: "X-SSLVPN-PROTOCOL: 3.0");
// once the appliance has not refused it, one session thread brings the interface up, enters
// CONNECTED and pumps length-value records with the keep-alive, until a stop or a broken link
// (a dead keep-alive included), which goes to the controller's reconnect.
//
// The request and the interface set-up never overlap: the set-up starts only after the request's
// answer, so a refusal leaves nothing on the host. Every call reaches this object's own session only
// (tunnel::SessionLink); a stopped session's link does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/app/dtls/conn.h"
#include "service/app/dtls/pump.h"
#include "service/app/setting/config.h"
#include "service/app/streamsession/errors.h"
#include "service/app/streamsession/session.h"
#include "service/app/tunnel/tunnel.h"
#include "service/pkg/netconf/netconf.h"

namespace request {
class Client;
}  // namespace request

namespace dtls {

struct Options {
    std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
    std::chrono::milliseconds peekTimeout{3000};
    KeepAliveTimings keepAlive;
    // The HTTPS client whose user agent the tunnel-mode request carries; none: an empty user agent.
    request::Client* client = nullptr;
    // The session's host networking; a TunnelNetwork on the real host when empty.
    std::function<std::unique_ptr<netconf::TunnelNetwork>()> network;
};

// The connection values a start uses (from the session, or given directly by tests).
using Target = streamsession::Target;

// The factory registered for "dtlsvpn".
tunnel::TransportFactory Factory(Options options = {});

class Dtls final : public streamsession::Transport<Options> {
  public:
    explicit Dtls(Options options);

    kv::Result<void> StartTo(const tunnel::VpnParams& params, const Target& target,
                             tunnel::SessionLink link) override;
    // Records from the appliance dropped for a bad length (0 before a session).
    std::uint64_t Dropped() const;
};

}  // namespace dtls
