#include "service/app/sslvpn/sslvpn.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/sslvpn/connection.h"
#include "service/app/sslvpn/pump.h"
#include "service/app/sslvpn/session_state.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace sslvpn {

std::vector<std::string> newSliceFromStr(std::string_view s) {
    std::vector<std::string> items;
    for (;;) {
        auto comma = s.find(',');
        std::string item(s.substr(0, comma));
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return items;
}

struct Sslvpn::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}

    Options options;
    std::optional<tunnel::SessionLink> link;

    SessionState state;
    std::atomic<bool> stopping{false};
    std::unique_ptr<netconf::TunnelNetwork> net;
    std::unique_ptr<Pump> pump;
    std::jthread loop;

    std::shared_ptr<netconf::TunInterface> up(const ppp::Up& u);
    void run();
};

std::shared_ptr<netconf::TunInterface> Sslvpn::Impl::up(const ppp::Up& u) {
    // The address the appliance acknowledged in IPCP is the one the interface gets.
    netconf::TunnelParams p = state.InterfaceParams(u.ipv4);
    if (auto cfg = setting::GetConfig(options.settingFile)) {
        p.mtu = cfg->mtu;
    } else {
        p.mtu = std::unexpected(cfg.error());
    }
    auto r = net->connectTunIf(p);
    if (r.outcome != netconf::SetupOutcome::Complete) {
        // The set-up took back what it made; the session ends the way a stop ends it (logout, the
        // appliance route, this transport), so nothing of it stays on the host or the appliance. The
        // loop ends first, so the closing stream is not taken for a broken one.
        stopping.store(true);
        pump->Stop();
        if (link) link->RequestStop();
        return nullptr;
    }
    state.MarkConnected();
    if (!r.error) logger::Debugf("Tunnel interface set up with an error: {}", r.error.error());
    if (link) link->Connected();
    return net->Device();
}

void Sslvpn::Impl::run() {
    auto r = pump->Run();
    if (r) return;
    logger::Debugf("Failed to read data from server, the err is {}", r.error());
    if (stopping.load()) {
        logger::Debugf("Write thread is going to quit");
        return;
    }
    // The broken stream goes to the controller's reconnect, which runs in a task of its own and joins
    // this thread when it takes the transport down.
    if (link) link->RequestReconnect();
}

Sslvpn::Sslvpn(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Sslvpn::~Sslvpn() {
    (void)Stop();
}

int Sslvpn::PppState() const {
    return impl_->pump ? impl_->pump->PppState() : 0;
}

tunnel::TunStatistics Sslvpn::Statistics() {
    return impl_->state.Statistics();
}

kv::Result<void> Sslvpn::Start(const tunnel::VpnParams& params, tunnel::SessionLink link) {
    Target t{link.Server(), link.Host(), link.Port(), link.TrustCert(), link.SessionId(), link.Proxy()};
    return StartTo(params, t, std::move(link));
}

kv::Result<void> Sslvpn::StartTo(const tunnel::VpnParams& p, const Target& t, tunnel::SessionLink link) {
    auto& m = *impl_;
    logger::Debugf("Start sslvpn tun");
    m.state.Assign(p);
    m.state.MarkConnected();
    m.link = link;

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
        return kv::Fail(kErrConnectServer);
    }
    ConnectRequest req;
    req.pppFraming = true;
    req.sessionId = t.sessionId;
    req.userAgent = m.options.client ? m.options.client->UserAgent() : std::string();
    req.deviceId = info::GetDeviceId().value_or("");
    req.peekTimeout = m.options.peekTimeout;
    if (auto r = sendConnectRequest(stream->get(), req); !r) {
        logger::Errorf("Failed to send connect request: {}", r.error());
        return kv::Fail(kErrSendRequest);
    }

    const auto [ipv4, ipv6] = m.state.Addresses();
    m.net = m.options.network ? m.options.network() : std::make_unique<netconf::TunnelNetwork>();
    m.state.counters.Reset();
    m.stopping.store(false);
    m.pump = std::make_unique<Pump>(std::move(*stream), ppp::Negotiator(ipv4, ipv6, m.options.ppp),
                                    m.state.counters, [&m](const ppp::Up& u) { return m.up(u); });
    m.loop = std::jthread([&m] {
        logger::Guarded(
            "the ssl-vpn tunnel loop", [&m] { m.run(); },
            [&m] {
                if (!m.stopping.load() && m.link) m.link->RequestReconnect();
            });
    });
    return {};
}

kv::Result<void> Sslvpn::Stop() {
    auto& m = *impl_;
    if (!m.pump) return {};
    logger::Debugf("Stop sslvpn tun");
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
    return [options]() -> std::unique_ptr<tunnel::Transport> { return std::make_unique<Sslvpn>(options); };
}

}  // namespace sslvpn
