#include "common/kv/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/kv/unique_fd.h"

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

}  // namespace

Result<ProcessOutput> Run(const std::vector<std::string>& argv, std::string_view input) {
    if (argv.empty()) return Fail("no program given");
    Pipe in, out, err;
    if (!in.Open() || !out.Open() || !err.Open())
        return FailErrno("pipe", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.Fd(0), 0);
    posix_spawn_file_actions_adddup2(&actions, out.Fd(1), 1);
    posix_spawn_file_actions_adddup2(&actions, err.Fd(1), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);  // the service blocks signals in its threads
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return FailErrno("start " + argv[0], rc);
    in.Close(0);
    out.Close(1);
    err.Close(1);
    if (input.empty()) in.Close(1);
    else ::fcntl(in.Fd(1), F_SETFL, O_NONBLOCK);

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
            if (r > 0) sink.append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR) p.Close(0);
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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace kv
