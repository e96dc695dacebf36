// Test doubles of kvcli's surroundings: a service on a loopback port that answers scripted
// signed frames, and a pseudo-terminal that runs the client's whole process in a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kv/unique_fd.h"

namespace clitest {

// A reply that is never sent: the service reads the request and then answers nothing more, as a
// service that has been stopped (SIGSTOP) does, until the test stops it.
inline constexpr const char* kNoReply = "<no reply>";

struct Exchange {
    int code;           // the request expected
    std::string reply;  // the JSON answered, or kNoReply
};

struct Received {
    int code;
    std::string json;
};

// Serves the client's connections, each in a task of its own, from one script: the requests of
// all of them take its exchanges in the order in which they come. The about request is answered by
// itself unless the script asks for it first; a request that the script does not expect is
// recorded and its connection closed.
class FakeService {
  public:
    explicit FakeService(std::vector<Exchange> script);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t Port() const { return port_; }
    // Starts serving (call after fork, in the parent).
    void Start();
    void Stop();
    std::vector<Received> Requests();
    // Text describing requests that did not follow the script, empty when all did.
    std::string Mismatch();
    // True when every scripted exchange has taken place.
    bool Done();

  private:
    void accept(std::stop_token st);
    void serve(std::stop_token st, kv::UniqueFd conn);
    kv::UniqueFd listenFd_;
    std::uint16_t port_ = 0;
    std::vector<Exchange> script_;
    std::size_t next_ = 0;
    std::mutex mu_;
    std::vector<Received> received_;
    std::string mismatch_;
    std::vector<std::jthread> connections_;  // guarded by mu_ until the accept task has ended
    std::jthread thread_;
};

// The client's process in a child on a pseudo-terminal.
class Terminal {
  public:
    // `child` runs in the child with standard input, output and error on the terminal; its result
    // is the exit status.
    explicit Terminal(const std::function<int()>& child);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Waits until `text` appears after the previous match; false after the timeout.
    bool Expect(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Send(const std::string& keys);
    // Reads to the end and gives the exit status (-1 when killed by a signal or stuck).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The screen so far.
    const std::string& Screen() const { return screen_; }
    // Whether the terminal echoes input right now.
    bool EchoOn() const;
    pid_t Pid() const { return pid_; }

  private:
    bool readSome(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    kv::UniqueFd master_;
    std::string screen_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

// A JSON object reply {"status", "state", "content"}; content is JSON text (empty leaves it out).
std::string Reply(std::uint64_t state, const std::string& content = "", std::uint64_t status = 0);

}  // namespace clitest
