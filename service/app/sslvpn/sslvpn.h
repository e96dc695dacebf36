// The SSL-VPN stream transport: the pinned TLS connection and tunnel-mode request on start, then one
// session thread that negotiates PPP, brings the interface up, enters CONNECTED and pumps packets
// until a stop or a broken stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/app/setting/config.h"
#include "service/app/streamsession/errors.h"
#include "service/app/streamsession/session.h"
#include "service/app/tunnel/ppp/negotiator.h"
#include "service/app/tunnel/tunnel.h"
#include "service/pkg/netconf/netconf.h"

namespace request {
class Client;
}  // namespace request

namespace sslvpn {

struct Options {
    std::chrono::milliseconds connectTimeout{5000};  // TCP connect and TLS handshake together
    std::chrono::milliseconds peekTimeout{3000};
    ppp::Options ppp;
    // The HTTPS client whose user agent and proxy credentials the stream's requests carry; none: an
    // empty user agent and no proxy credentials.
    request::Client* client = nullptr;
    // The session's host networking; a TunnelNetwork on the real host when empty.
    std::function<std::unique_ptr<netconf::TunnelNetwork>()> network;
};

// The connection values a start uses: the session's, and the proxy in front of the appliance.
struct Target : streamsession::Target {
    setting::Proxy proxy;

    static Target Of(const tunnel::SessionLink& link);
};

// The factory registered for "sslvpn".
tunnel::TransportFactory Factory(Options options = {});

class Sslvpn final : public streamsession::Transport<Options, Target> {
  public:
    explicit Sslvpn(Options options);

    kv::Result<void> StartTo(const tunnel::VpnParams& params, const Target& target,
                             tunnel::SessionLink link) override;
    // 0 before the start, 1 negotiating, 3 open.
    int PppState() const;
};

}  // namespace sslvpn
