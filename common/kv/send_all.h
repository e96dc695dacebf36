// Writing a whole buffer to a socket.
#pragma once

#include <string_view>

#include "common/kv/error.h"

namespace kv {

// Sends every byte of `bytes` on the socket `fd`, continuing after short writes and EINTR. MSG_NOSIGNAL:
// a peer that has gone away gives an error ("send: Broken pipe", code EPIPE), not SIGPIPE. Meant for
// blocking sockets; on a non-blocking one EAGAIN is returned as an error like any other.
Result<void> SendAll(int fd, std::string_view bytes);

}  // namespace kv
