#include "service/app/dtls/dtls.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "service/app/request/request.h"
#include "service/app/sslvpn/session_state.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace dtls {

struct Dtls::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}

    Options options;
    std::optional<tunnel::SessionLink> link;

    sslvpn::SessionState state;
    std::atomic<bool> stopping{false};
    std::unique_ptr<netconf::TunnelNetwork> net;
    std::unique_ptr<Pump> pump;
    std::jthread loop;

    std::shared_ptr<netconf::TunInterface> up(const kv::Result<std::optional<std::uint64_t>>& mtu);
    void run();
};

std::shared_ptr<netconf::TunInterface> Dtls::Impl::up(const kv::Result<std::optional<std::uint64_t>>& mtu) {
    netconf::TunnelParams p = state.InterfaceParams();
    p.mtu = mtu;
    auto r = net->connectTunIf(p);
    if (r.outcome != netconf::SetupOutcome::Complete) {
        // The set-up took back what it made; the session ends the way a stop ends it (logout, the
        // appliance route, this transport), so nothing of it stays on the host or the appliance.
        logger::Errorf("Failed to open tun interface: {}",
                       r.error ? kv::Error("incomplete set-up") : r.error.error());
        stopping.store(true);
        if (link) link->RequestStop();
        return nullptr;
    }
    state.MarkConnected();
    if (!r.error) logger::Debugf("Tunnel interface set up with an error: {}", r.error.error());
    if (link) link->Connected();
    return net->Device();
}

void Dtls::Impl::run() {
    auto r = pump->Run();
    logger::Debugf("The main loop for read/write tun is done");
    if (r) return;
    logger::Debugf("Failed to read data from server, the err is {}", r.error());
    if (stopping.load()) {
        logger::Debugf("Write thread is going to quit");
        return;
    }
    // The broken link goes to the controller's reconnect, which runs in a task of its own and joins
    // this thread when it takes the transport down.
    if (link) link->RequestReconnect();
}

Dtls::Dtls(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Dtls::~Dtls() {
    (void)Stop();
}

std::uint64_t Dtls::Dropped() const {
    return impl_->pump ? impl_->pump->Dropped() : 0;
}

tunnel::TunStatistics Dtls::Statistics() {
    return impl_->state.Statistics();
}

kv::Result<void> Dtls::Start(const tunnel::VpnParams& params, tunnel::SessionLink link) {
    Target t{link.Server(), link.Host(), link.Port(), link.TrustCert(), link.SessionId()};
    return StartTo(params, t, std::move(link));
}

kv::Result<void> Dtls::StartTo(const tunnel::VpnParams& p, const Target& t, tunnel::SessionLink link) {
    auto& m = *impl_;
    logger::Debugf("Start dtls tun");
    m.state.Assign(p);
    m.link = link;

    DialOptions d;
    d.server = t.server;
    d.host = t.host;
    d.port = t.port;
    d.trustCert = t.trustCert;
    d.handshakeTimeout = m.options.handshakeTimeout;
    // A stop of the session, or a client's stop or reset while this start holds the request lock
    // (it cancels the appliance exchanges), ends the dial and the request at once rather than at
    // their limits.
    std::optional<request::Context> session, exchanges;
    if (link.Id() != 0) session = link.Context();
    if (m.options.client) exchanges = m.options.client->ExchangesContext();
    if (session || exchanges)
        d.cancelled = [session, exchanges] {
            return (session && session->Done()) || (exchanges && exchanges->Done());
        };
    auto conn = startServerConnection(d);
    if (!conn) {
        logger::Errorf("Failed to create server connection");
        return kv::Fail(kErrConnectServer);
    }
    sslvpn::ConnectRequest req;
    req.pppFraming = false;
    req.sessionId = t.sessionId;
    req.userAgent = m.options.client ? m.options.client->UserAgent() : std::string();
    req.deviceId = info::GetDeviceId().value_or("");
    req.peekTimeout = m.options.peekTimeout;
    auto first = sendConnectRequest(conn->get(), req);
    if (!first) {
        logger::Errorf("Failed to send connect request: {}", first.error());
        logger::Errorf("Failed to start tunnel: {}", first.error());
        // Nothing was set up yet: the link closes with the connection object.
        return std::unexpected(first.error());
    }

    // The interface's MTU, read once, for the set-up of the device.
    kv::Result<std::optional<std::uint64_t>> mtu = std::optional<std::uint64_t>();
    if (auto cfg = setting::GetConfig(m.options.settingFile)) {
        mtu = cfg->mtu;
    } else {
        mtu = std::unexpected(cfg.error());
    }

    m.net = m.options.network ? m.options.network() : std::make_unique<netconf::TunnelNetwork>();
    m.state.counters.Reset();
    m.stopping.store(false);
    m.pump = std::make_unique<Pump>(std::move(*conn), std::move(*first), m.state.counters,
                                    m.options.keepAlive, [&m, mtu] { return m.up(mtu); });
    m.loop = std::jthread([&m] {
        logger::Guarded(
            "the dtls tunnel loop", [&m] { m.run(); },
            [&m] {
                if (!m.stopping.load() && m.link) m.link->RequestReconnect();
            });
    });
    return {};
}

kv::Result<void> Dtls::Stop() {
    auto& m = *impl_;
    if (!m.pump) return {};
    logger::Debugf("Stop dtls tun");
    m.stopping.store(true);
    m.pump->Stop();
    if (m.loop.joinable() && m.loop.get_id() != std::this_thread::get_id()) {
        logger::Debugf("Waiting for read/write threads end");
        m.loop.join();
    }
    kv::Result<void> result;
    if (m.net) {
        if (auto r = m.net->disconnectTunIf(); !r) {
            logger::Errorf("Failed to disconnect tun interface");
            result = r;
        }
    }
    if (m.loop.joinable()) return result;  // a stop from the loop's own thread: the owner joins later
    m.pump.reset();
    m.state.Clear();
    return result;
}

tunnel::TransportFactory Factory(Options options) {
    return [options]() -> std::unique_ptr<tunnel::Transport> { return std::make_unique<Dtls>(options); };
}

}  // namespace dtls
