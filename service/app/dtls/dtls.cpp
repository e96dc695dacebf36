#include "service/app/dtls/dtls.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "service/app/request/request.h"
#include "service/app/sslvpn/sslvpn.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"

namespace dtls {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTunnelAllV4 = "0.0.0.0/1,128.0.0.0/1";
constexpr const char* kTunnelAllV6 = "::/1,8000::/1";
// The device's MTU when the settings give none.
constexpr std::size_t kDefaultMtu = 1500;

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out;
}

}  // namespace

struct Dtls::Impl {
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

    sslvpn::Counters counters;
    std::atomic<bool> stopping{false};
    std::unique_ptr<netconf::TunnelNetwork> net;
    std::unique_ptr<Pump> pump;
    std::jthread loop;

    std::shared_ptr<netconf::TunInterface> up(const kv::Result<std::optional<std::uint64_t>>& mtu);
    void run();
};

std::shared_ptr<netconf::TunInterface> Dtls::Impl::up(const kv::Result<std::optional<std::uint64_t>>& mtu) {
    netconf::TunnelParams p;
    {
        std::lock_guard lock(mu);
        p.ipv4 = ipv4;
        p.ipv6 = ipv6;
        p.routesV4 = routesV4;
        p.routesV6 = routesV6;
        p.dnsServers = dns;
        p.suffixes = suffixes;
        p.tunnelAll = tunnelAll;
        p.routeAllTraffic = routeAllTraffic;
    }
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
    {
        std::lock_guard lock(mu);
        connectTime = Clock::now();
    }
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

kv::Result<void> Dtls::Start(const tunnel::VpnParams& params, tunnel::SessionLink link) {
    Target t{link.Server(), link.Host(), link.Port(), link.TrustCert(), link.SessionId()};
    return StartTo(params, t, std::move(link));
}

kv::Result<void> Dtls::StartTo(const tunnel::VpnParams& p, const Target& t, tunnel::SessionLink link) {
    auto& m = *impl_;
    logger::Debugf("Start dtls tun");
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
        m.routesV4 = sslvpn::newSliceFromStr(v4Routes);
        m.routesV6 = sslvpn::newSliceFromStr(v6Routes);
        m.dns = sslvpn::newSliceFromStr(p.dns);
        m.suffixes = sslvpn::newSliceFromStr(p.domainSuffixes);
        m.tunnelAll = tunnelAll;
        m.routeAllTraffic = p.krRouteAllTrafficInTunnel == 1;
    }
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

    // The interface's MTU, read once: the set-up gives it to the device, the pump sizes its buffer.
    kv::Result<std::optional<std::uint64_t>> mtu = std::optional<std::uint64_t>();
    if (auto cfg = setting::GetConfig(m.options.settingFile)) {
        mtu = cfg->mtu;
    } else {
        mtu = std::unexpected(cfg.error());
    }
    std::size_t recordMtu = kDefaultMtu;
    if (mtu && mtu->has_value())
        recordMtu = std::max<std::size_t>(kDefaultMtu, static_cast<std::size_t>(**mtu));

    m.net = m.options.network ? m.options.network() : std::make_unique<netconf::TunnelNetwork>();
    m.counters.Reset();
    m.stopping.store(false);
    m.pump = std::make_unique<Pump>(std::move(*conn), std::move(*first), m.counters, m.options.keepAlive,
                                    recordMtu, [&m, mtu] { return m.up(mtu); });
    m.loop = std::jthread([&m] { m.run(); });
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
    m.counters.Reset();
    {
        std::lock_guard lock(m.mu);
        m.connectTime.reset();
        m.meter = tunnel::ThroughputMeter();
    }
    return result;
}

tunnel::TransportFactory Factory(Options options) {
    return [options]() -> std::unique_ptr<tunnel::Transport> { return std::make_unique<Dtls>(options); };
}

}  // namespace dtls
