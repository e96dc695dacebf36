#include "service/app/dtls/dtls.h"

#include <optional>

#include "service/app/request/request.h"
#include "service/pkg/logger/logger.h"

namespace dtls {

namespace {

// On the loop thread: the interface up, with the MTU the settings gave at the start.
std::shared_ptr<netconf::TunInterface> up(streamsession::Session& session,
                                          const kv::Result<std::optional<std::uint64_t>>& mtu) {
    netconf::TunnelParams p = session.State().InterfaceParams();
    p.mtu = mtu;
    return session.Up(p);
}

}  // namespace

Dtls::Dtls(Options options) : Transport(std::move(options), {"dtls", "the dtls tunnel loop", true}) {}

std::uint64_t Dtls::Dropped() const {
    auto* pump = session_.PumpAs<Pump>();
    return pump ? pump->Dropped() : 0;
}

kv::Result<void> Dtls::StartTo(const tunnel::VpnParams& p, const Target& t, tunnel::SessionLink link) {
    session_.Begin(p, link);

    DialOptions d;
    static_cast<streamsession::Appliance&>(d) = t;
    d.handshakeTimeout = options_.handshakeTimeout;
    // A stop of the session (a client's stop or reset while this start runs marks it) ends the dial
    // and the request at once rather than at their limits.
    if (link.Id() != 0) d.cancelled = [session = link.Context()] { return session.Done(); };
    auto conn = startServerConnection(d);
    auto req = RequestAfterDial(conn.has_value(), false, t.sessionId,
                                options_.client ? options_.client->UserAgent() : std::string());
    if (!req) return std::unexpected(req.error());
    auto first = sendConnectRequest(conn->get(), *req);
    if (!first) {
        logger::Errorf("Failed to send connect request: {}", first.error());
        logger::Errorf("Failed to start tunnel: {}", first.error());
        // Nothing was set up yet: the link closes with the connection object.
        return std::unexpected(first.error());
    }

    // The interface's MTU, of the settings the login began with, for the set-up of the device.
    auto mtu = streamsession::ConfiguredMtu(link);

    session_.Prepare(options_.network);
    session_.Launch(std::make_unique<Pump>(std::move(*conn), std::move(*first), session_.State().counters,
                                           options_.keepAlive, [this, mtu] { return up(session_, mtu); }));
    return {};
}

tunnel::TransportFactory Factory(Options options) {
    return streamsession::FactoryOf<Dtls>(std::move(options));
}

}  // namespace dtls
