/*
 * Starts a PPP tunnel over a TLS stream. StartTo records the session, dials, sends the tunnel-mode
 * request, then gives the stream to a Pump that the session launches. The interface comes later,
 * from the callback held by the pump, once PPP has an address. A failed dial or request returns
 * before the launch.
 */
#include "service/app/sslvpn/sslvpn.h"

#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/sslvpn/connection.h"
#include "service/app/sslvpn/pump.h"
#include "service/pkg/logger/logger.h"

namespace sslvpn {

namespace {

// On the loop thread once PPP is up: the interface, with the address the appliance acknowledged in
// IPCP and the MTU of the settings the login began with.
std::shared_ptr<netconf::TunInterface> up(streamsession::Session& session,
                                          const kv::Result<std::optional<std::uint64_t>>& mtu,
                                          const ppp::Up& u) {
    netconf::TunnelParams p = session.State().InterfaceParams(u.ipv4);
    // StartTo does not check the MTU lookup; a failed one is passed on here with the parameters.
    p.mtu = mtu;
    return session.Up(p);
}

}  // namespace

Sslvpn::Sslvpn(Options options) : Transport(std::move(options), {"sslvpn", "the ssl-vpn tunnel loop"}) {}

int Sslvpn::PppState() const {
    auto* pump = session_.PumpAs<Pump>();
    return pump ? pump->PppState() : 0;
}

Target Target::Of(const tunnel::SessionLink& link) {
    return {streamsession::Target::Of(link), link.Proxy()};
}

kv::Result<void> Sslvpn::StartTo(const tunnel::VpnParams& p, const Target& t, tunnel::SessionLink link) {
    session_.Begin(p, link);
    session_.State().MarkConnected();

    ServerOptions so;
    // Copies the Appliance part alone; the proxy lies outside it and needs its own line.
    static_cast<streamsession::Appliance&>(so) = t;
    so.proxy = t.proxy;
    if (so.proxy.enabled && options_.client) so.proxyAuth = options_.client->GetProxyAuth();
    so.timeout = options_.connectTimeout;
    auto stream = startServerConnection(so);
    auto req = RequestAfterDial(stream.has_value(), true, t.sessionId,
                                options_.client ? options_.client->UserAgent() : std::string());
    // The stream is dereferenced below, so a failed dial must have ended here as an error.
    if (!req) return std::unexpected(req.error());
    if (auto r = sendConnectRequest(stream->get(), *req); !r) {
        logger::Errorf("Failed to send connect request: {}", r.error());
        return kv::Fail(streamsession::kErrSendConnectRequest);
    }

    const auto [ipv4, ipv6] = session_.State().Addresses();
    // Taken by value because the callback runs after StartTo has returned. It also holds this, so
    // the transport must outlive the pump.
    auto mtu = streamsession::ConfiguredMtu(link);
    session_.Prepare(options_.network);
    session_.Launch(std::make_unique<Pump>(std::move(*stream), ppp::Negotiator(ipv4, ipv6, options_.ppp),
                                           session_.State().counters,
                                           [this, mtu](const ppp::Up& u) { return up(session_, mtu, u); }));
    return {};
}

tunnel::TransportFactory Factory(Options options) {
    return streamsession::FactoryOf<Sslvpn>(std::move(options));
}

}  // namespace sslvpn
