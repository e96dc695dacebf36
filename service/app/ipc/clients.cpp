// The connection tasks of the listener: making room for a newcomer, serving a connection's requests
// one at a time, and watching a connection in a request for its client's leaving.
#include "service/app/ipc/clients.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "common/kv/send_all.h"
#include "common/tlv/tlv.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace ipc {

namespace {

// Both phrases are worded to follow a count, in leftOutNote and in FlushLines alike.
constexpr std::string_view kReadFailedWhat = "failed reads of local clients";
constexpr std::string_view kClosedWhat = "closed local connections";

}  // namespace

std::string leftOutNote(std::uint64_t leftOut, std::string_view what) {
    return leftOut == 0 ? std::string() : fmt::format(" ({} more {} were not logged)", leftOut, what);
}

int msUntil(LineLimit::Clock::time_point now,
            std::initializer_list<std::optional<LineLimit::Clock::time_point>> dues) {
    std::optional<LineLimit::Clock::time_point> due;
    for (auto d : dues)
        if (d && (!due || *d < *due)) due = d;
    if (!due) return -1;
    // Rounding up keeps poll from waking before the due time: 2.3 ms left gives 3. A time already
    // past comes out zero or negative and is raised to 1.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 1, 1000));
}

Clients::Clients()
    : ended_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      requests_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Room and life of the tasks.

bool Clients::Serve(Dispatcher& dispatcher, kv::UniqueFd conn, bool root, uid_t uid) {
    // Join takes mu_ itself, so it has to run before the lock below.
    Join();
    std::lock_guard lock(mu_);
    // A released task still counts in running_ until it ends, so the total can pass kMaxClients
    // for a while: with 64 running, a newcomer admitted by a release makes 65. The cap on
    // releasing() bounds that excess.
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
        // The thread starts while mu_ is held, so even a connection that ends at once cannot be
        // marked ended before t->thread is assigned and can be joined.
        t->thread = std::jthread(
            [this, &dispatcher, t](std::stop_token stop) { handleClient(dispatcher, *t, stop); });
    } catch (const std::system_error& e) {
        logger::Errorf("Failed to start a connection task: {}\n", e.what());
        tasks_.pop_back();  // closes the connection
        --running_;
    }
    return true;
}

void Clients::Join() {
    std::uint64_t count;
    // Emptied before the scan: a task ending after it makes the descriptor readable again, so no
    // end is missed. With nothing to read the nonblocking call returns at once, which suits the
    // call from Serve.
    [[maybe_unused]] auto n = ::read(ended_.Get(), &count, sizeof count);
    std::list<std::unique_ptr<Task>> ended;
    {
        std::lock_guard lock(mu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            auto next = std::next(it);
            if ((*it)->ended) {
                // The entry is nulled and not erased, because CheckWatched pairs watched_ with the
                // poll results by index.
                for (auto& w : watched_)
                    if (w.task == it->get()) w.task = nullptr;  // its record goes
                ended.splice(ended.end(), tasks_, it);
            }
            it = next;
        }
    }
    // Marking itself ended is a task's last step under mu_, so these joins wait only for the
    // thread to exit, and they hold up no other task.
    for (auto& t : ended) t->thread.join();
}

// Detached tasks go on using mu_ and the event descriptors, so this object has to outlive them.
void Clients::Abandon() {
    Join();
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) {
        t->thread.detach();
        (void)t.release();  // a running task keeps using its record
    }
    tasks_.clear();
}

std::size_t Clients::releasing() const {
    std::size_t n = 0;
    for (const auto& t : tasks_) n += !t->ended && t->released;
    return n;
}

// The caller holds mu_, under which the task also closes its connection, so the descriptor is
// still this one's. It is only shut down here; closing it is left to the task, which may be
// reading from it.
void Clients::release(Task& t) {
    t.released = true;
    ::shutdown(t.conn.Get(), SHUT_RDWR);
    t.thread.request_stop();
}

// Request order comes from clock_, a counter and not a time: of requests stamped 7, 9 and 12, the
// one stamped 12 is dropped.
bool Clients::releaseNewestMemberRequest() {
    Task* newest = nullptr;
    for (auto& t : tasks_) {
        if (t->ended || t->released || t->root || !t->inRequest) continue;
        if (newest == nullptr || t->requestSince > newest->requestSince) newest = t.get();
    }
    if (newest == nullptr || releasing() >= kMaxClients) return false;
    release(*newest);
    return true;
}

