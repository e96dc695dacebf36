// Host networking of an SSL-VPN or DTLS tunnel: the TUN interface "vltr_ssltunnel" with its addresses,
// MTU and routes, the tunnel-all route copy or the split-tunnel firewall, and the DNS configuration.
//
// Every change is undone by the object that made it: disconnectTunIf() (also run by the destructor)
// restores DNS, removes the firewall chain and closes the device; the kernel drops the device's
// addresses and routes with it. A second disconnectTunIf() changes nothing and closes nothing. A
// set-up that fails after the device was made runs the same teardown before it returns, so a failure
// never leaves a live interface behind.
//
// Each list of routes goes to the kernel through one "ip -batch -" run (the commands are those a
// single "ip" would be given, one per line), the firewall's ACCEPT rules through one
// "iptables-restore" run per family, so a set-up with thousands of routes runs a handful of programs.
// Cancel() (a stop, from another thread) ends a running set-up at its next step, killing the program
// it runs; the set-up then takes back what it made like a failed one.
//
// Typical use by a transport:
//     netconf::TunnelNetwork net;                       // one per session
//     auto r = net.connectTunIf(params);                // every step up to the DNS configuration
//     if (r.outcome != netconf::SetupOutcome::Complete) { end the session (logout, host route); }
//     else { pppState = 3; updateState(CONNECTED); ... }
//     device = net.Device();                            // reader/writer threads share it
//     ...
//     net.disconnectTunIf();                            // wakes a waiting Read, then closes
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/kv/error.h"
#include "service/pkg/netconf/apphost_route.h"
#include "service/pkg/netconf/dns.h"
#include "service/pkg/netconf/firewall.h"
#include "service/pkg/netconf/routes.h"
#include "service/pkg/netconf/runner.h"
#include "service/pkg/netconf/tun.h"
#include "service/pkg/netconf/watcher.h"

namespace netconf {

// What connectTunIf needs from the session (lists as stored by the session: an empty entry ends a
// route or name-server list).
struct TunnelParams {
    std::string ipv4;  // client addresses; empty means none
    std::string ipv6;
    // "10.0.0.0/8", or "0.0.0.0/1","128.0.0.0/1" in tunnel-all mode; a "0.0.0.0/0" or "::/0" goes in
    // as those halves (TunnelDestinations), the firewall keeps it whole.
    std::vector<std::string> routesV4;
    std::vector<std::string> routesV6;
    std::vector<std::string> dnsServers;
    std::vector<std::string> suffixes;
    // The appliance's address and its proxy's (OutsideTunnel::ends): no name server is one of them.
    std::vector<std::string> outside;
    bool tunnelAll = false;       // "krTunnelAll" is 1
    bool routeAllTraffic = true;  // "krRouteAllTrafficInTunnel" is 1 (or absent)
    // The settings' mtu as setting::GetConfig() gave it on this call: a value, none, or the error.
    kv::Result<std::optional<std::uint64_t>> mtu = std::optional<std::uint64_t>();
};

enum class SetupOutcome {
    DeviceFailed,  // no device made; Device() is null
    Incomplete,    // addresses or link failed (or no address); the device is closed again
    RouteFailed,   // an IPv4/IPv6 route failed; the device is closed again; no DNS, no firewall
    DnsFailed,     // the DNS configuration could not be installed: names would go to the host's own
                   // resolver; the firewall is removed and the device closed again
    Cancelled,     // Cancel() ended the set-up; what it made is taken back (Device() may be null)
    Complete,      // every step ran, DNS included: the caller opens PPP and enters CONNECTED
};

struct SetupResult {
    SetupOutcome outcome = SetupOutcome::DeviceFailed;
    // The call's error: for Complete, the last failed DNS host route (tunnel-all) or the firewall's
    // creation error (split tunnel); otherwise the failure itself.
    kv::Result<void> error;
};

struct TunnelOptions {
    std::string name = kTunName;
    std::string tunDevicePath = kTunDevicePath;
    // Makes the device; TunInterface::Open(name, tunDevicePath, offload) when empty.
    std::function<kv::Result<std::shared_ptr<TunInterface>>(const std::string& name)> openDevice;
    // TCP offloads on the device (its reader and writer handle the virtio_net_hdr; see tun.h).
    bool offload = true;
    std::string ipForCopiedV6 = "/sbin/ip";  // the IPv6 tunnel-all copy runs ip by its full path
};

// The outcome of one "ip -batch -" run: for each line whether it failed, and why; the program's
// outputs for the logs.
struct IpBatchResult {
    std::vector<kv::Result<void>> lines;  // lines that did not run (after a stop at a failure) are ok
    std::optional<std::size_t> firstFailed;
    std::string out, err;
};
// Runs `lines`, each a command a single `ip` would be given, through one `ip ... -batch -` (argv `ip`:
// the program and its options): the route lists of every transport go to the kernel this way. Without
// keepGoing the batch ends at its first failure, with it ("-force") every line runs. A raised
// `interrupt` ends the program; the lines it did not account for then fail with kInterrupted.
IpBatchResult RunIpBatch(Runner& runner, std::vector<std::string> ip, const std::vector<std::string>& lines,
                         bool keepGoing, const Interrupt& interrupt);

class TunnelNetwork {
  public:
    using Options = TunnelOptions;
    TunnelNetwork();
    TunnelNetwork(Runner& runner, DnsConfigurer& dns, Options options);
    ~TunnelNetwork();
    TunnelNetwork(const TunnelNetwork&) = delete;
    TunnelNetwork& operator=(const TunnelNetwork&) = delete;

