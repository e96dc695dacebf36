#include "service/pkg/netconf/runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace netconf {
namespace {

CommandResult interrupted() {
    CommandResult result;
    result.status = kv::Fail(kInterrupted, ECANCELED);
    return result;
}

// How long a program that an interrupt ended gets after SIGTERM to take back what it began before it is
// killed: wg-quick, run through timeout(1), removes its half-made interface.
constexpr std::chrono::milliseconds kTermGrace{1000};

// Runs argv with `input` on its standard input until it ends, or until `interruptFd` polls readable:
// then the program and everything it started in its process group (it starts in one of its own) get
// SIGTERM, are killed when the program has not ended kTermGrace later (or at once when it has), and
// the program is reaped. The input and both outputs are anonymous files, so the only wait is for the
// program's end or the interrupt. A program that ends by itself leaves its group alone: what it started
// to outlive it (wg-quick's wireguard-go) goes on.
kv::Result<kv::ProcessOutput> runUntilInterrupted(const std::vector<std::string>& argv,
                                                  std::string_view input, int interruptFd) {
    auto in = kv::CaptureFile::Make();
    auto out = kv::CaptureFile::Make();
    auto err = kv::CaptureFile::Make();
    if (!in || !out || !err) return std::unexpected(!in ? in.error() : !out ? out.error() : err.error());
    for (std::size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(in->Fd(), input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kv::FailErrno("write the input", errno);
        done += static_cast<std::size_t>(n);
    }
    ::lseek(in->Fd(), 0, SEEK_SET);  // the child's descriptor shares this offset
    auto pid = kv::Spawn(argv, {.in = in->Fd(), .out = out->Fd(), .err = err->Fd()}, kv::ChildGroup::Own);
    if (!pid) return std::unexpected(pid.error());
    kv::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    for (;;) {
        int status = 0;
        const pid_t w = ::waitpid(*pid, &status, WNOHANG);
        if (w == *pid) {
            kv::ProcessOutput result;
            result.exitStatus = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            result.out = out->Text();
            result.err = err->Text();
            return result;
        }
        if (w < 0 && errno != EINTR) return kv::FailErrno("wait", errno);
        pollfd fds[2] = {{interruptFd, POLLIN, 0}, {ended.Get(), POLLIN, 0}};
        ::poll(fds, ended ? 2 : 1, ended ? -1 : 20);
        if (fds[0].revents & POLLIN) {
            // Our own child, not reaped yet: its id, and its group's, is still its own.
            (void)kv::EndChild(*pid, kTermGrace);
            return kv::Fail(kInterrupted, ECANCELED);
        }
    }
}

class System : public Runner {
  public:
    CommandResult Run(const std::vector<std::string>& argv, std::string_view input) override {
        return toResult(kv::Run(argv, input));
    }
    CommandResult RunInterruptible(const std::vector<std::string>& argv, std::string_view input,
                                   const Interrupt& interrupt) override {
        if (interrupt.Raised()) return interrupted();
        if (interrupt.Fd() < 0) return Run(argv, input);
        return toResult(runUntilInterrupted(argv, input, interrupt.Fd()));
    }
    static CommandResult toResult(kv::Result<kv::ProcessOutput> ran) {
        CommandResult result;
        if (!ran) {
            if (ran.error().code == ECANCELED) return interrupted();
            result.status = std::unexpected(ran.error());
            return result;
        }
        result.output = std::move(*ran);
        if (result.output.exitStatus != 0)
            result.status = kv::Fail("exit status " + std::to_string(result.output.exitStatus));
        return result;
    }
    bool Has(std::string_view program) override {
        if (program.find('/') != std::string_view::npos)
            return access(std::string(program).c_str(), X_OK) == 0;
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        while (!dirs.empty()) {
            auto colon = dirs.find(':');
            std::string_view dir = dirs.substr(0, colon);
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
            if (dir.empty()) continue;
            std::string full = std::string(dir) + "/" + std::string(program);
            if (access(full.c_str(), X_OK) == 0) return true;
        }
        return false;
    }
};

}  // namespace

Interrupt::Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Interrupt::Raise() {
    raised_.store(true);
    if (!fd_) return;
    // The counter is never read: the descriptor stays readable for every later poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

CommandResult Runner::RunInterruptible(const std::vector<std::string>& argv, std::string_view input,
                                       const Interrupt& interrupt) {
    if (interrupt.Raised()) return interrupted();
    return Run(argv, input);
}

Runner& SystemRunner() {
    static System runner;
    return runner;
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

}  // namespace netconf