// For root, with root's own connection last used at 3 and members' at 8 and 5, the member at 5
// goes: any member displaces root as the candidate, then the lower lastUse wins.
bool Clients::releaseIdlest(bool forRoot) {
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

// A connection's task.

void Clients::handleClient(Dispatcher& dispatcher, Task& t, std::stop_token stop) {
    {
        // The connection's lines outside its requests are its client's.
        logger::RequestScope lines(dispatcher.OwnersLines(Caller{.root = t.root, .uid = t.uid, .gone = {}}));
        logger::Guarded("a local connection", [&] { serveClient(dispatcher, t, stop); });
    }
    // Closing and marking share one lock, so code that holds mu_ and finds a task not ended has an
    // open descriptor, never a number already reused.
    std::lock_guard lock(mu_);
    t.conn.Reset();
    t.ended = true;
    --running_;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(ended_.Get(), &one, sizeof one);
}

void Clients::serveClient(Dispatcher& dispatcher, Task& t, std::stop_token stop) {
    const int fd = t.conn.Get();  // stays open until handleClient closes it
    for (;;) {
        auto frame = tlv::ReadTlvData(fd);
        if (!frame) {
            endLine(frame.error().message == tlv::kErrEOF);
            break;
        }
        {
            // Marked before the dispatcher runs, and the write wakes the main task's poll so that
            // this connection joins the watched ones. The new stamp also tells this request from
            // earlier ones on the same connection.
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
        // Held only to the end of this pass, so the next blocking read runs without the lock.
        std::lock_guard lock(mu_);
        t.inRequest = false;
        t.lastUse = ++clock_;
    }
}

void Clients::endLine(bool closed) {
    const auto now = LineLimit::Clock::now();
    std::uint64_t leftOut = 0;
    std::lock_guard lock(linesMu_);
    // Debug mode is tested before Take, so closings outside debug mode never touch the limit or
    // its count.
    if (!closed) {
        if (failedLines_.Take(now, leftOut))
            logger::Errorf("read data from client failed{}\n", leftOutNote(leftOut, kReadFailedWhat));
    } else if (logger::DebugMode() && closedLines_.Take(now, leftOut)) {
        logger::Debugf("client closed the connection{}\n", leftOutNote(leftOut, kClosedWhat));
    }
}

// Reports counts that no later line has carried, so they do not wait for another connection to
// end.
int Clients::FlushLines() {
    const auto now = LineLimit::Clock::now();
    std::lock_guard lock(linesMu_);
    if (auto n = failedLines_.TakeDue(now)) logger::Errorf("{} {} were not logged\n", n, kReadFailedWhat);
    if (auto n = closedLines_.TakeDue(now)) logger::Debugf("{} {} were not logged\n", n, kClosedWhat);
    return msUntil(now, {failedLines_.Due(), closedLines_.Due()});
}

// The watch for a client's leaving during its request.

void Clients::AddWatched(std::vector<pollfd>& fds) {
    std::uint64_t count;
    // Drained before the scan, as in Join: a request beginning later signals again and is picked
    // up by the next call.
    [[maybe_unused]] auto n = ::read(requests_.Get(), &count, sizeof count);
    std::lock_guard lock(mu_);
    watched_.clear();
    for (auto& t : tasks_) {
        if (!watching(*t)) continue;
        // Both vectors grow together, so the n-th entry appended here belongs to watched_[n];
        // CheckWatched needs the first appended entry as its start.
        fds.push_back({t->conn.Get(), static_cast<short>(t->halfClosed ? 0 : POLLRDHUP), 0});
        watched_.push_back({t.get(), t->requestSince});
    }
}

void Clients::CheckWatched(const pollfd* results) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        const short events = results[i].revents;
        if (!(events & (POLLRDHUP | POLLHUP | POLLERR)) || !watched_[i].task) continue;
        // If request 12 was polled but the connection is now in request 15, the stamps differ and
        // the result is ignored.
        Task& t = *watched_[i].task;
        // Only while it is still in that request is its descriptor the one polled.
        if (!watching(t) || t.requestSince != watched_[i].request) continue;
        // A hang-up or error settles it without a look-up; POLLRDHUP alone needs the socket table
        // to tell a closed socket from a shut sending side.
        if (!(events & (POLLHUP | POLLERR)) && !clientClosed(t)) {
            // Never cleared, so later requests on this connection are polled without POLLRDHUP as
            // well.
            t.halfClosed = true;
            continue;
        }
        gone(t);
    }
}

int Clients::CheckHalfClosed() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    bool any = false;
    // The first call is due at once, as the next check starts at the clock's epoch. Between checks
    // no look-up is made: 100 ms after one, the result is 150.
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

// Needs mu_ held. The mark takes the task out of the watch, and the stop reaches the request
// through the token in its Caller; the task then leaves its loop and closes the connection itself.
void Clients::gone(Task& t) {
    logger::Debugf("The client of a local connection has gone during its request\n");
    t.gone = true;
    t.thread.request_stop();
}

bool Clients::clientClosed(const Task& t) {
    auto closed = table_.ClientClosed(t.conn.Get());
    return closed && *closed;
}

}  // namespace ipc
