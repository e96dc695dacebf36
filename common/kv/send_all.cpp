/*
 * Loops over send, cutting what the kernel took off the view.
 */
#include "common/kv/send_all.h"

#include <sys/socket.h>

#include <cerrno>

namespace kv {

Result<void> SendAll(int fd, std::string_view bytes) {
    // An empty view succeeds without touching `fd`, whatever its state.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FailErrno("send", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace kv
