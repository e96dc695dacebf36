#include "service/app/streamsession/session.h"

#include "service/app/setting/config.h"
#include "service/app/streamsession/errors.h"

#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace streamsession {

Session::Session(SessionOptions options) : options_(std::move(options)) {}

Session::~Session() {
    // Should the entry into CONNECTED drop the last reference to its session, this ends on that
    // thread, which returns right after: it cannot join itself.
    if (connected_.joinable() && connected_.get_id() == std::this_thread::get_id()) connected_.detach();
}

void Session::Begin(const tunnel::VpnParams& params, tunnel::SessionLink link) {
    logger::Debugf("Start {} tun", options_.transport);
    state_.Assign(params);
    link_ = std::move(link);
}

kv::Result<ConnectRequest> Session::ConnectRequestFor(bool pppFraming, std::string sessionId,
                                                      std::string userAgent,
                                                      std::chrono::milliseconds peekTimeout) {
    if (link_ && link_->StopMarked()) {
        logger::Infof("The session was stopped before its tunnel-mode request");
        return kv::Fail(kErrConnectServer);
    }
    return MakeConnectRequest(pppFraming, std::move(sessionId), std::move(userAgent), peekTimeout);
}

void Session::Prepare(const NetworkFactory& network) {
    net_ = network ? network() : std::make_unique<netconf::TunnelNetwork>();
    state_.counters.Reset();
    stopping_.store(false);
    loopEnded_.store(false);
}

void Session::Launch(std::unique_ptr<Pump> pump) {
    pump_ = std::move(pump);
    loop_ = std::jthread([this] {
        logger::Guarded(
            options_.loopName, [this] { run(); },
            [this] {
                loopEnded_.store(true);
                if (!stopping_.load() && link_) link_->RequestReconnect();
            });
    });
}

std::shared_ptr<netconf::TunInterface> Session::Up(netconf::TunnelParams params) {
    // No name server of the tunnel is the appliance or its proxy, which the tunnel's own traffic goes to.
    if (link_) params.outside = link_->Ends();
    auto r = net_->connectTunIf(params);
    if (r.outcome == netconf::SetupOutcome::Cancelled) {
        // A stop cut the set-up short (and took it back): that stop ends the session.
        logger::Debugf("The tunnel interface set-up ended with the stop");
        stopping_.store(true);
        pump_->Stop();
        return nullptr;
    }
    if (r.outcome != netconf::SetupOutcome::Complete) {
        if (options_.logSetupFailure)
            logger::Errorf("Failed to open tun interface: {}",
                           r.error ? kv::Error("incomplete set-up") : r.error.error());
        stopping_.store(true);
        pump_->Stop();
        if (link_) link_->RequestStop();
        return nullptr;
    }
    state_.MarkConnected();
    if (!r.error) logger::Debugf("Tunnel interface set up with an error: {}", r.error.error());
    if (link_) {
        if (connected_.joinable()) connected_.join();
        connected_ = std::jthread([this, link = *link_]() mutable {
            logger::Guarded("the tunnel's entry into CONNECTED", [&] {
                (void)link.Connected([this] { return !stopping_.load() && !loopEnded_.load(); });
            });
        });
    }
    return net_->Device();
}

void Session::run() {
    auto r = pump_->Run();
    loopEnded_.store(true);
    if (r) return;
    logger::Debugf("Failed to read data from server, the err is {}", r.error());
    if (stopping_.load()) {
        logger::Debugf("Write thread is going to quit");
        return;
    }
    if (link_) link_->RequestReconnect();
}

kv::Result<void> Session::Stop() {
    if (!pump_) return {};
    logger::Debugf("Stop {} tun", options_.transport);
    stopping_.store(true);
    // A set-up running on the loop thread ends at its next step instead of finishing first.
    if (net_) net_->Cancel();
    pump_->Stop();
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) {
        logger::Debugf("Waiting for read/write threads end");
        loop_.join();
    }
    kv::Result<void> result;
    if (net_) {
        if (auto r = net_->disconnectTunIf(); !r) {
            logger::Errorf("Failed to disconnect tun interface");
            result = r;
        }
    }
    // The entry into CONNECTED gives up at its next step (a download under way ends with the
    // session's stop, or at its time-out).
    if (connected_.joinable() && connected_.get_id() != std::this_thread::get_id()) connected_.join();
    if (loop_.joinable()) return result;  // a stop from the loop's own thread: the owner joins later
    pump_.reset();
    state_.Clear();
    return result;
}

Target Target::Of(const tunnel::SessionLink& link) {
    return {{link.Server(), link.Host(), link.Port(), link.TrustCert()}, link.SessionId()};
}

kv::Result<std::optional<std::uint64_t>> ConfiguredMtu(const tunnel::SessionLink& link) {
    const auto cfg = link.Settings();
    if (!cfg) return kv::Fail("the settings could not be read when the login began");
    return cfg->mtu;
}

}  // namespace streamsession
