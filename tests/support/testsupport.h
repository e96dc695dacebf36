// Small helpers for tests: temporary folders, child processes, loopback ports and whole files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its content by the destructor.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "kv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const {
        return std::filesystem::path(path_) / name;
    }

  private:
    std::string path_;
};

struct ChildOptions {
    // Where the child's stdout and stderr go (appended); empty: inherited from the test.
    std::string stdoutFile{};
    std::string stderrFile{};
};

// A child process started with posix_spawn (argv[0] is the program's path, no shell). The destructor
// stops it as Terminate does and reaps it.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 1; }
    // True while the child has not exited.
    bool Running();
    // SIGTERM, then SIGKILL when the child is still there after `grace`; reaps it.
    void Terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // SIGKILL and reap.
    void Kill();
    // Waits for the exit; the wait status of waitpid, or -1 when nothing was started.
    int Wait();
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released), picked at random below
// the kernel's ephemeral range.
int FreePort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit);

// The peak resident size of this process (VmHWM), in bytes; 0 when it cannot be read.
std::size_t PeakRssBytes();

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content with `text`.
void WriteFile(const std::string& path, std::string_view text);

// Runs `body` on a thread of its own mount namespace, in which `dir` is mounted read-only, as on an
// image-based system: root ignores mode bits, so only a read-only mount refuses its writes. The rest
// of the process keeps its view. Returns false, with the reason in `why`, when that namespace cannot
// be made (not root) and `body` did not run.
bool RunWithReadOnlyFolder(const std::string& dir, const std::function<void()>& body, std::string& why);

}  // namespace testsupport
