// The session controller: sessions, the tasks that may stop them, and the operations of tunnel.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "service/app/tunnel/params.h"
#include "service/app/tunnel/session.h"
#include "common/kv/process.h"
#include "common/kv/task_group.h"
#include "service/app/tunnel/state_machine.h"
#include "service/app/tunnel/tunnel.h"

namespace tunnel {

class Controller;

// The tunnel's error hooks: the text of an error that ended the tunnel.
void onErrorHooks(const std::string& message);

class Controller {
  public:
    Controller(Options options = {}, LoginHooks login = {}, HostHooks host = {}, ProfileHooks profile = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    void Configure(Options options, LoginHooks login, HostHooks host, ProfileHooks profile = {});
    void RegisterTransport(const std::string& protocol, TransportFactory factory);
    // The factory registered for `protocol`; empty when there is none.
    TransportFactory RegisteredTransport(const std::string& protocol) const;
    void SetReconnectTimings(ReconnectTimings timings);

    std::string Start(std::string_view startOptions);
    // A stop or reset is on its way while a start runs: the start's session is marked stopped now,
    // so the start ends before its next step, without a further request to the appliance, and leaves
    // what it set up to that stop. False when no start runs.
    bool InterruptStart();
    std::string Stop(std::string_view options = {},
                     std::source_location where = std::source_location::current());
    std::optional<std::string> Cancel(bool flag);
    TunStatistics GetStatistics();
    std::optional<PostScriptOption> GetPostScriptsOption() { return machine_.TakePostScripts(); }
    void OnAfterStateUpdate(kvapp::StateHook hook) { machine_.OnAfter(std::move(hook)); }
    void OnTunnelContentUpdate(kvapp::ContentHook hook) { machine_.OnContent(std::move(hook)); }
    State CurrentState() const { return machine_.Current(); }
    void StopForLogout(std::source_location where = std::source_location::current());
    // The stop as the service ends: the tunnel's stop with the shorter logout limit, or the end of a
    // stop or cancel already under way. Returns once the host is taken back.
    void StopForShutdown();
    // Waits for the stops running in the background (tests, shutdown).
    void WaitBackground() { tasks_.Wait(); }
    // Upgrade scripts started by a start that have not ended yet.
    std::size_t RunningUpgradeScripts() const { return upgradeScripts_.Pending(); }

    // The cached start options, decrypted; empty when they cannot be.
    std::string option() const;

    // For SessionLink.
    bool sessionConnected(const std::shared_ptr<Session>& s, std::function<bool()> live = {});
    void sessionSetupFailed(const std::shared_ptr<Session>& s);
    void postStop(std::uint64_t id, std::string options, std::source_location where);
    void postCancel(std::uint64_t id);
    void postReconnect(std::weak_ptr<Session> s);

  private:
    std::string startLocked(std::string_view startOptions);
    // The reconnect of a session whose connection broke (runs in a task of the group).
    void reconnect(const std::shared_ptr<Session>& s);
    // Starts the tunnel again with the cached options unless `s` was stopped or replaced meanwhile.
    void restart(const std::shared_ptr<Session>& s);
    // A new login with the profile of the cached start options; true when the appliance accepted it.
    bool relogin();
    // `logoutLimit`: the bound of the whole logout; none: the stop's (Options::stopLogoutTimeout).
    std::string stopImpl(std::optional<std::uint64_t> only, std::string_view options,
                         std::source_location where,
                         std::optional<std::chrono::milliseconds> logoutLimit = std::nullopt);
    void cancelImpl(std::optional<std::uint64_t> only);
    bool matches(const std::shared_ptr<Session>& s, std::optional<std::uint64_t> only) const;
    bool isCurrent(const Session& s) const;
    std::optional<std::string> upgradeCheck(const std::shared_ptr<Session>& s, bool disableZorvik);
    std::string failedToStartTunnel(const std::string& message);
    // The reply of a start whose session a stop or reset marked: the state as it is, no logout.
    std::string stoppedStart();
    // InterruptStart with mu_ held.
    bool interruptStartLocked();
    kv::Result<void> newTun(const std::shared_ptr<Session>& s, const std::string& protocol);
    kv::Result<void> fallbackToSecondaryProtocols(const std::shared_ptr<Session>& s, const ApplianceEnv& env,
                                                  const std::vector<std::string>& protocols);
    void epcLoop(std::weak_ptr<Session> session, std::chrono::nanoseconds period, std::stop_token stop);
    // The post-connection scripts of the session `s` that connected; run before the state lock is
    // taken, they end when `s` is stopped.
    // `live` (when given) false: the transport's link has ended, and no further download starts.
    std::vector<std::string> postConnectionScripts(const std::shared_ptr<Session>& s,
                                                   const std::function<bool()>& live);
    // The CONNECTED actions (under the state lock), `scripts` made pending for a client.
    void connectedActions(std::vector<std::string> scripts);
    ApplianceEnv sessionEnv(const std::shared_ptr<Session>& s);
    // Takes "krRouteAllTrafficInTunnel" of `p` into the route-all-traffic flag when the appliance sent
    // it, then gives `p` the flag's value for the transport.
    void takeRouteAllTraffic(VpnParams& p);
    ApplianceEnv plainEnv();
    // The same with one deadline `limit` from now shared by all of its requests, on the login client
    // of the session `s` when there is one.
    ApplianceEnv plainEnvWithin(std::chrono::milliseconds limit, const std::shared_ptr<Session>& s = nullptr);
    void setOption(std::string_view options);
    void applyProxy(const nlohmann::ordered_json& options);

    Options optionsCopy() const;
    LoginHooks loginCopy() const;
    HostHooks hostCopy() const;
    ProfileHooks profileCopy() const;

    // Outermost lock of the controller: one Start, Stop or Cancel body at a time. A stop marks its
    // session stopped before it waits here, so a start in progress gives up promptly.
    std::mutex opMu_;
    mutable std::mutex mu_;  // leaf: the fields below
    Options options_;
    LoginHooks login_;
    HostHooks host_;
    ProfileHooks profile_;
    std::shared_ptr<Session> current_;
    // While a start runs: whether InterruptStart came, and the session it made (none before that).
    bool starting_ = false;
    bool interrupted_ = false;
    std::shared_ptr<Session> startingSession_;
    std::uint64_t nextId_ = 0;
    std::string passphrase_;
    std::string cachedStartOptions_;
    setting::Proxy proxy_;

    std::atomic<std::uint64_t> cacheUsernamePassword_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cancelRequested_{false};
    // Route all traffic, private networks too, in tunnel-all mode; kept while the appliance leaves
    // its member out, for the life of the service.
    std::atomic<bool> routeAllTraffic_{true};
    std::atomic<int> recurringEPCRunning_{0};

    StateMachine machine_;
    // The upgrade scripts a start hands off to, reaped as soon as they end.
    kv::ChildReaper upgradeScripts_;
    // The tasks that may run a stop (a cancel's stop, stops asked for by the recurring check or a
    // transport); destroyed first: its stops use everything above.
    kv::TaskGroup tasks_;
};

}  // namespace tunnel
