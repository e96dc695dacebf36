// How this component runs outside programs (ip, iptables, ip6tables, resolvconf, mount, umount):
// always with an argument vector, never through a shell. Tests swap in a RecordingRunner.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"
#include "common/kv/process.h"
#include "common/kv/unique_fd.h"

namespace netconf {

// Another thread's request to end what runs now (a stop during a set-up). Once raised it stays
// raised; Raise() may be called from any thread, any number of times.
class Interrupt {
  public:
    Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    void Raise();
    bool Raised() const { return raised_.load(); }
    // An eventfd that polls readable once raised (-1 when none could be made: then only Raised() tells).
    int Fd() const { return fd_.Get(); }

  private:
    kv::UniqueFd fd_;
    std::atomic<bool> raised_{false};
};

// A loop over the entries of a list (routes, rules) looks at its Interrupt once in so many entries, so
// that a stop ends it whatever the list's length.
inline constexpr std::size_t kStopCheckEvery = 4096;

// The error of a command that an Interrupt ended, or did not start.
inline constexpr const char* kInterrupted = "interrupted";

struct CommandResult {
    kv::ProcessOutput output;  // exitStatus, out, err
    // Failure to start, or "exit status N" for a non-zero exit.
    kv::Result<void> status;
    bool ok() const { return status.has_value(); }
};

class Runner {
  public:
    virtual ~Runner() = default;
    // Runs argv[0] (looked up on PATH unless it holds a "/") with `input` on its standard input.
    virtual CommandResult Run(const std::vector<std::string>& argv, std::string_view input = {}) = 0;
    // Run, ended as soon as `interrupt` is raised, and not started when it is raised already; such a
    // result fails with kInterrupted. The program runs in a process group of its own, which the
    // interrupt ends whole (SIGTERM, SIGKILL a second later): nothing it started is left running when
    // the call returns. This default only looks before the start.
    virtual CommandResult RunInterruptible(const std::vector<std::string>& argv, std::string_view input,
                                           const Interrupt& interrupt);
    // Whether the program can be found on PATH.
    virtual bool Has(std::string_view program) = 0;
};

// The runner of the real host (kv::Run).
Runner& SystemRunner();

// The arguments joined by blanks, for log lines.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace netconf
