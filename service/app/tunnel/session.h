// A session of the controller: one connection's number, stop flag, cancel, values, transport and
// tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "service/app/request/request.h"
#include "service/app/setting/config.h"
#include "service/app/tunnel/tunnel.h"

namespace tunnel {

class Controller;

// The values a start takes from its options.
struct Connection {
    std::string server, host, port, protocol, trustCert, sessionId;
    setting::Proxy proxy;
};

// One connection: its number, stop flag, cancel, transport and tasks.
class Session {
  public:
    // The session's appliance requests go out on a pinned copy of `client` (see client_).
    Session(std::uint64_t id, Controller& owner, request::Client* client)
        : id_(id), owner_(owner), client_(client ? client->Pinned() : nullptr) {}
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
    // Stops the transport once (a failure is logged). A second call while the first still takes the
    // transport down waits for it, so whoever stops the session returns only once the host is back.
    void StopTransport();
    void StartEpc(std::function<void(std::stop_token)> body);
    // Ends the recurring check (joined); a later StartEpc may start a new one.
    void StopEpc();
    // The login's client the session's requests go out on (none in a test without one).
    request::Client* HttpClient() const { return client_.get(); }
    // Waits `limit` or until the session is stopped; true when it was stopped.
    bool WaitStop(std::chrono::milliseconds limit);
    void SetWatcher(std::function<void()> stop);
    // Ends everything the session runs: transport, watcher, recurring check (joined).
    void EndTasks();

    std::atomic<bool> stopDone{false};

  private:
    const std::uint64_t id_;
    Controller& owner_;
    // The login's client state as the session began: the next login's never reaches its requests.
    const std::shared_ptr<request::Client> client_;
    std::atomic<bool> stopRequested_{false};
    std::condition_variable stopCv_;  // with mu_
    request::Context ctx_ = request::Context::Background();
    // Held while the transport is taken down; outer to mu_.
    std::mutex transportStopMu_;
    mutable std::mutex mu_;  // leaf
    Connection conn_;
    std::shared_ptr<Transport> transport_;
    std::vector<request::Context> live_;
    std::function<void()> watcherStop_;
    std::jthread epc_;
};

}  // namespace tunnel
