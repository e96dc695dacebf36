#include "service/app/ipc/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/kv/send_all.h"
#include "common/kv/unique_fd.h"
#include "common/tlv/tlv.h"
#include "service/app/ipc/peer.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace ipc {

namespace {

constexpr std::size_t kQueueCapacity = 100;
// Connections served at once.
constexpr std::size_t kMaxClients = 64;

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

// " (N more ... were not logged)" after a line that stands for the ones left out before it.
std::string leftOutNote(std::uint64_t leftOut, std::string_view what) {
    return leftOut == 0 ? std::string() : fmt::format(" ({} more {} were not logged)", leftOut, what);
}

constexpr std::string_view kRefusedWhat = "refused local connections";
constexpr std::string_view kNoRoomWhat = "local connections closed for want of room";
constexpr std::string_view kReadFailedWhat = "failed reads of local clients";
constexpr std::string_view kClosedWhat = "closed local connections";

// The time from `now` until the earliest of `dues`, in ms for poll (at least 1, at most 1000); -1
// when none is due.
int msUntil(LineLimit::Clock::time_point now,
            std::initializer_list<std::optional<LineLimit::Clock::time_point>> dues) {
    std::optional<LineLimit::Clock::time_point> due;
    for (auto d : dues)
        if (d && (!due || *d < *due)) due = d;
    if (!due) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 1, 1000));
}

// The connection tasks. At most kMaxClients are served at once, so that descriptors and threads
// stay bounded whatever local programs do; a newcomer beyond that takes the place of the connection
// that has waited longest for its next request, never root's for a member's newcomer. When every
// connection is in a request, a newcomer is closed at once, except root's: it takes the place of the
// member connection whose request came last, so members cannot lock root out by queueing requests.
// A connection has one request at a time: the next frame is read once the reply is written. While
// it is in a request the main task watches it for its client's leaving, which drops or cuts short
// that request and ends the task (frames the client sent before it left are not run). A client that
// has only shut its sending side (shutdown(SHUT_WR) after its request, as nc -N does) has not left:
// it still reads, so its requests run and are answered; it has left once it closes its socket, which
// the socket table shows (the end of its input alone does not tell the two apart). Each task closes
// its own connection when it ends, and the main task joins it as soon as it has ended.
class Clients {
  public:
    Clients()
        : ended_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          requests_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // Readable when a task has ended and waits to be joined.
    int EndedFd() const { return ended_.Get(); }
    // Readable when a connection has begun a request and is to be watched.
    int RequestsFd() const { return requests_.Get(); }

