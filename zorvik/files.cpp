/*
 * Reads and writes small text files whole, through raw descriptors, and hands failures back as
 * text that names the operation and the path. The trimming helper returns a view into its argument
 * and copies nothing, so the result lives only as long as the text it was given.
 */
#include "zorvik/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvik {
namespace {

std::string failure(const char* op, const std::string& path, int e) {
    if (e == ELOOP) return std::string(op) + " " + path + ": refusing to follow a symbolic link";
    return std::string(op) + " " + path + ": " + std::strerror(e);
}

}  // namespace

std::expected<void, std::string> WriteStatusFile(const std::string& path, std::string_view text) {
    // O_TRUNC empties the file before the first write, so a reader can briefly see it empty.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(failure("open", path, errno));
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may overwrite errno.
            int e = errno;
            ::close(fd);
            return std::unexpected(failure("write", path, e));
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    // On Linux the descriptor is gone even after EINTR, so close is not tried again.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(failure("close", path, errno));
    return {};
}

std::expected<std::string, std::string> ReadStatusFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure("open", path, errno));
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return std::unexpected(failure("read", path, e));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string_view TrimSpace(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(blanks);
    // Blank text ends here, since substr would throw for a start of npos.
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace zorvik
