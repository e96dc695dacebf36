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
#include "service/app/tunnel/state_machine.h"
#include "service/app/tunnel/tunnel.h"

namespace tunnel {

class Controller;

// The tunnel's error hooks: the text of an error that ended the tunnel.
void onErrorHooks(const std::string& message);

// Tasks of the controller that may run a stop (a cancel's stop, stops asked for by the recurring
// check or a transport). The group joins them; none joins itself.
class TaskGroup {
  public:
    ~TaskGroup() { JoinAll(); }
    void Spawn(std::function<void()> fn);
    // Joins every task (for shutdown and tests); later Spawn calls still run.
    void JoinAll();

  private:
    struct Task {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex mu_;  // leaf
    std::list<std::unique_ptr<Task>> tasks_;
};

// The values a start takes from its options.
struct Connection {
    std::string server, host, port, protocol, trustCert, sessionId;
    setting::Proxy proxy;
};

// One connection: its number, stop flag, cancel, transport and tasks.
class Session {
  public:
    Session(std::uint64_t id, Controller& owner) : id_(id), owner_(owner) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::uint64_t Id() const { return id_; }
    Controller& Owner() const { return owner_; }
    // Marks the session stopped: its blocking requests are cancelled and its tasks woken.
    void RequestStop();
    bool StopRequested() const { return stopRequested_.load(); }
    request::Context Ctx() const { return ctx_; }
    // A request bound to `timeout` and cancelled when the session stops.
    request::Request NewRequest(std::chrono::milliseconds timeout);

    Connection Conn() const;
    void SetConn(Connection c);
    void SetProtocol(const std::string& protocol);
    void SetSessionId(const std::string& id);

    std::shared_ptr<Transport> GetTransport() const;
    void SetTransport(std::shared_ptr<Transport> t);
    // Stops the transport once (a failure is logged).
    void StopTransport();
    void StartEpc(std::function<void(std::stop_token)> body);
    // Ends the recurring check (joined); a later StartEpc may start a new one.
    void StopEpc();
    // Waits `limit` or until the session is stopped; true when it was stopped.
    bool WaitStop(std::chrono::milliseconds limit);
    void SetWatcher(std::function<void()> stop);
    // Ends everything the session runs: transport, watcher, recurring check (joined).
    void EndTasks();

    std::atomic<bool> stopDone{false};

  private:
    const std::uint64_t id_;
    Controller& owner_;
    std::atomic<bool> stopRequested_{false};
    std::condition_variable stopCv_;  // with mu_
    request::Context ctx_ = request::Context::Background();
    mutable std::mutex mu_;  // leaf
    Connection conn_;
    std::shared_ptr<Transport> transport_;
    std::vector<request::Context> live_;
    std::function<void()> watcherStop_;
    std::jthread epc_;
};

class Controller {
  public:
    Controller(Options options = {}, LoginHooks login = {}, HostHooks host = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    void Configure(Options options, LoginHooks login, HostHooks host);
    void RegisterTransport(const std::string& protocol, TransportFactory factory);
    void SetReconnectTimings(ReconnectTimings timings);

    std::string Start(std::string_view startOptions);
    std::string Stop(std::string_view options = {},
                     std::source_location where = std::source_location::current());
    std::optional<std::string> Cancel(bool flag);
    TunStatistics GetStatistics();
    std::optional<PostScriptOption> GetPostScriptsOption() { return machine_.TakePostScripts(); }
    void OnAfterStateUpdate(kvapp::StateHook hook) { machine_.OnAfter(std::move(hook)); }
    void OnTunnelContentUpdate(kvapp::ContentHook hook) { machine_.OnContent(std::move(hook)); }
    State CurrentState() const { return machine_.Current(); }
    void StopForLogout();
    // Waits for the stops running in the background (tests, shutdown).
    void WaitBackground() { tasks_.JoinAll(); }

    // The cached start options, decrypted; empty when they cannot be.
    std::string option() const;

    // For SessionLink.
    bool sessionConnected(const std::shared_ptr<Session>& s);
    void sessionSetupFailed(const std::shared_ptr<Session>& s);
    void postStop(std::uint64_t id, std::string options);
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
    std::string stopImpl(std::optional<std::uint64_t> only, std::string_view options,
                         std::source_location where);
    void cancelImpl(std::optional<std::uint64_t> only);
    bool matches(const std::shared_ptr<Session>& s, std::optional<std::uint64_t> only) const;
    bool isCurrent(const Session& s) const;
    std::optional<std::string> upgradeCheck(const std::shared_ptr<Session>& s, bool disableZorvik);
    std::string failedToStartTunnel(const std::string& message);
    kv::Result<void> newTun(const std::shared_ptr<Session>& s, const std::string& protocol);
    kv::Result<void> fallbackToSecondaryProtocols(const std::shared_ptr<Session>& s, const ApplianceEnv& env,
                                                  const std::vector<std::string>& protocols);
    void epcLoop(std::weak_ptr<Session> session, std::chrono::nanoseconds period, std::stop_token stop);
    void connectedActions();
    ApplianceEnv sessionEnv(const std::shared_ptr<Session>& s);
    ApplianceEnv plainEnv();
    void setOption(std::string_view options);
    void applyProxy(const nlohmann::ordered_json& options);

    Options optionsCopy() const;
    LoginHooks loginCopy() const;
    HostHooks hostCopy() const;

    // Outermost lock of the controller: one Start, Stop or Cancel body at a time. A stop marks its
    // session stopped before it waits here, so a start in progress gives up promptly.
    std::mutex opMu_;
    mutable std::mutex mu_;  // leaf: the fields below
    Options options_;
    LoginHooks login_;
    HostHooks host_;
    std::shared_ptr<Session> current_;
    std::uint64_t nextId_ = 0;
    std::string passphrase_;
    std::string cachedStartOptions_;
    setting::Proxy proxy_;

    std::atomic<std::uint64_t> cacheUsernamePassword_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<int> recurringEPCRunning_{0};

    StateMachine machine_;
    TaskGroup tasks_;  // destroyed first: its stops use everything above
};

}  // namespace tunnel
