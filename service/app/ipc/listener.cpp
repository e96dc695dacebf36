// The listener itself: the listening socket, the accept task with its look-up of each client's
// owner, the admission of root and the service's group, and the main task's loop until a stop
// signal. The connections it admits are served by the connection tasks (clients.h).
#include "service/app/ipc/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/kv/unique_fd.h"
#include "service/app/ipc/clients.h"
#include "service/app/ipc/peer.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace ipc {

namespace {

constexpr std::size_t kQueueCapacity = 100;

using kv::UniqueFd;

// An accepted connection, with its client's owner as the kernel named it right after accept: a
// client that writes its request and closes at once is known all the same, unless it has closed
// even before that.
struct Accepted {
    UniqueFd conn;
    kv::Result<uid_t> owner;
};

// The queue of accepted connections between the accept task and the main task.
class ConnectionQueue {
  public:
    ConnectionQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // Waits while the queue is full; false once the queue is closed.
    bool Put(Accepted conn) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < kQueueCapacity; });
        if (closed_) return false;
        items_.push_back(std::move(conn));
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof one);
        return true;
    }

    std::optional<Accepted> Take() {
        std::lock_guard lock(mu_);
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_.Get(), &count, sizeof count);
        if (items_.empty()) return std::nullopt;
        Accepted conn = std::move(items_.front());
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
    std::deque<Accepted> items_;
    bool closed_ = false;
    UniqueFd wake_;
};

constexpr std::string_view kRefusedWhat = "refused local connections";
constexpr std::string_view kNoRoomWhat = "local connections closed for want of room";

// The accept task: accepts until the stop descriptor becomes readable. Each client's owner is looked
// up at once, while a client that only writes its request and closes most likely still holds its
// socket; the decision on it is the main task's.
void acceptConnection(int listener, int stopFd, ConnectionQueue& queue) {
    SocketTable table;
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
        UniqueFd accepted(conn);
        auto owner = table.PeerUid(accepted.Get());
        if (!queue.Put({std::move(accepted), std::move(owner)})) return;
    }
}

// The lines about connections that are not served: any local program can make them by the
// thousand, so each kind is written at most once a second. Used by the main task only.
struct RefusalLines {
    LineLimit refused;
    LineLimit noRoom;

    // Writes the counts that are due; the time until the next one is due (-1: none pending), in ms.
    int Flush() {
        auto now = LineLimit::Clock::now();
        if (auto n = refused.TakeDue(now)) logger::Warnf("{} {} were not logged\n", n, kRefusedWhat);
        if (auto n = noRoom.TakeDue(now)) logger::Warnf("{} {} were not logged\n", n, kNoRoomWhat);
        return msUntil(now, {refused.Due(), noRoom.Due()});
    }
};

// Serves a connection only when its client runs as root or as a member of the service's group.
void admitClient(Clients& clients, Dispatcher& dispatcher, Accepted accepted, const Admission& admission,
                 RefusalLines& lines) {
    auto now = LineLimit::Clock::now();
    std::uint64_t leftOut = 0;
    const auto& uid = accepted.owner;
    if (!uid) {
        if (lines.refused.Take(now, leftOut))
            logger::Warnf("Refused a local connection: its owner is unknown: {}{}\n", uid.error(),
                          leftOutNote(leftOut, kRefusedWhat));
        return;
    }
    Peer peer = admission(*uid);
    if (peer == Peer::Refused) {
        if (lines.refused.Take(now, leftOut))
            logger::Warnf(
                "Refused a local connection of uid {}: neither root nor a member of group \"{}\"{}\n", *uid,
                kServiceGroup, leftOutNote(leftOut, kRefusedWhat));
        return;
    }
    if (!clients.Serve(dispatcher, std::move(accepted.conn), peer == Peer::Root, *uid) &&
        lines.noRoom.Take(now, leftOut))
        logger::Warnf("Too many local connections, closing a new one{}\n", leftOutNote(leftOut, kNoRoomWhat));
}

}  // namespace

Peer DefaultAdmission(uid_t uid) {
    if (uid == 0) return Peer::Root;
    return IsRootOrMember(uid) ? Peer::Member : Peer::Refused;
}

bool LineLimit::Take(Clock::time_point now, std::uint64_t& leftOut) {
    if (wrote_ && now - last_ < period_) {
        ++leftOut_;
        return false;
    }
    last_ = now;
    wrote_ = true;
    leftOut = leftOut_;
    leftOut_ = 0;
    return true;
}

std::optional<LineLimit::Clock::time_point> LineLimit::Due() const {
    if (leftOut_ == 0 || !wrote_) return std::nullopt;
    return last_ + period_;
}

std::uint64_t LineLimit::TakeDue(Clock::time_point now) {
    auto due = Due();
    if (!due || now < *due) return 0;
    // The count is a line of its own: the next line starts a new period.
    last_ = now;
    return std::exchange(leftOut_, 0);
}

void BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

Service::Service(Dispatcher& dispatcher, std::uint16_t port, Admission admission)
    : dispatcher_(dispatcher), port_(port), admission_(std::move(admission)) {}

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
        return ManageResult{
            "Possibly was a problem with the port binding",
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
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return bindFailure(errno);
    if (::listen(listener.Get(), SOMAXCONN) != 0) return bindFailure(errno);

    // 3. The queue and the accept task.
    ConnectionQueue queue;
    UniqueFd stopAccept(::eventfd(0, EFD_CLOEXEC));
    std::jthread acceptTask([&] {
        logger::RequestScope own(logger::RequestScope::Own());  // no login's
        logger::Guarded("the accept task",
                        [&] { acceptConnection(listener.Get(), stopAccept.Get(), queue); });
    });

    // 4. Serve until a signal. The tasks' record outlives this call: tasks still running at the
    // end go on until the process ends, right after.
    Clients& clients = *new Clients;
    RefusalLines lines;
    int signo = 0;
    std::vector<pollfd> fds;
    while (signo == 0) {
        fds.assign({{signals.Get(), POLLIN, 0},
                    {queue.WakeFd(), POLLIN, 0},
                    {clients.EndedFd(), POLLIN, 0},
                    {clients.RequestsFd(), POLLIN, 0}});
        clients.AddWatched(fds);
        // The soonest of the counts due and the next look-up of half-closed clients.
        int timeout = -1;
        for (int t : {lines.Flush(), clients.FlushLines(), clients.CheckHalfClosed()})
            if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
        if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals.Get(), &info, sizeof info) == sizeof info)
                signo = static_cast<int>(info.ssi_signo);
            break;
        }
        if (fds[1].revents & POLLIN) {
            while (auto conn = queue.Take())
                admitClient(clients, dispatcher_, std::move(*conn), admission_, lines);
        }
        if (fds[2].revents & POLLIN) clients.Join();
        clients.CheckWatched(fds.data() + 4);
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
    // The record stays reachable for the rest of the process: tasks still running use it.
    static auto* const abandoned = new std::vector<Clients*>;
    abandoned->push_back(&clients);
    return {signo == SIGINT ? "Daemon was interrupted by system signal" : "Daemon was killed", std::nullopt};
}

}  // namespace ipc
