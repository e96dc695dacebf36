#include "common/kv/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

extern char** environ;

namespace kv {

namespace {

// The two ends of a pipe, each closed on its own or when the pipe goes.
struct Pipe {
    UniqueFd end[2];
    bool Open() {
        int fd[2];
        if (::pipe2(fd, O_CLOEXEC) != 0) return false;
        end[0].Reset(fd[0]);
        end[1].Reset(fd[1]);
        return true;
    }
    int Fd(int i) const { return end[i].Get(); }
    void Close(int i) { end[i].Reset(); }
};

void placeStream(posix_spawn_file_actions_t* actions, int target, int fd) {
    if (fd == kNullStream)
        posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    else if (fd >= 0)
        posix_spawn_file_actions_adddup2(actions, fd, target);
}

// A descriptor that polls readable once the process has ended; -1 where the kernel has none.
// (Through syscall: the C library's own declaration lacks C linkage in this version.)
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ExitStatus exitStatus(int status) {
    if (WIFSIGNALED(status)) return {.code = 0, .signal = WTERMSIG(status)};
    return {.code = WEXITSTATUS(status), .signal = 0};
}

// Reaps `pid`, a child of this process, whenever it ends.
ExitStatus reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {.code = -1, .signal = 0};
    }
    return exitStatus(status);
}

// Whether `pid`, a child of this process that is not reaped yet, leads a process group.
bool leadsGroup(pid_t pid) {
    return ::getpgid(pid) == pid;
}

// Signals the child `pid` (not reaped yet), or the group it leads.
void signalChild(pid_t pid, bool group, int sig) {
    ::kill(group ? -pid : pid, sig);
}

// Waits until the child `pid` has ended, without reaping it, for at most `limit`.
void awaitEnd(pid_t pid, const UniqueFd& pidfd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && info.si_pid == pid) return;
        if (w < 0 && errno != EINTR) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        if (pidfd) {
            pollfd p{pidfd.Get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 20) * 1000));
        }
    }
}

// Whether a process of the group `pgid` is left that has not ended (a zombie has): one look through
// /proc. None when /proc cannot be read.
bool groupRuns(pid_t pgid) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + e->d_name + "/stat";
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        char buf[512];
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything, up to the last ')'.
        const char* close = std::strrchr(buf, ')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (!close || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// After SIGKILL to the group `pgid`, while its leader is not reaped (so the id is still the group's):
// waits until every member has ended, for at most kGroupEndWait.
void awaitGroupEnd(pid_t pgid) {
    const auto deadline = std::chrono::steady_clock::now() + kGroupEndWait;
    while (groupRuns(pgid) && std::chrono::steady_clock::now() < deadline) ::usleep(2000);
}

// Kills the child `pid` (not reaped yet), with the group it leads, and reaps it.
ExitStatus killAndReap(pid_t pid) {
    const bool group = leadsGroup(pid);
    signalChild(pid, group, SIGKILL);
    if (group) awaitGroupEnd(pid);
    return reap(pid);
}

}  // namespace

Result<pid_t> Spawn(const std::vector<std::string>& argv, const ChildStreams& streams, ChildGroup group) {
    if (argv.empty()) return Fail("no program given");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    placeStream(&actions, 0, streams.in);
    placeStream(&actions, 1, streams.out);
    placeStream(&actions, 2, streams.err);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == ChildGroup::Own) {
        posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, whose id is the child's
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return FailErrno("start " + argv[0], rc);
    return pid;
}

Result<ExitStatus> WaitExit(pid_t pid, std::optional<std::chrono::milliseconds> limit) {
    int status = 0;
    if (!limit) {
        for (;;) {
            if (::waitpid(pid, &status, 0) == pid) return exitStatus(status);
            if (errno != EINTR) return FailErrno("wait", errno);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    UniqueFd pidfd(pidfdOpen(pid));
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) return exitStatus(status);
        if (w < 0 && errno != EINTR) return FailErrno("wait", errno);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            (void)killAndReap(pid);  // the caller's own child, not reaped yet: the pid is still its
            return Fail("no result within " + std::to_string(limit->count() / 1000) + " seconds", ETIMEDOUT);
        }
        if (pidfd) {
            pollfd p{pidfd.Get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            ::usleep(20000);
        }
    }
}

