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
#include <thread>

#include "service/pkg/logger/logger.h"
#include "common/tlv/tlv.h"

namespace ipc {

namespace {

constexpr std::size_t kQueueCapacity = 100;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The queue of accepted connections between the accept task and the main task.
class ConnectionQueue {
public:
    ConnectionQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // Waits while the queue is full; false once the queue is closed.
    bool Put(Fd conn) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < kQueueCapacity; });
        if (closed_) return false;
        items_.push_back(std::move(conn));
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.fd, &one, sizeof one);
        return true;
    }

    std::optional<Fd> Take() {
        std::lock_guard lock(mu_);
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_.fd, &count, sizeof count);
        if (items_.empty()) return std::nullopt;
        Fd conn = std::move(items_.front());
        items_.pop_front();
        if (!items_.empty()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto w = ::write(wake_.fd, &one, sizeof one);
        }
        notFull_.notify_one();
        return conn;
    }

    void Close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        notFull_.notify_all();
    }

    int WakeFd() const { return wake_.fd; }

private:
    std::mutex mu_;
    std::condition_variable notFull_;
    std::deque<Fd> items_;
    bool closed_ = false;
    Fd wake_;
};

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void handleClient(Dispatcher& dispatcher, int fd) {
    for (;;) {
        auto frame = tlv::ReadTlvData(fd);
        if (!frame) {
            logger::Errorf("read data from client failed\n");
            return;
        }
        std::string reply = dispatcher.Manage(*frame);
        writeAll(fd, reply);  // a failed write shows at the next read
    }
}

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
        if (!queue.Put(Fd(conn))) return;
    }
}

// One connection task; the main task joins the finished ones.
struct ClientTask {
    Fd conn;
    std::atomic<bool> done{false};
    std::jthread thread;
};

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
    Fd signals(::signalfd(-1, &set, SFD_CLOEXEC));

    // 2. The listener.
    std::string address = fmt::format("{}:{}", kListenHost, port_);
    auto bindFailure = [&](int err) {
        return ManageResult{"Possibly was a problem with the port binding",
                            kv::Error(fmt::format("listen tcp {}: bind: {}", address, kv::ErrnoText(err)), err)};
    };
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) return bindFailure(errno);
    int on = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    ::inet_pton(AF_INET, kListenHost, &addr.sin_addr);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return bindFailure(errno);
    if (::listen(listener.fd, SOMAXCONN) != 0) return bindFailure(errno);

    // 3. The queue and the accept task.
    ConnectionQueue queue;
    Fd stopAccept(::eventfd(0, EFD_CLOEXEC));
    std::jthread acceptTask([&] { acceptConnection(listener.fd, stopAccept.fd, queue); });

    // 4. Serve until a signal.
    std::list<std::unique_ptr<ClientTask>> clients;
    int signo = 0;
    while (signo == 0) {
        pollfd fds[2] = {{signals.fd, POLLIN, 0}, {queue.WakeFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals.fd, &info, sizeof info) == sizeof info) signo = static_cast<int>(info.ssi_signo);
            break;
        }
        if (fds[1].revents & POLLIN) {
            while (auto conn = queue.Take()) {
                auto task = std::make_unique<ClientTask>();
                task->conn = std::move(*conn);
                ClientTask* t = task.get();
                t->thread = std::jthread([this, t] {
                    handleClient(dispatcher_, t->conn.fd);
                    t->done = true;
                });
                clients.push_back(std::move(task));
            }
        }
        clients.remove_if([](const std::unique_ptr<ClientTask>& t) {
            if (!t->done) return false;
            t->thread.join();
            return true;  // closes the connection
        });
    }

    // 5. Stop listening and report. Connection tasks still running end with the process.
    logger::Infof("Got signal: {}\n", signo == SIGINT ? "interrupt" : "terminated");
    logger::Infof("Stoping listening on {}\n", address);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopAccept.fd, &one, sizeof one);
    queue.Close();
    acceptTask.join();
    listener.reset();
    for (auto& t : clients) {
        if (!t->done) t->thread.detach();  // the process ends right after; their sockets close with it
        else t->thread.join();
    }
    for (auto& t : clients) (void)t.release();  // tasks still running keep using their record
    return {signo == SIGINT ? "Daemon was interrupted by system signal" : "Daemon was killed", std::nullopt};
}

}  // namespace ipc
