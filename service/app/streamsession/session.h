// The part of a stream transport's session that is the same for every transport: the session's
// values and statistics (SessionState), its link to the controller, the host networking, the one loop
// thread that runs the transport's pump, bringing the interface up from that loop, and the stop.
//
// A transport dials and makes its tunnel-mode request itself, then hands the session its pump:
//
//     session.Begin(params, link);                 // before the dial
//     ... dial ...
//     auto req = session.ConnectRequestFor(...);   // nothing is sent for a session stopped meanwhile
//     ... request ...
//     session.Prepare(options.network);            // the host networking, counters from zero
//     session.Launch(std::make_unique<MyPump>(..., [&] { return session.Up(interfaceParams); }));
//     ...
//     if (session.Active()) session.Stop();
//
// A loop that ends with an error while no stop was asked for goes to the controller's reconnect,
// which runs in a task of its own and joins the loop's thread when it takes the transport down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/kv/error.h"
#include "service/app/streamsession/connect_request.h"
#include "service/app/streamsession/errors.h"
#include "service/app/streamsession/host.h"
#include "service/app/streamsession/pump.h"
#include "service/app/streamsession/session_state.h"
#include "service/app/tunnel/tunnel.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/netconf.h"

namespace streamsession {

struct SessionOptions {
    // The transport as its start and stop name it in a log line ("sslvpn").
    std::string transport;
    // The loop as its thread's handler names it in a log line ("the ssl-vpn tunnel loop").
    std::string loopName;
    // An interface set-up that did not complete is logged as an error.
    bool logSetupFailure = false;
};

class Session {
  public:
    using NetworkFactory = std::function<std::unique_ptr<netconf::TunnelNetwork>()>;

    explicit Session(SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SessionState& State() { return state_; }
    tunnel::TunStatistics Statistics() { return state_.Statistics(); }

    // A new session (logged as the transport's start): its values and its link to the controller.
    void Begin(const tunnel::VpnParams& params, tunnel::SessionLink link);
    // Once the dial has succeeded: the tunnel-mode request's values (MakeConnectRequest), or
    // kErrConnectServer when the session was stopped meanwhile, so that a stopped start sends nothing
    // more to the appliance.
    kv::Result<ConnectRequest> ConnectRequestFor(bool pppFraming, std::string sessionId, std::string userAgent,
                                                 std::chrono::milliseconds peekTimeout);
    // Once the link to the appliance is open: the session's host networking (made by `network`, a
    // TunnelNetwork on the real host when empty), the counters from zero.
    void Prepare(const NetworkFactory& network);
    // Runs `pump` on the session's loop thread until it ends or the session stops.
    void Launch(std::unique_ptr<Pump> pump);

    // On the loop thread, when the pump is ready for the interface: sets it up with `params` and
    // gives its device. The entry into CONNECTED, with the appliance's downloads before it, then runs
    // on a thread of its own, so the loop serves the link meanwhile (the state stays CONNECTING);
    // a stop, or the end of the loop, keeps it from entering CONNECTED, and the stop waits for it.
    // A set-up that did not complete took back what it made; the session then ends
    // the way a stop ends it (logout, the appliance route, the transport), so nothing of it stays on
    // the host or the appliance: the loop ends first, so the closing link is not taken for a broken
    // one, and null is given.
    // The name servers' outside addresses (TunnelParams::outside) are the link's Ends().
    std::shared_ptr<netconf::TunInterface> Up(netconf::TunnelParams params);

    // A pump runs (or ran and was not yet taken down).
    bool Active() const { return pump_ != nullptr; }
    // The running pump as its own type (null when none).
    template <class T>
    T* PumpAs() const {
        return static_cast<T*>(pump_.get());
    }

    // Ends the loop (logged as the transport's stop; nothing when no pump runs), waits for it (unless
    // called from it) and takes the interface down. An interface
    // set-up that runs meanwhile is cut short (Up then gives null). A stop from the loop's own thread
    // leaves the thread to the owner, who joins it with the next stop or at destruction.
    kv::Result<void> Stop();

  private:
    void run();

    SessionOptions options_;
    std::optional<tunnel::SessionLink> link_;
    SessionState state_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> loopEnded_{false};  // the pump's loop has returned
    std::unique_ptr<netconf::TunnelNetwork> net_;
    std::unique_ptr<Pump> pump_;
    std::jthread loop_;
    std::jthread connected_;  // the entry into CONNECTED (see Up)
};

// The connection values a start uses (from the session's link, or given directly by tests).
struct Target : Appliance {
    std::string sessionId;

    // The values of the session behind `link`.
    static Target Of(const tunnel::SessionLink& link);
};

// A stream transport's object around its session: the options it was made with, the session, its
// statistics, its start from the session's link, and its stop, on destruction too (while the options
// and the session still stand, for the loop that uses them). The transport brings StartTo; `Values`
// are its connection values (Target, or Target and more, with an Of of their own).
template <class Options, class Values = Target>
class Transport : public tunnel::Transport {
  public:
    ~Transport() override { (void)session_.Stop(); }

    tunnel::TunStatistics Statistics() override { return session_.Statistics(); }
    kv::Result<void> Start(const tunnel::VpnParams& params, tunnel::SessionLink link) override {
        const Values values = Values::Of(link);
        return StartTo(params, values, std::move(link));
    }
    kv::Result<void> Stop() override { return session_.Stop(); }

    // Start with explicit connection values.
    virtual kv::Result<void> StartTo(const tunnel::VpnParams& params, const Values& values,
                                     tunnel::SessionLink link) = 0;

  protected:
    Transport(Options options, SessionOptions session)
        : options_(std::move(options)), session_(std::move(session)) {}

    // After the dial: when it went through (`dialed`), the tunnel-mode request's values with the
    // options' peek time-out (Session::ConnectRequestFor); a failed dial is logged and gives
    // kErrConnectServer.
    kv::Result<ConnectRequest> RequestAfterDial(bool dialed, bool pppFraming, std::string sessionId,
                                                std::string userAgent) {
        if (!dialed) {
            logger::Errorf("Failed to create server connection");
            return kv::Fail(kErrConnectServer);
        }
        return session_.ConnectRequestFor(pppFraming, std::move(sessionId), std::move(userAgent),
                                          options_.peekTimeout);
    }

    Options options_;
    Session session_;
};

// The interface's MTU from the settings that the login of `link` began with (tunnel::SessionLink::
// Settings), never the settings file as it is now: a value, none, or why there are no settings.
kv::Result<std::optional<std::uint64_t>> ConfiguredMtu(const tunnel::SessionLink& link);

// A transport factory that makes a T with `options`.
template <class T, class Options>
tunnel::TransportFactory FactoryOf(Options options) {
    return [options]() -> std::unique_ptr<tunnel::Transport> { return std::make_unique<T>(options); };
}

}  // namespace streamsession
