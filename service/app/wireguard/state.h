// What the transport's own files share, not for other components: the state of one Tunnel (its
// Impl), the runner that puts the host's networking programs under the command limit, and the small
// readers of wg's listings and of command lines for the logs. wireguard.cpp holds the tunnel's life
// (start, statistics, monitor, stop, what an earlier run left); bringup.cpp the bring-up task with
// what it sets up beside the interface (the tunnel-all route copy, the split-tunnel firewall).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/app/tunnel/tunnel.h"
#include "service/app/wireguard/config.h"
#include "service/app/wireguard/wireguard.h"
#include "service/pkg/netconf/firewall.h"
#include "service/pkg/netconf/runner.h"
#include "service/pkg/wgctrl/wgctrl.h"

namespace wireguard {

inline std::string chomp(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

inline std::string commandLine(const std::vector<std::string>& argv) {
    return fmt::format("{}", fmt::join(argv, " "));
}

// Whether the blank-separated list of `wg show interfaces` holds our interface.
inline bool listsOurs(std::string_view list) {
    while (!list.empty()) {
        auto end = list.find_first_of(" \t\n");
        if (list.substr(0, end) == kIfaceName) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

// The host networking's programs (ip route listings, iptables) under the same time limit.
class LimitedRunner final : public netconf::Runner {
  public:
    explicit LimitedRunner(std::chrono::seconds limit) : limit_(limit) {}
    netconf::CommandResult Run(const std::vector<std::string>& argv, std::string_view input) override;
    // Run, ended as netconf's runner ends a program when `interrupt` is raised (SIGTERM to timeout(1),
    // which hands it on).
    netconf::CommandResult RunInterruptible(const std::vector<std::string>& argv, std::string_view input,
                                            const netconf::Interrupt& interrupt) override;
    bool Has(std::string_view program) override;

  private:
    std::chrono::seconds limit_;
};

struct Tunnel::Impl {
    using Clock = std::chrono::steady_clock;

    explicit Impl(Options o) : options(std::move(o)), runner(options.commandLimit) {}

    Options options;
    LimitedRunner runner;  // outlives the firewall, which keeps a reference
    std::optional<tunnel::SessionLink> link;
    bool started = false;
    std::atomic<bool> stopping{false};

    // The transport's lock, a leaf: the current settings and the figures of the statistics.
    std::mutex mu;
    std::optional<Wireguard> current;
    std::optional<Clock::time_point> connectTime;
    tunnel::ThroughputMeter meter;
    std::string realIface;  // learned on first use, cleared by Stop

    // Set up by the bring-up task (split tunnel), removed by Stop after the task was joined.
    std::optional<netconf::Firewall> firewall;
    bool firewallActive = false;

    std::jthread bringUp;
    // Raised by Stop: ends what the bring-up task runs. Made by Start, before the task.
    std::unique_ptr<netconf::Interrupt> interrupt;

    // The monitor and its stop flag (guarded by monMu, a leaf).
    std::mutex monMu;
    std::condition_variable monCv;
    bool monStop = false;
    std::jthread monitor;

    CommandOutput run(const std::vector<std::string>& argv) { return RunLimited(argv, options.commandLimit); }
    // run, ended by Stop (interrupt).
    CommandOutput runStoppable(const std::vector<std::string>& argv) {
        auto r = runner.RunInterruptible(argv, {}, *interrupt);
        return {r.output.exitStatus, std::move(r.output.out), std::move(r.output.err), std::move(r.status)};
    }

    // wireguard.cpp
    kv::Result<std::string> getRealIface();
    kv::Result<std::string> reportedName();
    kv::Result<std::vector<wgctrl::Peer>> getDevicePeers(const std::string& name);
    std::pair<std::uint64_t, std::uint64_t> getRxTxBytes();
    kv::Result<void> RemoveWireGuard(bool remove);
    void wgMonitor(std::chrono::milliseconds period);
    kv::Result<std::string> sessionStatusWord();

    // bringup.cpp
    void applyWGQuickConf();
    void copySystemRoutes(const Wireguard& w, const std::string& iface);
    void splitTunnelFirewall(const Wireguard& w);
    void cleanupFirewall();
};

}  // namespace wireguard
