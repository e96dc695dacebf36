// The WireGuard transport. The service does not speak WireGuard itself: `Start` checks the VPN
// parameters, writes the configuration file for wg-quick and starts the bring-up task, which takes a
// leftover interface of the same name down, runs `wg-quick up` (which adds no routes), adds the routes
// of AllowedIps itself (SetUpPeerRoutes), then the tunnel-all route copy or the split-tunnel firewall,
// and enters CONNECTED. While connected, the monitor checks every period that
// the peer's handshake advances and stops the tunnel when it stalls (no reconnect). `Stop` takes the
// interface down with `wg-quick down` (retried for a bounded time), removes the file, the firewall and
// the resolver entry (also when the interface had already gone, so wg-quick could not) and joins the
// tasks. Statistics come from the WireGuard control client (service/pkg/wgctrl).
//
// Every outside program runs with an argument vector and a time limit. The configuration file holds
// the private key: it is written whole (temporary file, 0600, renamed) and the key reaches no log.
//
// Locks: the transport's own lock is a leaf (short stores and reads); the monitor's lock only guards
// its stop flag. Neither is held while a program runs or the session link is called.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/app/setting/config.h"
#include "service/app/tunnel/tunnel.h"
#include "service/app/wireguard/config.h"
#include "service/pkg/netconf/dns.h"
#include "service/pkg/netconf/runner.h"
#include "service/pkg/wgctrl/wgctrl.h"

namespace request {
class Client;
}  // namespace request

namespace wireguard {

// Paths and timings, with the service's values as defaults.
struct Options {
    std::string configDir = kConfigDir;
    std::string configFile = kConfigFile;
    std::string wgTool = kWgTool;
    std::string wgQuickTool = kWgQuickTool;
    std::string ipTool = "ip";
    std::string ipForCopiedV6 = "/sbin/ip";
    std::string socketDir = wgctrl::kSocketDir;
    // wg-quick hands the interface's DNS to resolvconf, under the interface's name; what removes that
    // record when wg-quick cannot (the interface is gone) asks this configurator how the host keeps
    // its resolver. Null: the process's netconf::Resolver().
    netconf::DnsConfigurer* dns = nullptr;
    std::string resolvConf = netconf::kSystemResolvConf;
    std::chrono::seconds commandLimit{30};  // each run of wg, wg-quick and ip
    std::chrono::seconds stopBound{16};
    std::chrono::milliseconds stopRetry{250};
    std::chrono::milliseconds stopSettle{2000};
    // How often the monitor checks that the peer's handshake advances.
    std::chrono::milliseconds monitorPeriod{std::chrono::seconds(180)};
    // The session-status query of the monitor: the HTTPS client of the login and its dialect.
    request::Client* client = nullptr;
    std::function<int()> loginMode;
};

// The factory registered for "wireguard".
tunnel::TransportFactory Factory(Options options = {});

// The result of one outside program: its outputs and whether it ran and exited with 0.
struct CommandOutput {
    int exitStatus = -1;
    std::string out, err;
    kv::Result<void> status;
    bool ok() const { return status.has_value(); }
};
// Runs argv with a time limit (through timeout(1): the program is ended when the limit passes).
CommandOutput RunLimited(const std::vector<std::string>& argv, std::chrono::seconds limit,
                         std::string_view input = {});

// After `wg-quick up`, which adds no routes (the file's "Table = off"): gives the device the peer's
// allowed IPs when the file leaves them out (`wg addconf vltr_wgtunnel /dev/stdin` with
// PeerAllowedIps), then a route onto the interface for every AllowedIps destination, one `ip -batch -`
// per family that ends at its first failure, as the SSL-VPN set-up adds its routes. The kernel removes
// them with the interface, which `wg-quick down` deletes. Fails with the first failure, logged with
// what failed; a raised `interrupt` ends the program that runs.
kv::Result<void> SetUpPeerRoutes(netconf::Runner& runner, const Wireguard& w, const Options& options,
                                 const netconf::Interrupt& interrupt);

// At start-up, what a killed run left: the interface "vltr_wgtunnel" is taken down with `wg-quick
// down` while its configuration file is there (which also undoes what wg-quick set up beside it),
// else, or when that fails, deleted; the file, which holds the private key, is removed; and the
// interface's resolver entry goes whether or not the interface was still there.
void RemoveLeftovers(netconf::Runner& runner, const Options& options);
// On the real host: the programs under the command limit, the fixed paths.
void RemoveLeftovers();

class Tunnel final : public tunnel::Transport {
  public:
    explicit Tunnel(Options options);
    ~Tunnel() override;

    tunnel::TunStatistics Statistics() override;
    kv::Result<void> Start(const tunnel::VpnParams& params, tunnel::SessionLink link) override;
    kv::Result<void> Stop() override;
    // The monitor's period (Options::monitorPeriod) for the next Start; called before it.
    void SetMonitorPeriod(std::chrono::milliseconds period);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wireguard
