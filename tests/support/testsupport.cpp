/*
 * Each helper gets its result straight from the kernel or the file system and keeps no state
 * between calls, apart from the random generator behind the port choice. A ChildProcess is the
 * exception in having a life cycle: its constructor spawns, and Running and Wait are the two
 * places that reap, recording the exit in reaped_ and status_. Terminate and Kill go through those
 * two, so a signal is sent just after a check that the child is still unreaped.
 */
#include "tests/support/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/kv/unique_fd.h"

extern char** environ;

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable string,
    // and it holds the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) return;
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened for appending, so stdout and stderr may name the same file without overwriting each
    // other.
    if (!options.stdoutFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!options.stderrFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    // posix_spawn returns its error instead of setting errno, and pid_ is unspecified after a
    // failure; -1 makes Started false and turns the other methods into no-ops.
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    Terminate();
}

bool ChildProcess::Running() {
    // After reaping, the kernel may give the number to another process, so it must not be waited
    // for or signalled again. The test for 1 and below also keeps kill away from -1, which
    // addresses every process.
    if (pid_ <= 1 || reaped_) return false;
    int status = 0;
    // WNOHANG returns 0 while the child lives. When it has exited, this call consumes its status,
    // which is kept for a later Wait.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = status;
        return false;
    }
    return true;
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
    if (!Running()) return;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
        if (!Running()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
}

void ChildProcess::Kill() {
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait without a limit ends.
    Wait();
}

int ChildProcess::Wait() {
    if (pid_ <= 1) return -1;
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = status;
    }
    return status_;
}

std::size_t PeakRssBytes() {
    std::ifstream in("/proc/self/status");
    // The kernel gives the figure in kB: "VmHWM:  2048 kB" parses as 2048 and returns 2097152.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

int FreePort() {
    // A random port below the kernel's ephemeral range: a port that bind(0) has just handed out and
    // its test let go is soon handed to the next test that asks the kernel, which could then reach the
    // first test's server (a readiness poll, an unreachable-server case). Tests run side by side.
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> port(20000, 32767);
    for (int tries = 0; tries < 1000; ++tries) {
        // Closed at the end of each try, so the port is free again when the caller gets it;
        // another process may still take it first.
        kv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port(pick)));
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return ntohs(addr.sin_port);
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        kv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool RunWithReadOnlyFolder(const std::string& dir, const std::function<void()>& body, std::string& why) {
    bool ran = false;
    std::thread([&] {
        // The namespace is this thread's alone (unshare gives it its own file-system context too).
        auto fail = [&](const char* what) { why = std::string(what) + ": " + std::strerror(errno); };
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
        // Where / is a shared mount, the mounts below would otherwise spread to the rest of the
        // system.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
        // Binding the folder onto itself makes it a mount of its own, so the read-only remount
        // touches nothing outside it.
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("bind");
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return fail("remount read-only");
        ran = true;
        body();
    }).join();
    return ran;
}

}  // namespace testsupport