    // Creates the device and configures the host; see SetupOutcome. Anything short of Complete has
    // been undone when it returns. Calling it again first undoes the earlier call.
    SetupResult connectTunIf(const TunnelParams& params);
    // Undoes DNS, firewall (split tunnel only) and closes the device. Nothing to do: no error.
    kv::Result<void> disconnectTunIf();
    // From any thread: a set-up that runs ends at once (the program it runs is killed) with
    // SetupOutcome::Cancelled, and so does every later one on this object. The teardown is not affected.
    void Cancel();

    // tunDevice: the device of the last connectTunIf (null when none could be made); stays set, closed,
    // after disconnectTunIf.
    std::shared_ptr<TunInterface> Device() const;
    // tunFirewall: the firewall of the last split-tunnel set-up, if one could be made.
    const std::optional<Firewall>& TunFirewall() const { return firewall_; }

  private:
    using BatchResult = IpBatchResult;

    // What the steps of one set-up share. A step that answers false has ended the set-up: its
    // outcome and error are in `result`.
    struct SetupState {
        const TunnelParams& p;
        std::string iface{};    // the device's name, once it is made
        std::string ipv4{};     // the client's IPv4 address (without a prefix), as the route lines name it
        bool v6Allowed = true;  // the MTU leaves room for IPv6
        RouteSet routed{};      // every destination routed into the tunnel so far, whichever list gave it
        kv::Result<void> lastDnsRoute{};  // the last DNS host route's outcome (tunnel-all: the call's error)
        std::vector<std::string> leftServers{};  // the name servers left out, for their one log line
        SetupResult result{};
    };

    SetupResult setUp(const TunnelParams& p);
    // A stop ends the set-up at its next step: true, with the outcome Cancelled, once Cancel() ran.
    bool stopped(SetupResult& result);
    // The set-up's steps, in their order (addressing.cpp holds those that run ip).
    bool makeDevice(SetupState& st);
    bool addAddresses(SetupState& st);
    bool bringUpLink(SetupState& st);
    bool addRoutes(SetupState& st, const std::vector<std::string>& routes, int family);
    bool addDnsRoutes(SetupState& st);
    void copySystemRoutes(const TunnelParams& p, const std::string& iface, bool v6Allowed);
    void splitTunnelFirewall(const TunnelParams& p, const std::string& iface, SetupResult& result);
    bool configureDns(SetupState& st);
    CommandResult run(const std::vector<std::string>& argv);
    // RunIpBatch on this object's runner and interrupt, its outputs kept for the logs.
    BatchResult runBatch(std::vector<std::string> ip, const std::vector<std::string>& lines, bool keepGoing);

    Runner* runner_;
    DnsConfigurer* dns_;
    Options options_;
    mutable std::mutex mu_;  // guards device_ (read by the reader/writer threads through Device())
    std::shared_ptr<TunInterface> device_;
    std::optional<Firewall> firewall_;
    bool firewallActive_ = false;  // Setup ran and Cleanup has not
    bool dnsActive_ = false;       // a DNS clean is due
    DNSSetting dnsSetting_;
    std::string outBuf_, errBuf_;  // the route commands' outputs of one call, for the logs
    Interrupt interrupt_;          // raised by Cancel
};

}  // namespace netconf
