// The listener's connection tasks: room for a newcomer among the connections served, each
// connection's read and serve loop, the watch for a client's leaving during its request (with the
// socket table's look-ups for one that has shut only its sending side), and the bounded lines about
// the ends of connections. The accept task and the owner check are the listener's (listener.cpp).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/kv/unique_fd.h"
#include "service/app/ipc/dispatcher.h"
#include "service/app/ipc/listener.h"
#include "service/app/ipc/peer.h"

namespace ipc {

// " (N more ... were not logged)" after a line that stands for the ones left out before it.
std::string leftOutNote(std::uint64_t leftOut, std::string_view what);

// The time from `now` until the earliest of `dues`, in ms for poll (at least 1, at most 1000); -1
// when none is due.
int msUntil(LineLimit::Clock::time_point now,
            std::initializer_list<std::optional<LineLimit::Clock::time_point>> dues);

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
    // Connections served at once.
    static constexpr std::size_t kMaxClients = 64;

    Clients();

    // Readable when a task has ended and waits to be joined.
    int EndedFd() const { return ended_.Get(); }
    // Readable when a connection has begun a request and is to be watched.
    int RequestsFd() const { return requests_.Get(); }

    // Main task: appends the connections in a request to `fds`, each watched for its client's
    // leaving, and remembers which request each stands for. One whose client has shut its sending
    // side is watched for a reset alone (poll always reports POLLHUP and POLLERR): the end of its
    // input stays readable and would wake poll at once.
    void AddWatched(std::vector<pollfd>& fds);

    // Main task: `results` are the entries AddWatched appended, after poll. A client that has reset
    // its connection, or closed its socket, while that request is still in hand has gone: the request
    // is dropped or cut short. One that has shut only its sending side is asked about again by
    // CheckHalfClosed while its requests last.
    void CheckWatched(const pollfd* results);

    // Main task: asks the socket table whether the clients in a request that have shut their sending
    // side have closed their sockets since, every kHalfClosedCheck; the time until the next check in
    // ms, or -1 when no such client is in a request.
    int CheckHalfClosed();

    // Main task: writes the counts of the connection lines left out that are due; the time until the
    // next one is due in ms, or -1 when none waits.
    int FlushLines();

    // False when the connection was closed for want of room.
    bool Serve(Dispatcher& dispatcher, kv::UniqueFd conn, bool root, uid_t uid);

    // Joins the tasks that have ended.
    void Join();

    // At process end: tasks still running end with the process, their sockets close with it.
    void Abandon();

  private:
    struct Task {
        kv::UniqueFd conn;  // guarded by mu_: closed by the task itself, under the lock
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

    void gone(Task& t);

    // Whether the client of a connection in hand has closed its socket. When the table cannot tell,
    // the client is taken to read still: a reply too many is better than none.
    bool clientClosed(const Task& t);

    // The end of a connection: a client closing between requests is the normal end; anything else
    // (an incomplete frame, a reset) is a failed read. Either can be made by the thousand, so each
    // is written at most once a second, with the count of those left out.
    void endLine(bool closed);

    // Tasks already let go end at once (or, in a request, as soon as it ends); more than kMaxClients
    // of them means they do not.
    std::size_t releasing() const;

    void release(Task& t);

    // For root: the member connection whose request came last, which (the lock serving requests in
    // the order they came) waits for its turn. Its request is dropped unanswered.
    bool releaseNewestMemberRequest();

    // A connection waiting for its next request is let go (shutdown wakes its task's read): a
    // member's, and only for root also root's own when no member's waits; false when there is none.
    bool releaseIdlest(bool forRoot);

    // One connection task: reads a frame, has the dispatcher answer it, writes the reply.
    // The connection is closed and counted as ended however serving it ends.
    void handleClient(Dispatcher& dispatcher, Task& t, std::stop_token stop);

    void serveClient(Dispatcher& dispatcher, Task& t, std::stop_token stop);

    std::mutex mu_;  // guards tasks_, each task's connection and marks, running_, clock_
    std::list<std::unique_ptr<Task>> tasks_;
    std::size_t running_ = 0;
    std::uint64_t clock_ = 0;
    kv::UniqueFd ended_;
    kv::UniqueFd requests_;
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

}  // namespace ipc
