#include "service/app/ipc/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "service/app/ipc/peer.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "common/kv/send_all.h"
#include "common/kv/unique_fd.h"
#include "common/tlv/tlv.h"

namespace ipc {

namespace {

constexpr std::size_t kQueueCapacity = 100;
// Connections served at once.
constexpr std::size_t kMaxClients = 64;

using kv::UniqueFd;

// The queue of accepted connections between the accept task and the main task.
class ConnectionQueue {
public:
    ConnectionQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // Waits while the queue is full; false once the queue is closed.
    bool Put(UniqueFd conn) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < kQueueCapacity; });
        if (closed_) return false;
        items_.push_back(std::move(conn));
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof one);
        return true;
    }

    std::optional<UniqueFd> Take() {
        std::lock_guard lock(mu_);
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_.Get(), &count, sizeof count);
        if (items_.empty()) return std::nullopt;
        UniqueFd conn = std::move(items_.front());
        items_.pop_front();
        if (!items_.empty()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto w = ::write(wake_.Get(), &one, sizeof one);
        }
        notFull_.notify_one();
        return conn;
    }

    void Close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        notFull_.notify_all();
    }

    int WakeFd() const { return wake_.Get(); }

private:
    std::mutex mu_;
    std::condition_variable notFull_;
    std::deque<UniqueFd> items_;
    bool closed_ = false;
    UniqueFd wake_;
};

// The connection tasks. At most kMaxClients are served at once, so that descriptors and threads
// stay bounded whatever local programs do; a newcomer beyond that takes the place of the connection
// that has waited longest for its next request, and is closed at once when every connection is in
// a request. Each task closes its own connection when it ends, and the main task joins it as soon
// as it has ended.
class Clients {
public:
    Clients() : ended_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // Readable when a task has ended and waits to be joined.
    int EndedFd() const { return ended_.Get(); }

    void Serve(Dispatcher& dispatcher, UniqueFd conn) {
        Join();
        std::lock_guard lock(mu_);
        if (running_ >= kMaxClients && !releaseIdlest()) {
            logger::Warnf("Too many local connections, closing a new one\n");
            return;  // conn closes here
        }
        auto task = std::make_unique<Task>();
        task->conn = std::move(conn);
        task->lastUse = ++clock_;
        Task* t = task.get();
        tasks_.push_back(std::move(task));
        ++running_;
        try {
            t->thread = std::jthread([this, &dispatcher, t] { handleClient(dispatcher, *t); });
        } catch (const std::system_error& e) {
            logger::Errorf("Failed to start a connection task: {}\n", e.what());
            tasks_.pop_back();  // closes the connection
            --running_;
        }
    }

    // Joins the tasks that have ended.
    void Join() {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(ended_.Get(), &count, sizeof count);
        std::list<std::unique_ptr<Task>> ended;
        {
            std::lock_guard lock(mu_);
            for (auto it = tasks_.begin(); it != tasks_.end();) {
                auto next = std::next(it);
                if ((*it)->ended) ended.splice(ended.end(), tasks_, it);
                it = next;
            }
        }
        for (auto& t : ended) t->thread.join();
    }

    // At process end: tasks still running end with the process, their sockets close with it.
    void Abandon() {
        Join();
        std::lock_guard lock(mu_);
        for (auto& t : tasks_) {
            t->thread.detach();
            (void)t.release();  // a running task keeps using its record
        }
        tasks_.clear();
    }

private:
    struct Task {
        UniqueFd conn;  // guarded by mu_: closed by the task itself, under the lock
        bool inRequest = false;
        bool released = false;  // told to go to make room
        bool ended = false;
        std::uint64_t lastUse = 0;
        std::jthread thread;
    };

    // A connection waiting for its next request is let go (shutdown wakes its task's read);
    // false when every connection is in a request.
    bool releaseIdlest() {
        Task* idlest = nullptr;
        std::size_t releasing = 0;
        for (auto& t : tasks_) {
            if (t->ended) continue;
            if (t->released) {
                ++releasing;
                continue;
            }
            if (!t->inRequest && (idlest == nullptr || t->lastUse < idlest->lastUse)) idlest = t.get();
        }
        // Tasks already let go end at once; more than kMaxClients of them means they do not.
        if (idlest == nullptr || releasing >= kMaxClients) return false;
        idlest->released = true;
        ::shutdown(idlest->conn.Get(), SHUT_RDWR);
        return true;
    }

