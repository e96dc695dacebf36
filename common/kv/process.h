// Starts outside programs with an argument vector (never through a shell): detached or waited for,
// with their output collected, discarded or captured in an anonymous file.
//
// Every child starts with an empty signal mask and every signal at its default disposition. The
// service and kvcli block signals in their threads and ignore SIGPIPE; a child inherits both, and
// everything it started would then ignore Ctrl-C and SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"

namespace kv {

struct ProcessOutput {
    int exitStatus = -1;  // the exit code, or 128 + signal number
    std::string out;      // standard output
    std::string err;      // standard error
};

// Starts argv[0] (looked up on PATH when it has no "/"), feeds `input` on its standard input,
// reads its outputs to the end and waits for it. Fails only when it cannot be started.
// The outputs are pipes read to their end: only for programs that leave nothing running behind.
Result<ProcessOutput> Run(const std::vector<std::string>& argv, std::string_view input = {});

// A child's standard stream: this process's own, the null device, or a descriptor of the caller's
// (put in place in the child; the caller keeps and closes its own).
inline constexpr int kInheritStream = -1;
inline constexpr int kNullStream = -2;
struct ChildStreams {
    int in = kInheritStream;
    int out = kInheritStream;
    int err = kInheritStream;
};

// The process group a child starts in: this process's own, or a new one that the child leads (its
// process id is the group's id), so that EndChild ends it together with everything it starts there.
// A program on this process's terminal stays in its group (a background group cannot read it).
enum class ChildGroup { Inherit, Own };

// Starts argv[0] (looked up on PATH when it has no "/") and returns its process id without waiting.
// The caller reaps it: WaitExit, EndChild, a ChildReaper, or its event loop.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const ChildStreams& streams = {},
                    ChildGroup group = ChildGroup::Inherit);

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    int code = 0;
    int signal = 0;
    // The exit code, or 128 + the signal (as a shell gives it).
    int Status() const { return signal != 0 ? 128 + signal : code; }
    bool Success() const { return signal == 0 && code == 0; }
};

// Waits for a started child itself (not for its outputs, which a background job of its own may keep
// open). With a limit, a child still running then is killed with the process group it leads, if it
// leads one, and reaped, and the result is an error with the code ETIMEDOUT.
Result<ExitStatus> WaitExit(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Ends a started child that nobody has reaped, and everything in the process group it leads (a
// child of ChildGroup::Own, or one that made a group of its own): SIGTERM to the group; once the child
// has ended, or at the latest when `grace` has passed, SIGKILL to the group, so that what the child
// left running goes too; then, once no member runs any more (at most kGroupEndWait later), the child
// is reaped. Until then the child's id, which is the group's, is nobody else's. A child that leads no
// group gets the two signals alone. Returns how the child ended.
inline constexpr std::chrono::milliseconds kGroupEndWait{500};
ExitStatus EndChild(pid_t pid, std::chrono::milliseconds grace);

// An anonymous file in memory for a child's output: nobody waits for its end, so a grandchild
// that keeps it open holds nobody up. Text() reads what was written so far.
class CaptureFile {
  public:
    static Result<CaptureFile> Make();
    int Fd() const { return fd_.Get(); }
    // At most `limit` bytes from the start of the file.
    std::string Text(std::size_t limit = 1 << 20) const;

  private:
    explicit CaptureFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Reaps detached children as soon as they end, so that none stays a zombie: one thread, started on
// the first Adopt and ended when no adopted child is left, waits on their process descriptors. The
// destructor ends the thread; a child still running then is left to the process's end.
class ChildReaper {
  public:
    ChildReaper();
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Takes over `pid`, a child of this process that nothing else waits for.
    void Adopt(pid_t pid);
    // Adopted children not reaped yet.
    std::size_t Pending() const;

  private:
    struct Child {
        pid_t pid;
        UniqueFd pidfd;  // none where the kernel has no process descriptors: polled every second
    };
    void run(std::stop_token stop);
    // Reaps the children that have ended; with the lock held.
    void reapLocked();

    mutable std::mutex mu_;  // leaf: guards children_ and running_
    std::vector<Child> children_;
    bool running_ = false;
    UniqueFd wake_;  // eventfd: a new child or the end
    std::jthread thread_;
};

}  // namespace kv