ExitStatus EndChild(pid_t pid, std::chrono::milliseconds grace) {
    const bool group = leadsGroup(pid);
    UniqueFd pidfd(pidfdOpen(pid));
    signalChild(pid, group, SIGTERM);
    awaitEnd(pid, pidfd, grace);
    return killAndReap(pid);
}

Result<ProcessOutput> Run(const std::vector<std::string>& argv, std::string_view input) {
    if (argv.empty()) return Fail("no program given");
    Pipe in, out, err;
    if (!in.Open() || !out.Open() || !err.Open()) return FailErrno("pipe", errno);
    auto pid = Spawn(argv, {.in = in.Fd(0), .out = out.Fd(1), .err = err.Fd(1)});
    if (!pid) return std::unexpected(pid.error());
    in.Close(0);
    out.Close(1);
    err.Close(1);
    if (input.empty())
        in.Close(1);
    else
        ::fcntl(in.Fd(1), F_SETFL, O_NONBLOCK);

    ProcessOutput result;
    size_t written = 0;
    while (out.Fd(0) >= 0 || err.Fd(0) >= 0) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (out.Fd(0) >= 0) fds[outIdx = n++] = {out.Fd(0), POLLIN, 0};
        if (err.Fd(0) >= 0) fds[errIdx = n++] = {err.Fd(0), POLLIN, 0};
        if (in.Fd(1) >= 0) fds[inIdx = n++] = {in.Fd(1), POLLOUT, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, Pipe& p, std::string& sink) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            char buf[8192];
            ssize_t r = ::read(p.Fd(0), buf, sizeof buf);
            if (r > 0)
                sink.append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR)
                p.Close(0);
        };
        drain(outIdx, out, result.out);
        drain(errIdx, err, result.err);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in.Fd(1), input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) in.Close(1);
            if (written == input.size()) in.Close(1);
        }
    }
    in.Close(1);
    auto code = WaitExit(*pid);
    result.exitStatus = code ? code->Status() : -1;
    return result;
}

Result<CaptureFile> CaptureFile::Make() {
    UniqueFd fd(::memfd_create("kv-capture", MFD_CLOEXEC));
    if (!fd) return FailErrno("memfd_create", errno);
    return CaptureFile(std::move(fd));
}

std::string CaptureFile::Text(std::size_t limit) const {
    std::string text;
    char buf[8192];
    while (text.size() < limit) {
        const std::size_t want = std::min(sizeof buf, limit - text.size());
        const ssize_t n = ::pread(fd_.Get(), buf, want, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

ChildReaper::ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() {
    thread_.request_stop();
    if (wake_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

void ChildReaper::Adopt(pid_t pid) {
    UniqueFd pidfd(pidfdOpen(pid));
    std::lock_guard lock(mu_);
    children_.push_back({pid, std::move(pidfd)});
    if (running_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
        return;
    }
    // An earlier thread that found nothing left has returned, or is about to: it takes no lock on
    // its way out.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    try {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::exception&) {
        running_ = false;  // no thread: each later Adopt reaps what has ended by then
        reapLocked();
    }
}

std::size_t ChildReaper::Pending() const {
    std::lock_guard lock(mu_);
    return children_.size();
}

void ChildReaper::reapLocked() {
    std::erase_if(children_, [](const Child& c) {
        const pid_t r = ::waitpid(c.pid, nullptr, WNOHANG);
        return r == c.pid || (r < 0 && errno == ECHILD);
    });
}

void ChildReaper::run(std::stop_token stop) {
    try {
        std::vector<pollfd> fds;
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lock(mu_);
                reapLocked();
                if (children_.empty() || stop.stop_requested()) {
                    running_ = false;
                    return;
                }
                fds.assign(1, pollfd{wake_.Get(), POLLIN, 0});
                for (const Child& c : children_) {
                    if (c.pidfd)
                        fds.push_back({c.pidfd.Get(), POLLIN, 0});
                    else
                        timeout = 1000;
                }
            }
            if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &count, sizeof count);
            }
        }
    } catch (...) {
        std::lock_guard lock(mu_);
        running_ = false;
    }
}

}  // namespace kv