    // One connection task: reads a frame, has the dispatcher answer it, writes the reply.
    // The connection is closed and counted as ended however serving it ends.
    void handleClient(Dispatcher& dispatcher, Task& t) {
        logger::Guarded("a local connection", [&] { serveClient(dispatcher, t); });
        std::lock_guard lock(mu_);
        t.conn.Reset();
        t.ended = true;
        --running_;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(ended_.Get(), &one, sizeof one);
    }

    void serveClient(Dispatcher& dispatcher, Task& t) {
        const int fd = t.conn.Get();  // stays open until handleClient closes it
        for (;;) {
            auto frame = tlv::ReadTlvData(fd);
            if (!frame) {
                // A client that closes after its last reply is the normal end of a connection.
                if (frame.error().message == tlv::kErrEOF) {
                    logger::Debugf("client closed the connection\n");
                } else {
                    logger::Errorf("read data from client failed\n");
                }
                break;
            }
            {
                std::lock_guard lock(mu_);
                t.inRequest = true;
            }
            std::string reply = dispatcher.Manage(*frame);
            (void)kv::SendAll(fd, reply);  // a failed write shows at the next read
            std::lock_guard lock(mu_);
            t.inRequest = false;
            t.lastUse = ++clock_;
        }
    }

    std::mutex mu_;  // guards tasks_, each task's connection and marks, running_, clock_
    std::list<std::unique_ptr<Task>> tasks_;
    std::size_t running_ = 0;
    std::uint64_t clock_ = 0;
    UniqueFd ended_;
};

// The accept task: accepts until the stop descriptor becomes readable.
void acceptConnection(int listener, int stopFd, ConnectionQueue& queue) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // An exhausted descriptor table must not spin a core.
            if (errno != EAGAIN && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!queue.Put(UniqueFd(conn))) return;
    }
}

// Serves a connection only when its client runs as root or as a member of the service's group.
void admitClient(Clients& clients, Dispatcher& dispatcher, UniqueFd conn) {
    auto uid = PeerUid(conn.Get());
    if (!uid) {
        logger::Warnf("Refused a local connection: its owner is unknown: {}\n", uid.error());
        return;
    }
    if (!IsRootOrMember(*uid)) {
        logger::Warnf("Refused a local connection of uid {}: neither root nor a member of group \"{}\"\n", *uid,
                      kServiceGroup);
        return;
    }
    clients.Serve(dispatcher, std::move(conn));
}

}  // namespace

void BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

Service::Service(Dispatcher& dispatcher, std::uint16_t port) : dispatcher_(dispatcher), port_(port) {}

ManageResult Service::Manage() {
    // 1. SIGINT and SIGTERM come to us through a descriptor instead of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));

    // 2. The listener.
    std::string address = fmt::format("{}:{}", kListenHost, port_);
    auto bindFailure = [&](int err) {
        return ManageResult{"Possibly was a problem with the port binding",
                            kv::Error(fmt::format("listen tcp {}: bind: {}", address, kv::ErrnoText(err)), err)};
    };
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.Get() < 0) return bindFailure(errno);
    int on = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    ::inet_pton(AF_INET, kListenHost, &addr.sin_addr);
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return bindFailure(errno);
    if (::listen(listener.Get(), SOMAXCONN) != 0) return bindFailure(errno);

    // 3. The queue and the accept task.
    ConnectionQueue queue;
    UniqueFd stopAccept(::eventfd(0, EFD_CLOEXEC));
    std::jthread acceptTask([&] {
        logger::Guarded("the accept task",
                        [&] { acceptConnection(listener.Get(), stopAccept.Get(), queue); });
    });

    // 4. Serve until a signal. The tasks' record outlives this call: tasks still running at the
    // end go on until the process ends, right after.
    Clients& clients = *new Clients;
    int signo = 0;
    while (signo == 0) {
        pollfd fds[3] = {{signals.Get(), POLLIN, 0}, {queue.WakeFd(), POLLIN, 0}, {clients.EndedFd(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals.Get(), &info, sizeof info) == sizeof info) signo = static_cast<int>(info.ssi_signo);
            break;
        }
        if (fds[1].revents & POLLIN) {
            while (auto conn = queue.Take()) admitClient(clients, dispatcher_, std::move(*conn));
        }
        if (fds[2].revents & POLLIN) clients.Join();
    }

    // 5. Stop listening and report. Connection tasks still running end with the process.
    logger::Infof("Got signal: {}\n", signo == SIGINT ? "interrupt" : "terminated");
    logger::Infof("Stoping listening on {}\n", address);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopAccept.Get(), &one, sizeof one);
    queue.Close();
    acceptTask.join();
    listener.Reset();
    clients.Abandon();
    return {signo == SIGINT ? "Daemon was interrupted by system signal" : "Daemon was killed", std::nullopt};
}

}  // namespace ipc