    // Main task: appends the connections in a request to `fds`, each watched for its client's
    // leaving, and remembers which request each stands for. One whose client has shut its sending
    // side is watched for a reset alone (poll always reports POLLHUP and POLLERR): the end of its
    // input stays readable and would wake poll at once.
    void AddWatched(std::vector<pollfd>& fds) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(requests_.Get(), &count, sizeof count);
        std::lock_guard lock(mu_);
        watched_.clear();
        for (auto& t : tasks_) {
            if (!watching(*t)) continue;
            fds.push_back({t->conn.Get(), static_cast<short>(t->halfClosed ? 0 : POLLRDHUP), 0});
            watched_.push_back({t.get(), t->requestSince});
        }
    }

    // Main task: `results` are the entries AddWatched appended, after poll. A client that has reset
    // its connection, or closed its socket, while that request is still in hand has gone: the request
    // is dropped or cut short. One that has shut only its sending side is asked about again by
    // CheckHalfClosed while its requests last.
    void CheckWatched(const pollfd* results) {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < watched_.size(); ++i) {
            const short events = results[i].revents;
            if (!(events & (POLLRDHUP | POLLHUP | POLLERR)) || !watched_[i].task) continue;
            Task& t = *watched_[i].task;
            // Only while it is still in that request is its descriptor the one polled.
            if (!watching(t) || t.requestSince != watched_[i].request) continue;
            if (!(events & (POLLHUP | POLLERR)) && !clientClosed(t)) {
                t.halfClosed = true;
                continue;
            }
            gone(t);
        }
    }

    // Main task: asks the socket table whether the clients in a request that have shut their sending
    // side have closed their sockets since, every kHalfClosedCheck; the time until the next check in
    // ms, or -1 when no such client is in a request.
    int CheckHalfClosed() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        bool any = false;
        const bool due = now >= nextHalfClosedCheck_;
        for (auto& t : tasks_) {
            if (!watching(*t) || !t->halfClosed) continue;
            if (due && clientClosed(*t)) {
                gone(*t);
                continue;
            }
            any = true;
        }
        if (due) nextHalfClosedCheck_ = now + kHalfClosedCheck;
        if (!any) return -1;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(nextHalfClosedCheck_ - now).count();
        return static_cast<int>(std::clamp<long long>(ms, 1, 1000));
    }

    // Main task: writes the counts of the connection lines left out that are due; the time until the
    // next one is due in ms, or -1 when none waits.
    int FlushLines() {
        const auto now = LineLimit::Clock::now();
        std::lock_guard lock(linesMu_);
        if (auto n = failedLines_.TakeDue(now)) logger::Errorf("{} {} were not logged\n", n, kReadFailedWhat);
        if (auto n = closedLines_.TakeDue(now)) logger::Debugf("{} {} were not logged\n", n, kClosedWhat);
        return msUntil(now, {failedLines_.Due(), closedLines_.Due()});
    }

    // False when the connection was closed for want of room.
    bool Serve(Dispatcher& dispatcher, UniqueFd conn, bool root, uid_t uid) {
        Join();
        std::lock_guard lock(mu_);
        if (running_ >= kMaxClients && !releaseIdlest(root) && !(root && releaseNewestMemberRequest()))
            return false;  // conn closes here
        auto task = std::make_unique<Task>();
        task->conn = std::move(conn);
        task->root = root;
        task->uid = uid;
        task->lastUse = ++clock_;
        Task* t = task.get();
        tasks_.push_back(std::move(task));
        ++running_;
        try {
            t->thread = std::jthread(
                [this, &dispatcher, t](std::stop_token stop) { handleClient(dispatcher, *t, stop); });
        } catch (const std::system_error& e) {
            logger::Errorf("Failed to start a connection task: {}\n", e.what());
            tasks_.pop_back();  // closes the connection
            --running_;
        }
        return true;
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
                if ((*it)->ended) {
                    for (auto& w : watched_)
                        if (w.task == it->get()) w.task = nullptr;  // its record goes
                    ended.splice(ended.end(), tasks_, it);
                }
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
        bool root = false;
        uid_t uid = 0;  // the connection's owner
        bool inRequest = false;
        bool released = false;    // told to go to make room
        bool gone = false;        // its client left during a request
        bool halfClosed = false;  // its client has shut its sending side, and reads still
        bool ended = false;
        std::uint64_t lastUse = 0;       // when its last request ended
        std::uint64_t requestSince = 0;  // when its current request came
        std::jthread thread;             // a stop drops a request still waiting for its turn
    };

    // A connection in a request whose client is not known to have left.
    static bool watching(const Task& t) { return !t.ended && !t.released && !t.gone && t.inRequest; }

    void gone(Task& t) {
        logger::Debugf("The client of a local connection has gone during its request\n");
        t.gone = true;
        t.thread.request_stop();
    }

    // Whether the client of a connection in hand has closed its socket. When the table cannot tell,
    // the client is taken to read still: a reply too many is better than none.
    bool clientClosed(const Task& t) {
        auto closed = table_.ClientClosed(t.conn.Get());
        return closed && *closed;
    }

    // The end of a connection: a client closing between requests is the normal end; anything else
    // (an incomplete frame, a reset) is a failed read. Either can be made by the thousand, so each
    // is written at most once a second, with the count of those left out.
    void endLine(bool closed) {
        const auto now = LineLimit::Clock::now();
        std::uint64_t leftOut = 0;
        std::lock_guard lock(linesMu_);
        if (!closed) {
            if (failedLines_.Take(now, leftOut))
                logger::Errorf("read data from client failed{}\n", leftOutNote(leftOut, kReadFailedWhat));
        } else if (logger::DebugMode() && closedLines_.Take(now, leftOut)) {
            logger::Debugf("client closed the connection{}\n", leftOutNote(leftOut, kClosedWhat));
        }
    }

    // Tasks already let go end at once (or, in a request, as soon as it ends); more than kMaxClients
    // of them means they do not.
    std::size_t releasing() const {
        std::size_t n = 0;
        for (const auto& t : tasks_) n += !t->ended && t->released;
        return n;
    }

    void release(Task& t) {
        t.released = true;
        ::shutdown(t.conn.Get(), SHUT_RDWR);
        t.thread.request_stop();
    }

    // For root: the member connection whose request came last, which (the lock serving requests in
    // the order they came) waits for its turn. Its request is dropped unanswered.
    bool releaseNewestMemberRequest() {
        Task* newest = nullptr;
        for (auto& t : tasks_) {
            if (t->ended || t->released || t->root || !t->inRequest) continue;
            if (newest == nullptr || t->requestSince > newest->requestSince) newest = t.get();
        }
        if (newest == nullptr || releasing() >= kMaxClients) return false;
        release(*newest);
        return true;
    }

    // A connection waiting for its next request is let go (shutdown wakes its task's read): a
    // member's, and only for root also root's own when no member's waits; false when there is none.
    bool releaseIdlest(bool forRoot) {
        Task* idlest = nullptr;
        for (auto& t : tasks_) {
            if (t->ended || t->released || t->inRequest || (t->root && !forRoot)) continue;
            // Members' connections first, then the longest idle.
            if (idlest == nullptr || (idlest->root && !t->root) ||
                (idlest->root == t->root && t->lastUse < idlest->lastUse))
                idlest = t.get();
        }
        if (idlest == nullptr || releasing() >= kMaxClients) return false;
        release(*idlest);
        return true;
    }

    // One connection task: reads a frame, has the dispatcher answer it, writes the reply.
    // The connection is closed and counted as ended however serving it ends.
    void handleClient(Dispatcher& dispatcher, Task& t, std::stop_token stop) {
        logger::Guarded("a local connection", [&] { serveClient(dispatcher, t, stop); });
        std::lock_guard lock(mu_);
        t.conn.Reset();
        t.ended = true;
        --running_;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(ended_.Get(), &one, sizeof one);
    }

    void serveClient(Dispatcher& dispatcher, Task& t, std::stop_token stop) {
        const int fd = t.conn.Get();  // stays open until handleClient closes it
        for (;;) {
            auto frame = tlv::ReadTlvData(fd);
            if (!frame) {
                endLine(frame.error().message == tlv::kErrEOF);
                break;
            }
            {
                std::lock_guard lock(mu_);
                t.inRequest = true;
                t.requestSince = ++clock_;
                std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(requests_.Get(), &one, sizeof one);
            }
            std::string reply = dispatcher.Manage(*frame, Caller{.root = t.root, .uid = t.uid, .gone = stop});
            // Let go, or its client gone: the reply can reach nobody, and what else the client sent
            // is not run.
            if (reply.empty() || stop.stop_requested()) break;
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
    UniqueFd requests_;
    // Main task only, under mu_: the look-ups of clients that have shut their sending side.
    static constexpr std::chrono::milliseconds kHalfClosedCheck{250};
    SocketTable table_;
    std::chrono::steady_clock::time_point nextHalfClosedCheck_{};
    // The lines about the ends of connections, from every task; taken after mu_ or alone.
    std::mutex linesMu_;
    LineLimit failedLines_;
    LineLimit closedLines_;
    // Main task only: what AddWatched appended, the task and its request.
    struct Watched {
        Task* task;
        std::uint64_t request;
    };
    std::vector<Watched> watched_;
};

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
