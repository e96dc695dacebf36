#include "service/app/tunnel/session.h"

#include <arpa/inet.h>

#include <utility>

#include "service/app/tunnel/address.h"
#include "service/app/tunnel/controller.h"
#include "service/pkg/logger/logger.h"

namespace tunnel {

Session::~Session() {
    RequestStop();
    EndTasks();
}

void Session::RequestStop() {
    ctx_.Cancel();
    std::vector<request::Context> live;
    {
        std::lock_guard lock(mu_);
        stopRequested_.store(true);
        live = live_;
        epc_.request_stop();
    }
    stopCv_.notify_all();
    for (auto& c : live) c.Cancel();
}

bool Session::WaitStop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return stopCv_.wait_for(lock, limit, [this] { return stopRequested_.load(); });
}

request::Request Session::NewRequest(std::chrono::milliseconds timeout) {
    auto c = request::Context::WithTimeout(timeout);
    {
        std::lock_guard lock(mu_);
        std::erase_if(live_, [](const request::Context& x) { return x.Done(); });
        live_.push_back(c);
    }
    if (stopRequested_.load()) c.Cancel();
    auto r = client_ ? client_->NewRequest() : request::Request();
    r.SetContext(c);
    return r;
}

Connection Session::Conn() const {
    std::lock_guard lock(mu_);
    return conn_;
}
void Session::SetConn(Connection c) {
    std::lock_guard lock(mu_);
    conn_ = std::move(c);
}
void Session::SetProtocol(const std::string& protocol) {
    std::lock_guard lock(mu_);
    conn_.protocol = protocol;
}
void Session::SetSessionId(const std::string& id) {
    std::lock_guard lock(mu_);
    conn_.sessionId = id;
}
std::shared_ptr<Transport> Session::GetTransport() const {
    std::lock_guard lock(mu_);
    return transport_;
}
void Session::SetTransport(std::shared_ptr<Transport> t) {
    std::shared_ptr<Transport> old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(transport_, std::move(t));
    }
    // A replaced transport (a failed attempt before a fallback) is released outside the lock.
}

void Session::StopTransport() {
    // The reconnect takes the broken transport down in its task while a client's stop may already
    // run: that stop must not report the tunnel down before the device and its routes are gone.
    std::lock_guard stopping(transportStopMu_);
    std::shared_ptr<Transport> t;
    {
        std::lock_guard lock(mu_);
        t = std::exchange(transport_, nullptr);
    }
    if (!t) return;
    if (auto r = t->Stop(); !r) logger::Errorf("Failed to stop tunnel, the error is {}\n", r.error());
}

void Session::StartEpc(std::function<void(std::stop_token)> body) {
    std::jthread old;
    {
        std::lock_guard lock(mu_);
        old = std::move(epc_);
        if (!stopRequested_.load()) epc_ = std::jthread(std::move(body));
    }
    // `old` is stopped and joined here: a new recurring check ends the previous one first.
}

void Session::StopEpc() {
    std::jthread old;
    {
        std::lock_guard lock(mu_);
        old = std::move(epc_);
    }
}

void Session::SetWatcher(std::function<void()> stop) {
    std::function<void()> old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(watcherStop_, std::move(stop));
    }
    if (old) old();
}

void Session::EndTasks() {
    StopTransport();
    std::function<void()> watcher;
    std::jthread epc;
    {
        std::lock_guard lock(mu_);
        watcher = std::exchange(watcherStop_, nullptr);
        // The recurring check never runs a stop itself (it asks the task group), so it is never the
        // calling thread here.
        epc = std::move(epc_);
    }
    if (watcher) watcher();
    // `epc` is stopped and joined as it goes out of scope.
}

std::uint64_t SessionLink::Id() const {
    auto s = session_.lock();
    return s ? s->Id() : 0;
}
bool SessionLink::StopRequested() const {
    auto s = session_.lock();
    return !s || s->StopRequested();
}
bool SessionLink::StopMarked() const {
    auto s = session_.lock();
    return s && s->StopRequested();
}
request::Context SessionLink::Context() const {
    auto s = session_.lock();
    if (s) return s->Ctx();
    auto c = request::Context::Background();
    c.Cancel();
    return c;
}
bool SessionLink::Connected(std::function<bool()> live) {
    auto s = session_.lock();
    return s && s->Owner().sessionConnected(s, std::move(live));
}
void SessionLink::SetupFailed() {
    if (auto s = session_.lock()) s->Owner().sessionSetupFailed(s);
}
void SessionLink::RequestStop(std::source_location where) {
    if (auto s = session_.lock()) s->Owner().postStop(s->Id(), "", where);
}
void SessionLink::RequestCancel() {
    if (auto s = session_.lock()) s->Owner().postCancel(s->Id());
}
void SessionLink::RequestReconnect() {
    if (auto s = session_.lock()) s->Owner().postReconnect(s);
}

namespace {
// One value of the session's connection, or the empty value once the session is gone.
template <class T>
T connValue(const std::weak_ptr<Session>& session, T Connection::*member) {
    auto s = session.lock();
    return s ? s->Conn().*member : T{};
}
}  // namespace

std::string SessionLink::Server() const {
    return connValue(session_, &Connection::server);
}
std::string SessionLink::Host() const {
    return connValue(session_, &Connection::host);
}
std::string SessionLink::Port() const {
    return connValue(session_, &Connection::port);
}
std::string SessionLink::TrustCert() const {
    return connValue(session_, &Connection::trustCert);
}
std::string SessionLink::SessionId() const {
    return connValue(session_, &Connection::sessionId);
}
setting::Proxy SessionLink::Proxy() const {
    return connValue(session_, &Connection::proxy);
}
std::vector<std::string> SessionLink::Ends() const {
    std::vector<std::string> ends{Host()};
    const auto proxy = Proxy();
    if (!proxy.enabled) return ends;
    if (auto parsed = parseIPPort(proxy.server)) {
        // An IPv4 server in its mapped form, which its readers take as IPv4.
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET6, parsed->ip.data(), text, sizeof text)) ends.emplace_back(text);
    }
    return ends;
}
std::optional<setting::Config> SessionLink::Settings() const {
    auto s = session_.lock();
    if (!s || !s->HttpClient()) return std::nullopt;
    return s->HttpClient()->Settings();
}

}  // namespace tunnel
