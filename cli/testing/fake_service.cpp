/*
 * Provides the two ends a client test needs: a scripted service on a loopback port and a pseudo
 * terminal that runs the client in a child process. FakeService accepts connections on one thread
 * and serves each on its own; they share the script position, the received requests and the
 * mismatch text under one mutex. Terminal collects the child's output in a growing buffer, which
 * Expect searches onward from the last match, and Wait gathers the exit code.
 */
#include "cli/testing/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/tlv/tlv.h"

namespace clitest {

namespace {
// Answered even when the script does not expect it next, without moving the script on; a matching
// script entry takes precedence.
constexpr int kAboutRequest = 50;
constexpr const char* kAboutReply =
    R"j({"status":0,"content":{"info":{"copyright":"© 2026 Veltrane Inc.","version":"1.2.3(45)","string":"release","buildDate":"2026-01-02"}}})j";
}  // namespace

std::string Reply(std::uint64_t state, const std::string& content, std::uint64_t status) {
    std::string out = fmt::format(R"({{"status":{},"state":{})", status, state);
    if (!content.empty()) out += ",\"content\":" + content;
    return out + "}";
}

FakeService::FakeService(std::vector<Exchange> script) : script_(std::move(script)) {
    listenFd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_.Get(), 4);
    // Port 0 let the kernel choose a free one, so the real number is read back here. The socket
    // already listens, so a client connecting before Start waits in the queue.
    socklen_t len = sizeof a;
    ::getsockname(listenFd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

FakeService::~FakeService() {
    Stop();
}

void FakeService::Start() {
    thread_ = std::jthread([this](std::stop_token st) { accept(st); });
}

void FakeService::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    // The accept task has ended: nothing adds a connection task any more.
    for (auto& t : connections_) t.request_stop();
    // Clearing joins the connection threads. The mutex must not be held here, as serve may need it
    // to finish. All were asked to stop first, so they wind down together.
    connections_.clear();
}

std::vector<Received> FakeService::Requests() {
    std::lock_guard lock(mu_);
    return received_;
}

std::string FakeService::Mismatch() {
    std::lock_guard lock(mu_);
    return mismatch_;
}

bool FakeService::Done() {
    std::lock_guard lock(mu_);
    return next_ == script_.size();
}

namespace {

// Waits until `fd` is readable; false once `st` asks to stop.
bool waitReadable(std::stop_token st, int fd) {
    while (!st.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit bounds how long a stop request goes unnoticed.
        if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
}

}  // namespace

void FakeService::accept(std::stop_token st) {
    while (waitReadable(st, listenFd_.Get())) {
        kv::UniqueFd conn(::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        std::lock_guard lock(mu_);
        connections_.emplace_back(
            [this, c = std::move(conn)](std::stop_token cst) mutable { serve(cst, std::move(c)); });
    }
}

void FakeService::serve(std::stop_token st, kv::UniqueFd conn) {
    const int fd = conn.Get();
    for (;;) {
        if (!waitReadable(st, fd)) break;
        auto frame = tlv::ReadTlvData(fd);
        if (!frame) break;
        auto d = tlv::Decode(*frame);
        std::string text = d.text.value_or("<bad frame>");
        std::string reply;
        {
            std::lock_guard lock(mu_);
            received_.push_back({d.code, text});
            if (next_ < script_.size() && script_[next_].code == d.code) {
                reply = script_[next_++].reply;
            } else if (d.code == kAboutRequest) {
                reply = kAboutReply;
            } else {
                // A request out of order is noted and ends the connection without a reply; the
                // script stays where it was.
                mismatch_ += fmt::format("unexpected request {} {} (expected {})\n", d.code, text,
                                         next_ < script_.size() ? script_[next_].code : -1);
                break;
            }
        }
        // Keeps the connection open and silent until Stop, so the client sees a service that does
        // not answer rather than a closed socket.
        if (reply == kNoReply) {
            while (!st.stop_requested()) ::poll(nullptr, 0, 50);
            break;
        }
        // A reply carries the request's code plus one: request 50 is answered with 51.
        auto out = tlv::Encode(static_cast<std::uint8_t>(d.code + 1), reply);
        if (!out) break;
        if (::send(fd, out->data(), out->size(), MSG_NOSIGNAL) < 0) break;
    }
}

Terminal::Terminal(const std::function<int()>& child) {
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 200;
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid_ == 0) {
        int rc = child();
        // _exit skips the flushing of stdio buffers, so output still held in stdout would be lost
        // without this.
        std::fflush(stdout);
        ::_exit(rc);
    }
    master_.Reset(master);
    ::fcntl(master_.Get(), F_SETFD, FD_CLOEXEC);
}

Terminal::~Terminal() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Terminal::readSome(std::chrono::milliseconds timeout) {
    if (eof_) return false;
    pollfd p{master_.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_.Get(), buf, sizeof buf);
    // On Linux, reading the master fails once the child's side is closed, so an error counts as
    // the end of output just like zero bytes.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool Terminal::Expect(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto at = screen_.find(text, pos_);
        if (at != std::string::npos) {
            // The next search starts behind this match, so expecting the same prompt twice needs
            // it printed twice.
            pos_ = at + text.size();
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Tested after the search, so text already received is found even with a timeout of zero
        // or after the end of output.
        if (left.count() <= 0 || eof_) return false;
        readSome(std::min(left, std::chrono::milliseconds(100)));
    }
}

void Terminal::Send(const std::string& keys) {
    // Give the client a moment to switch the terminal (echo off) after it printed its prompt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::write(master_.Get(), keys.data(), keys.size());
}

// Reads the output to its end before collecting the child, which could otherwise block on a full
// terminal buffer and not exit. Returns -1 on timeout or when a signal ended the child.
int Terminal::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) readSome(std::chrono::milliseconds(100));
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Tells the destructor that the child is already collected, so it neither waits for nor kills
    // that process number again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Terminal::EchoOn() const {
    termios t{};
    ::tcgetattr(master_.Get(), &t);
    // Both ends share the terminal settings, so the master shows whether the child has switched
    // echo off.
    return (t.c_lflag & ECHO) != 0;
}

}  // namespace clitest
