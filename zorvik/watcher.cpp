/*
 * Runs one background thread that announces the window in one file and then follows another with
 * inotify. Its waits are polls that also cover an eventfd, so a stop request cuts short both the
 * pauses between attempts and the long wait for changes. What the file says goes to the App as a
 * status or an error, and a false result from the reading step ends the thread. Join may be called
 * more than once, and the destructor calls it before it closes the eventfd.
 */
#include "zorvik/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "zorvik/files.h"

namespace zorvik {
namespace {

// Every kind of change to the file itself; opening and reading it (which the task does) are not.
constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Watcher::Watcher(App& app, Timings timings) : app_(app), timings_(timings) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Watcher::~Watcher() {
    Join();
    if (stopFd_ >= 0) ::close(stopFd_);
}

void Watcher::Join() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

void Watcher::Start() {
    thread_ = std::jthread([this] { run(); });
}

void Watcher::Stop() {
    if (stopFd_ < 0) return;
    uint64_t one = 1;
    // Nothing reads the counter back, so after one write the eventfd stays readable and later
    // waits end at once, even if the stop came before them.
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
}

Watcher::Wake Watcher::waitFor(int fd, std::chrono::milliseconds timeout) {
    struct pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    // With fd -1 only the eventfd is polled, which makes the call a pause that Stop can cut short.
    nfds_t count = fd >= 0 ? 2 : 1;
    // A fixed end keeps signals from stretching the wait: if 200 ms are asked for and EINTR comes
    // after 150, the next poll gets about 50.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int rc = ::poll(fds, count, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return Wake::Failed;
        if (fds[0].revents) return Wake::Stopped;
        if (rc == 0) return Wake::Timeout;
        return Wake::Ready;
    }
}

bool Watcher::readStatus() {
    Log& log = app_.log();
    auto content = ReadStatusFile(app_.paths().status);
    if (!content) {
        log.Line("[Error] Failed to get newest status: " + content.error() + "\n");
        app_.Report(std::string(kErrCheckKvupsvc));
        return false;
    }
    std::string text(TrimSpace(*content));
    log.Line("Read status from kvupsvc file: " + text + "\n");
    // The prefix decides and case counts: "statusPerforming" keeps the watch going, while "Status"
    // falls through to the unhandled case and ends it.
    if (text.starts_with("status")) {
        app_.SetStatus(std::move(text));
        return true;
    }
    if (text.starts_with("error")) {
        app_.Report(std::move(text));
        return false;
    }
    // A writer that truncates before it writes shows an empty file for a moment, so empty text is
    // no error and the watch goes on.
    if (text.empty()) return true;
    log.Line("[Error] Unhandled status: " + text + "\n");
    app_.Report(std::move(text));
    return false;
}

void Watcher::run() {
    Log& log = app_.log();
    const Paths& paths = app_.paths();

    if (auto written = WriteStatusFile(paths.ui, kUiUp); !written) {
        log.Line("[Error] Failed to write " + std::string(kUiUp) + " status: " + written.error() + "\n");
        app_.Report(std::string(kErrStartKv));
        return;
    }
    log.Line("Write '" + std::string(kUiUp) + "' to " + paths.ui + " successfully\n");

    Fd watcher(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watcher.get() < 0) {
        log.Line(std::string("[Error] Failed to initilize watcher: ") + std::strerror(errno) + "\n");
        app_.Report(std::string(kErrStartKv));
        return;
    }

    log.Line("Trying to watch the file '" + paths.status + "'\n");
    bool watching = false;
    for (int attempt = 0; attempt < timings_.attempts && !watching; ++attempt) {
        // The pause comes before the try, so the default 16 attempts of 2000 ms give the file
        // about 32 seconds to appear.
        if (waitFor(-1, timings_.retry) == Wake::Stopped) return;
        if (::inotify_add_watch(watcher.get(), paths.status.c_str(), kWatchMask) >= 0) {
            watching = true;
        } else {
            log.Line("Trying to watch status file: " + paths.status + ": " + std::strerror(errno) + "\n");
        }
    }
    if (!watching) {
        // The page keeps its last state; without a message and a close button the user would be
        // left with a window that never changes, so the failure is reported too.
        log.Line("[Error] Watching kvupsvc file timeout.\n");
        app_.Report(std::string(kErrCheckKvupsvc));
        return;
    }
    log.Line("Watching file '" + paths.status + "' successfully\n");

    // Logs the end of watching on each return below; the returns above had no watch yet and leave
    // no such line.
    struct Stopped {
        Log& log;
        ~Stopped() { log.Line("Stop to watch the kvupsvc file.\n"); }
    } stopped{log};

    // Read once after the watch is in place: text written earlier raises no event, and a change
    // from here on does.
    if (!readStatus()) return;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        // Each pass starts the full wait anew, so the time-out measures silence and not the length
        // of the upgrade.
        switch (waitFor(watcher.get(), timings_.wait)) {
        case Wake::Stopped:
            return;
        case Wake::Failed:
            log.Line(std::string("[Error] Watching file error: ") + std::strerror(errno) + "\n");
            app_.Report(std::string(kErrStartKv));
            return;
        case Wake::Timeout:
            log.Line("[Error] Waiting kvupsvc file events timeout.\n");
            app_.Report(std::string(kErrCheckKvupsvc));
            return;
        case Wake::Ready:
            break;
        }
        ssize_t n = ::read(watcher.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            log.Line(std::string("[Error] Watching file error: ") + (n < 0 ? std::strerror(errno) : "end of events") +
                     "\n");
            app_.Report(std::string(kErrStartKv));
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                log.Line("[Error] Watching file error: event queue overflow\n");
                app_.Report(std::string(kErrStartKv));
                return;
            }
            if (event->mask & IN_IGNORED) continue;  // the watch itself went away; nothing changed
            log.Line("Trigger the watcher events.\n");
            // Each event reads the file as it is now, so one write can hand the App the same
            // status several times.
            if (!readStatus()) return;
        }
    }
}

}  // namespace zorvik
