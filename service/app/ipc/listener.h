// The local listener of KRService: accepts clients on 127.0.0.1:51330, one task per connection,
// each reading frames, having the dispatcher answer them and writing the replies. Only clients
// running as root or as members of the group "koravel" are served (see peer.h); others are
// closed at once. A bounded number of connections is served at once; beyond it a newcomer takes
// the place of the connection idle longest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/app/ipc/dispatcher.h"
#include "common/kv/error.h"

namespace ipc {

inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr std::uint16_t kListenPort = 51330;

struct ManageResult {
    std::string text;                // the reason for stopping, or the port-binding text
    std::optional<kv::Error> error;  // set when the listener could not be opened
};

class Service {
public:
    explicit Service(Dispatcher& dispatcher, std::uint16_t port = kListenPort);

    // Serves until SIGINT or SIGTERM arrives. The caller must have blocked both signals in every
    // thread (before any thread started), so that they wait here for this call to take them.
    ManageResult Manage();

private:
    Dispatcher& dispatcher_;
    std::uint16_t port_;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, and
// ignores SIGPIPE: a write to a closed connection must never end the service.
void BlockStopSignals();

}  // namespace ipc
