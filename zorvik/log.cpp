/*
 * Puts a time stamp before each message and writes the line straight to the descriptors, with no
 * buffer of its own. One mutex covers both outputs and the change of file, so lines from different
 * threads do not mix and the file is not closed in the middle of a line.
 */
#include "zorvik/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvik {
namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // The rest of the text is dropped and the caller is not told.
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::string stamp() {
    time_t now = ::time(nullptr);
    struct tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    size_t n = ::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(text, n);
}

}  // namespace

Log::~Log() { Close(); }

std::expected<void, std::string> Log::Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP) return std::unexpected("open " + path + ": refusing to follow a symbolic link");
        return std::unexpected("open " + path + ": " + std::strerror(e));
    }
    std::lock_guard lock(mutex_);
    // A second Open replaces the file; a failed one has returned above and left the old file in
    // use.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return {};
}

void Log::Close() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Log::Line(std::string_view message) {
    std::string line = stamp();
    line += message;
    std::lock_guard lock(mutex_);
    writeAll(STDOUT_FILENO, line);
    if (fd_ >= 0) writeAll(fd_, line);
}

}  // namespace zorvik
