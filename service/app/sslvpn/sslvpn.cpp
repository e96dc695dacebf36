#include "service/app/sslvpn/sslvpn.h"

#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/sslvpn/connection.h"
#include "service/app/sslvpn/pump.h"
#include "service/app/streamsession/session.h"
#include "service/pkg/logger/logger.h"

namespace sslvpn {

struct Sslvpn::Impl {
    explicit Impl(Options o) : options(std::move(o)), session({"sslvpn", "the ssl-vpn tunnel loop"}) {}

    Options options;
    streamsession::Session session;

    std::shared_ptr<netconf::TunInterface> up(const ppp::Up& u);
};

std::shared_ptr<netconf::TunInterface> Sslvpn::Impl::up(const ppp::Up& u) {
    // The address the appliance acknowledged in IPCP is the one the interface gets.
    netconf::TunnelParams p = session.State().InterfaceParams(u.ipv4);
    p.mtu = streamsession::ConfiguredMtu(options.settingFile);
    return session.Up(p);
}

Sslvpn::Sslvpn(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Sslvpn::~Sslvpn() {
    (void)Stop();
}

int Sslvpn::PppState() const {
    auto* pump = impl_->session.PumpAs<Pump>();
    return pump ? pump->PppState() : 0;
}

tunnel::TunStatistics Sslvpn::Statistics() {
    return impl_->session.Statistics();
}

kv::Result<void> Sslvpn::Start(const tunnel::VpnParams& params, tunnel::SessionLink link) {
    Target t{link.Server(), link.Host(), link.Port(), link.TrustCert(), link.SessionId(), link.Proxy()};
    return StartTo(params, t, std::move(link));
}

kv::Result<void> Sslvpn::StartTo(const tunnel::VpnParams& p, const Target& t, tunnel::SessionLink link) {
    auto& m = *impl_;
    m.session.Begin(p, link);
    m.session.State().MarkConnected();

    ServerOptions so;
    so.server = t.server;
    so.host = t.host;
    so.port = t.port;
    so.trustCert = t.trustCert;
    so.proxy = t.proxy;
    if (so.proxy.enabled && m.options.client) so.proxyAuth = m.options.client->GetProxyAuth();
    so.timeout = m.options.connectTimeout;
    auto stream = startServerConnection(so);
    if (!stream) {
        logger::Errorf("Failed to create server connection");
        return kv::Fail(streamsession::kErrConnectServer);
    }
    auto req = m.session.ConnectRequestFor(
        true, t.sessionId, m.options.client ? m.options.client->UserAgent() : std::string(),
        m.options.peekTimeout);
    if (!req) return std::unexpected(req.error());
    if (auto r = sendConnectRequest(stream->get(), *req); !r) {
        logger::Errorf("Failed to send connect request: {}", r.error());
        return kv::Fail(streamsession::kErrSendConnectRequest);
    }

    const auto [ipv4, ipv6] = m.session.State().Addresses();
    m.session.Prepare(m.options.network);
    m.session.Launch(std::make_unique<Pump>(std::move(*stream), ppp::Negotiator(ipv4, ipv6, m.options.ppp),
                                            m.session.State().counters,
                                            [&m](const ppp::Up& u) { return m.up(u); }));
    return {};
}

kv::Result<void> Sslvpn::Stop() {
    return impl_->session.Stop();
}

tunnel::TransportFactory Factory(Options options) {
    return streamsession::FactoryOf<Sslvpn>(std::move(options));
}

}  // namespace sslvpn
