#include "service/app/sslvpn/sslvpn.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/sslvpn/connection.h"
#include "service/app/sslvpn/pump.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"

namespace sslvpn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTunnelAllV4 = "0.0.0.0/1,128.0.0.0/1";
constexpr const char* kTunnelAllV6 = "::/1,8000::/1";

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out;
}

}  // namespace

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

    // The tunnel-state lock: short stores and reads only, nothing else taken under it.
    std::mutex mu;
    std::string ipv4, ipv6;
    std::vector<std::string> routesV4, routesV6, dns, suffixes;
    bool tunnelAll = false;
    bool routeAllTraffic = true;
    std::optional<Clock::time_point> connectTime;
    tunnel::ThroughputMeter meter;

    Counters counters;
    std::atomic<bool> stopping{false};
    std::unique_ptr<netconf::TunnelNetwork> net;
    std::unique_ptr<Pump> pump;
    std::jthread loop;

    std::shared_ptr<netconf::TunInterface> up(const ppp::Up& u);
    void run();
};

std::shared_ptr<netconf::TunInterface> Sslvpn::Impl::up(const ppp::Up& u) {
    netconf::TunnelParams p;
    {
        std::lock_guard lock(mu);
        // The address the appliance acknowledged in IPCP is the one the interface gets.
        if (!u.ipv4.empty()) ipv4 = u.ipv4;
        p.ipv4 = ipv4;
        p.ipv6 = ipv6;
        p.routesV4 = routesV4;
        p.routesV6 = routesV6;
        p.dnsServers = dns;
        p.suffixes = suffixes;
        p.tunnelAll = tunnelAll;
        p.routeAllTraffic = routeAllTraffic;
    }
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
    {
        std::lock_guard lock(mu);
        connectTime = Clock::now();
    }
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
    auto& m = *impl_;
    tunnel::TunStatistics s;
    const auto now = Clock::now();
    s.recvBytes = m.counters.recv.load(std::memory_order_relaxed);
    s.sentBytes = m.counters.sent.load(std::memory_order_relaxed);
    std::lock_guard lock(m.mu);
    if (m.connectTime)
        s.connectedSeconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - *m.connectTime).count());
    if (s.connectedSeconds != 0) {
        m.meter.Measure(s.sentBytes, s.recvBytes, now);
        s.throughput = m.meter.Current();
    }
    s.ipv4 = m.ipv4;
    s.ipv6 = m.ipv6;
    s.routesv4 = join(m.routesV4);
    s.routesv6 = join(m.routesV6);
    s.nameServers = join(m.dns);
    s.domainSuffixes = join(m.suffixes);
    s.tunnelAll = m.tunnelAll;
    return s;
}

kv::Result<void> Sslvpn::Start(const tunnel::VpnParams& params, tunnel::SessionLink link) {
    Target t{link.Server(), link.Host(), link.Port(), link.TrustCert(), link.SessionId(), link.Proxy()};
    return StartTo(params, t, std::move(link));
}

kv::Result<void> Sslvpn::StartTo(const tunnel::VpnParams& p, const Target& t, tunnel::SessionLink link) {
    auto& m = *impl_;
    logger::Debugf("Start sslvpn tun");
    std::string v4Routes = p.allowedIPsv4;
    std::string v6Routes = p.allowedIPsv6;
    const bool tunnelAll = p.krTunnelAll == 1;
    if (tunnelAll) {
        if (!v4Routes.empty()) v4Routes = kTunnelAllV4;
        if (!v6Routes.empty()) v6Routes = kTunnelAllV6;
    }
    {
        std::lock_guard lock(m.mu);
        m.ipv4 = p.clientIPv4;
        m.ipv6 = p.clientIPv6;
        m.routesV4 = newSliceFromStr(v4Routes);
        m.routesV6 = newSliceFromStr(v6Routes);
        m.dns = newSliceFromStr(p.dns);
        m.suffixes = newSliceFromStr(p.domainSuffixes);
        m.tunnelAll = tunnelAll;
        m.routeAllTraffic = p.krRouteAllTrafficInTunnel == 1;
        m.connectTime = Clock::now();
    }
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

    std::string ipv4, ipv6;
    {
        std::lock_guard lock(m.mu);
        ipv4 = m.ipv4;
        ipv6 = m.ipv6;
    }
    m.net = m.options.network ? m.options.network() : std::make_unique<netconf::TunnelNetwork>();
    m.counters.Reset();
    m.stopping.store(false);
    m.pump = std::make_unique<Pump>(std::move(*stream), ppp::Negotiator(ipv4, ipv6, m.options.ppp),
                                    m.counters, [&m](const ppp::Up& u) { return m.up(u); });
    m.loop = std::jthread([&m] { m.run(); });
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
    m.counters.Reset();
    {
        std::lock_guard lock(m.mu);
        m.connectTime.reset();
        m.meter = tunnel::ThroughputMeter();
    }
    return result;
}

tunnel::TransportFactory Factory(Options options) {
    return [options]() -> std::unique_ptr<tunnel::Transport> { return std::make_unique<Sslvpn>(options); };
}

}  // namespace sslvpn
