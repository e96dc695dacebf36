// A transport without a network, for tests and sandbox runs of the control plane: per protocol it
// connects at once, connects after a delay from a task of its own, stays negotiating until stopped,
// refuses to start, or holds its start until the session is stopped and then fails (a handshake
// that a stop cuts short).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/app/tunnel/tunnel.h"

namespace tunnel {

enum class TestBehaviour { ConnectNow, ConnectLater, Pending, Fail, FailWhenStopped };

struct TestTransportPlan {
    std::mutex mu;
    std::map<std::string, TestBehaviour> byProtocol;  // lower-case protocol; missing: ConnectLater
    std::chrono::milliseconds delay{20};
    std::vector<std::string> started;  // protocols whose start was called, in order
    std::vector<std::string> params;   // the parameters each start got, in their JSON form
    std::vector<SessionLink> links;    // the link each start got (a test may break the connection)
    std::atomic<int> stops{0};
    // How long a stop takes (the host taken back), and the stops that have ended.
    std::chrono::milliseconds stopTime{0};
    std::atomic<int> stopsDone{0};
};

inline constexpr const char* kTestTransportRefusal = "test transport refused to start";

// Factories for "sslvpn", "dtlsvpn" and "wireguard" that follow `plan`.
std::map<std::string, TransportFactory> TestTransports(std::shared_ptr<TestTransportPlan> plan);

}  // namespace tunnel
