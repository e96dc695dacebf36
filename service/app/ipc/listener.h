// The local listener of KRService: accepts clients on 127.0.0.1:51330, one task per connection,
// each reading frames, having the dispatcher answer them and writing the replies. Only clients
// running as root or as members of the group "koravel" are served (see peer.h); others are
// closed at once, with at most one log line a second about them. A bounded number of connections is
// served at once; beyond it a newcomer takes the place of the connection idle longest (a member's
// newcomer never root's), and when every connection is in a request, a root client still takes the
// place of the newest request of a member (that request is dropped unanswered). A connection has one
// request at a time; a client that closes its connection during its request has that request dropped
// or cut short and nothing more of it run, while one that has only shut its sending side still reads,
// and each of its requests is run and answered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/constants/constants.h"
#include "service/app/ipc/dispatcher.h"
#include "common/kv/error.h"

namespace ipc {

inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr std::uint16_t kListenPort = constants::kServicePort;

struct ManageResult {
    std::string text;                // the reason for stopping, or the port-binding text
    std::optional<kv::Error> error;  // set when the listener could not be opened
};

// Who a connection's owner is to the service.
enum class Peer { Root, Member, Refused };
using Admission = std::function<Peer(uid_t)>;
// Root; a member of kServiceGroup; anyone else is refused.
Peer DefaultAdmission(uid_t uid);

// Lines of one kind, at most one per period: the lines in between are only counted, and their count
// goes with the next line written (or, when none comes, is written on its own once the period is over).
class LineLimit {
  public:
    using Clock = std::chrono::steady_clock;
    explicit LineLimit(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

    // True when a line may be written at `now`; `leftOut` is then the count of lines left out before it.
    bool Take(Clock::time_point now, std::uint64_t& leftOut);
    // When lines were left out: the time from which their count may be written on its own.
    std::optional<Clock::time_point> Due() const;
    // The count of the lines left out, which is then written; 0 when there are none or it is not due.
    std::uint64_t TakeDue(Clock::time_point now);

  private:
    Clock::duration period_;
    // The time of the last line written; meaningful only once `wrote_` is set.
    Clock::time_point last_{};
    bool wrote_ = false;
    std::uint64_t leftOut_ = 0;
};

class Service {
public:
  explicit Service(Dispatcher& dispatcher, std::uint16_t port = kListenPort,
                   Admission admission = DefaultAdmission);

  // Serves until SIGINT or SIGTERM arrives. The caller must have blocked both signals in every
  // thread (before any thread started), so that they wait here for this call to take them.
  ManageResult Manage();

private:
    Dispatcher& dispatcher_;
    std::uint16_t port_;
    Admission admission_;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, and
// ignores SIGPIPE: a write to a closed connection must never end the service.
void BlockStopSignals();

}  // namespace ipc
