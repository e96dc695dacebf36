#include "service/app/dtls/dtls.h"

#include <optional>

#include "service/app/request/request.h"
#include "service/app/streamsession/session.h"
#include "service/pkg/logger/logger.h"

namespace dtls {

struct Dtls::Impl {
    explicit Impl(Options o) : options(std::move(o)), session({"dtls", "the dtls tunnel loop", true}) {}

    Options options;
    streamsession::Session session;

    std::shared_ptr<netconf::TunInterface> up(const kv::Result<std::optional<std::uint64_t>>& mtu);
};

std::shared_ptr<netconf::TunInterface> Dtls::Impl::up(const kv::Result<std::optional<std::uint64_t>>& mtu) {
    netconf::TunnelParams p = session.State().InterfaceParams();
    p.mtu = mtu;
    return session.Up(p);
}

Dtls::Dtls(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Dtls::~Dtls() {
    (void)Stop();
}

std::uint64_t Dtls::Dropped() const {
    auto* pump = impl_->session.PumpAs<Pump>();
    return pump ? pump->Dropped() : 0;
}

tunnel::TunStatistics Dtls::Statistics() {
    return impl_->session.Statistics();
}

kv::Result<void> Dtls::Start(const tunnel::VpnParams& params, tunnel::SessionLink link) {
    Target t{link.Server(), link.Host(), link.Port(), link.TrustCert(), link.SessionId()};
    return StartTo(params, t, std::move(link));
}

kv::Result<void> Dtls::StartTo(const tunnel::VpnParams& p, const Target& t, tunnel::SessionLink link) {
    auto& m = *impl_;
    m.session.Begin(p, link);

    DialOptions d;
    d.server = t.server;
    d.host = t.host;
    d.port = t.port;
    d.trustCert = t.trustCert;
    d.handshakeTimeout = m.options.handshakeTimeout;
    // A stop of the session (a client's stop or reset while this start runs marks it) ends the dial
    // and the request at once rather than at their limits.
    if (link.Id() != 0) d.cancelled = [session = link.Context()] { return session.Done(); };
    auto conn = startServerConnection(d);
    if (!conn) {
        logger::Errorf("Failed to create server connection");
        return kv::Fail(streamsession::kErrConnectServer);
    }
    auto req = m.session.ConnectRequestFor(
        false, t.sessionId, m.options.client ? m.options.client->UserAgent() : std::string(),
        m.options.peekTimeout);
    if (!req) return std::unexpected(req.error());
    auto first = sendConnectRequest(conn->get(), *req);
    if (!first) {
        logger::Errorf("Failed to send connect request: {}", first.error());
        logger::Errorf("Failed to start tunnel: {}", first.error());
        // Nothing was set up yet: the link closes with the connection object.
        return std::unexpected(first.error());
    }

    // The interface's MTU, read once, for the set-up of the device.
    auto mtu = streamsession::ConfiguredMtu(m.options.settingFile);

    m.session.Prepare(m.options.network);
    m.session.Launch(std::make_unique<Pump>(std::move(*conn), std::move(*first), m.session.State().counters,
                                            m.options.keepAlive, [&m, mtu] { return m.up(mtu); }));
    return {};
}

kv::Result<void> Dtls::Stop() {
    return impl_->session.Stop();
}

tunnel::TransportFactory Factory(Options options) {
    return streamsession::FactoryOf<Dtls>(std::move(options));
}

}  // namespace dtls
