/*
 * Starts a tunnel from checked VPN parameters, watches it, reports its figures and takes it down,
 * running the host's programs through timeout(1). Start writes the configuration file and hands
 * the rest to the bring-up thread; the monitor loop feeds handshake times to a HandshakeWatch and
 * asks the session link to stop or cancel. Stop ends the bring-up first, then removes the
 * interface with what was set up beside it, and ends the monitor last. The settings, connect time
 * and cached interface name are shared under mu, which is released before a device or program is
 * asked.
 */
#include "service/app/wireguard/wireguard.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/jsontext/members.h"
#include "common/kv/files.h"
#include "common/kv/process.h"
#include "service/app/request/request.h"
#include "service/app/tunnel/params.h"
#include "service/app/wireguard/monitor.h"
#include "service/app/wireguard/state.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/netconf/leftovers.h"

namespace wireguard {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// A handshake time as one number of nanoseconds (0: never).
std::int64_t handshakeOf(const wgctrl::Peer& p) {
    // 5 s and 20 ns give 5000000020, so two handshakes within the same second still compare as
    // different. Both parts zero give the 0 that the watch reads as never.
    return p.lastHandshakeSec * 1000000000 + p.lastHandshakeNsec;
}

// Overwrites the characters before dropping them: clear() alone only resets the length, and a
// plain memset of memory that is not read again may be optimised away.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// The resolver entry that wg-quick made for the interface, when wg-quick did not remove it.
void removeResolverEntry(netconf::Runner& runner, const Options& options, std::string_view why) {
    netconf::RemoveResolverEntry(runner, options.dns ? *options.dns : netconf::Resolver(), kIfaceName,
                                 options.resolvConf, why);
}

}  // namespace

namespace {

// argv under timeout(1): ended (SIGTERM, which timeout hands on, then SIGKILL 5 s later) once `limit`
// has passed.
std::vector<std::string> limited(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    // With a limit of 30, {"wg", "show"} becomes timeout -k 5 30 wg show. The arguments stay
    // separate items, so no shell quoting is involved.
    std::vector<std::string> full{"timeout", "-k", "5", std::to_string(limit.count())};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// The status of a limited run that exited with `exitStatus`.
kv::Result<void> limitedStatus(int exitStatus, std::chrono::seconds limit) {
    // timeout(1) exits with 124 when the limit passed and with 137 when SIGKILL was needed. A
    // program that exits with one of these by itself is reported as timed out too.
    if (exitStatus == 124 || exitStatus == 128 + 9)
        return kv::Fail(fmt::format("no result within {} seconds", limit.count()));
    if (exitStatus != 0) return kv::Fail(fmt::format("exit status {}", exitStatus));
    return {};
}

}  // namespace

// The outputs are kept even when the exit status is a failure, so that callers can log what the
// program wrote. When kv::Run itself fails, exitStatus stays -1 and status carries that error.
CommandOutput RunLimited(const std::vector<std::string>& argv, std::chrono::seconds limit,
                         std::string_view input) {
    CommandOutput o;
    auto r = kv::Run(limited(argv, limit), input);
    if (!r) {
        o.status = std::unexpected(r.error());
        return o;
    }
    o.exitStatus = r->exitStatus;
    o.out = std::move(r->out);
    o.err = std::move(r->err);
    o.status = limitedStatus(r->exitStatus, limit);
    return o;
}

netconf::CommandResult LimitedRunner::Run(const std::vector<std::string>& argv, std::string_view input) {
    auto o = RunLimited(argv, limit_, input);
    netconf::CommandResult r;
    r.output.exitStatus = o.exitStatus;
    r.output.out = std::move(o.out);
    r.output.err = std::move(o.err);
    r.status = std::move(o.status);
    return r;
}

netconf::CommandResult LimitedRunner::RunInterruptible(const std::vector<std::string>& argv,
                                                       std::string_view input,
                                                       const netconf::Interrupt& interrupt) {
    // The status is then chosen by the error's text, so the runner's wording "exit status" matters
    // here. A timeout that arrives as exit status 124 leaves as "no result within 30 seconds" when
    // the limit is 30.
    auto r = netconf::SystemRunner().RunInterruptible(limited(argv, limit_), input, interrupt);
    // A program that ran and ended gets the limit's status; one the interrupt ended, or that did not
    // start, keeps its error.
    if (r.ok() || r.status.error().message.starts_with("exit status"))
        r.status = limitedStatus(r.output.exitStatus, limit_);
    return r;
}

bool LimitedRunner::Has(std::string_view program) {
    return netconf::SystemRunner().Has(program);
}

void RemoveLeftovers(netconf::Runner& runner, const Options& options) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a dangling link also counts as a file to remove;
    // unlink below removes the link itself.
    const bool hasFile = ::lstat(options.configFile.c_str(), &st) == 0;
    if (runner.Run({options.ipTool, "link", "show", "dev", kIfaceName}).ok()) {
        logger::Infof("Removing the interface {} left by an earlier run", kIfaceName);
        bool down = false;
        // wg-quick reads the configuration to take the interface down, so it is tried only while
        // the file is there. Without the file, or when wg-quick fails, down stays false and the
        // link is deleted directly.
        if (hasFile) {
            const std::vector<std::string> argv{options.wgQuickTool, "down", options.configFile};
            auto r = runner.Run(argv);
            down = r.ok();
            if (!down)
                logger::Errorf("Failed to execute {} when shutting down the interface, the err is {} {}",
                               commandLine(argv), r.status.error(), r.output.err);
        }
        if (!down) {
            if (auto r = runner.Run({options.ipTool, "link", "del", "dev", kIfaceName}); !r.ok())
                logger::Errorf("Failed to remove the interface {}: {} {}", kIfaceName, r.status.error(),
                               r.output.err);
        }
    }
    // Comes before the return for a missing file, because a resolver entry can outlast both the
    // interface and the file.
    removeResolverEntry(runner, options, netconf::kByAnEarlierRun);
    if (!hasFile) return;
    logger::Infof("Removing the file {} left by an earlier run", options.configFile);
    // The file was there at the start but may have gone since; ENOENT is then the wanted result,
    // not an error.
    if (::unlink(options.configFile.c_str()) != 0 && errno != ENOENT)
        logger::Errorf("Failed to remove wireguard config file, the err is {}",
                       kv::FailErrno("remove " + options.configFile, errno).error());
}

void RemoveLeftovers() {
    const Options options;
    LimitedRunner runner(options.commandLimit);
    RemoveLeftovers(runner, options);
}

// A listing such as "wg0 wg1" with our name among its words yields our name. When our name is not
// listed, the whole listing, less one final newline, is returned as the name.
kv::Result<std::string> Tunnel::Impl::getRealIface() {
    const std::vector<std::string> argv{options.wgTool, "show", "interfaces"};
    auto r = run(argv);
    if (!r.ok()) {
        logger::Errorf("Failed to execute {} command, the err is {}", commandLine(argv), r.status.error());
        return std::unexpected(r.status.error());
    }
    std::string name = chomp(r.out);
    // Other WireGuard interfaces of the host are listed too: ours is the one of our name.
    if (listsOurs(name)) name = kIfaceName;
    logger::Infof("The real interface name is {}", name);
    return name;
}

// Gives the cached name, or asks wg once and caches the answer. The lock is let go while wg runs,
// so two threads may both ask; each then stores its own result. A failure or an empty name is not
// remembered, and the next call asks again.
kv::Result<std::string> Tunnel::Impl::reportedName() {
    {
        std::lock_guard lock(mu);
        if (!realIface.empty()) return realIface;
    }
    auto name = getRealIface();
    if (!name) return name;
    std::lock_guard lock(mu);
    realIface = *name;
    return realIface;
}

kv::Result<std::vector<wgctrl::Peer>> Tunnel::Impl::getDevicePeers(const std::string& name) {
    auto client = wgctrl::Client::Open({.socketDir = options.socketDir});
    if (!client) {
        logger::Errorf("Failed to start the WireGuard control client, the err is {}", client.error());
        return std::unexpected(client.error());
    }
    std::string iface = name;
    // Only our own name is looked up through wg; another name goes to the control client
    // unchanged.
    if (iface == kIfaceName) {
        auto real = reportedName();
        if (!real) {
            logger::Errorf("getDevicePeers: failed to get real interface, the err is {}", real.error());
            return std::unexpected(real.error());
        }
        iface = *real;
    }
    logger::Debugf("realIfaceName: {}", iface);
    auto d = client->GetDevice(iface);
    if (!d) {
        logger::Errorf("GetDevicePeers: failed to parse interface");
        return std::unexpected(d.error());
    }
    return std::move(d->peers);
}

// Gives received bytes first, then sent, of the first peer. Failure and a device without peers are
// logged and give {0, 0}, so the caller cannot tell them from an idle tunnel.
std::pair<std::uint64_t, std::uint64_t> Tunnel::Impl::getRxTxBytes() {
    auto peers = getDevicePeers(kIfaceName);
    // Turns an empty list into an error, which keeps front() below from being called on an empty
    // vector.
    if (peers && peers->empty()) peers = kv::Fail("the device has no peer");
    if (!peers) {
        logger::Errorf("Failed to get received bytes and transmited bytes, the err is {}", peers.error());
        return {0, 0};
    }
    return {peers->front().rxBytes, peers->front().txBytes};
}

// With remove set, a failed wg-quick is only logged and the result tells whether the file is gone.
// Without it the file stays and the result is that of wg-quick.
kv::Result<void> Tunnel::Impl::RemoveWireGuard(bool remove) {
    const std::vector<std::string> argv{options.wgQuickTool, "down", options.configFile};
    auto r = run(argv);
    // Both streams are joined, so "No response" is logged only when the program wrote to neither.
    const std::string output = r.out + r.err;
    if (!output.empty())
        logger::Infof("The output of executing wg-quick is {}", mask::ForLog(output));
    else
        logger::Errorf("No response of executing wg-quick");
    if (!r.ok())
        logger::Errorf("Failed to execute {} when shutting down the interface, the err is {}",
                       commandLine(argv), r.status.error());
    if (!remove) return r.status;
    if (::unlink(options.configFile.c_str()) != 0 && errno != ENOENT) {
        auto e = kv::FailErrno("remove " + options.configFile, errno);
        logger::Errorf("Failed to remove wireguard config file, the err is {}", e.error());
        return e;
    }
    return {};
}

// Gives an error only when no reply came; a reply without a usable status gives an empty string.
// The monitor depends on this difference: an error skips the tick, an empty word stops the tunnel.
kv::Result<std::string> Tunnel::Impl::sessionStatusWord() {
    tunnel::ApplianceEnv env;
    env.client = options.client;
    env.loginMode = options.loginMode ? options.loginMode() : 0;
    env.connected = true;
    auto ctx = link ? link->Context() : request::Context::Background();
    auto resp = tunnel::sessionStatus(env, ctx);
    // Only a request without an answer waits for the next tick. Every reply is read for "status",
    // whatever its HTTP status: an appliance that answers 401 for an ended session gives no "active"
    // or "idle", which stops the tunnel.
    if (!resp) return std::unexpected(resp.error());
    // A body that does not parse becomes a null value, fails is_object and ends as the empty
    // string.
    const Json body = jsontext::Parse(resp->Body()).value_or(Json());
    if (body.is_object() && body.contains("status") && body["status"].is_string())
        return body["status"].get<std::string>();
    return std::string();
}

// Waits a full period before each check, the first included. With a period of 180 s, a peer that
// never shook hands stops the tunnel at the second check, after about 360 s. A handshake first
// seen at check one and then stalled in an active session stops it at check four, after about 720
// s.
void Tunnel::Impl::wgMonitor(std::chrono::milliseconds period) {
    HandshakeWatch watch;  // this connection's own count
    for (;;) {
        {
            std::unique_lock lock(monMu);
            // The predicate makes a spurious wake-up go on waiting. True means Stop set the flag;
            // false means the period passed. The lock ends with this block, so Stop can set the
            // flag while the device or the appliance is being asked.
            if (monCv.wait_for(lock, period, [&] { return monStop; })) {
                logger::Debugf("Received ticker done singal in wg statitics check");
                return;
            }
        }
        auto peers = getDevicePeers(kIfaceName);
        if (peers && peers->empty()) peers = kv::Fail("the device has no peer");
        // An unreadable device or one without a peer is not counted: the first such tick ends the
        // monitor and asks for a cancel, where a stalled handshake asks for a stop.
        if (!peers) {
            logger::Errorf("Failed to get lastHanShakeTime");
            if (link) link->RequestCancel();
            return;
        }
        auto step = watch.OnTick(handshakeOf(peers->front()));
        if (step == HandshakeWatch::Step::AskStatus) {
            auto status = sessionStatusWord();
            if (!status) {
                logger::Debugf("Check session status failed, the err is  {}", status.error());
                // The watch is not told, so its count stays as it was and this period does not
                // bring the stop nearer.
                continue;
            }
            logger::Infof("Session status is {}", *status);
            // Logged before OnStatus counts this period, so the three stalled periods that lead to
            // a stop show 0, 1 and 2.
            if (*status == "active" || *status == "idle")
                logger::Infof("wgStatisticsQueryCounter = {}", watch.Counter());
            step = watch.OnStatus(*status);
            if (step == HandshakeWatch::Step::Stop && *status != "active" && *status != "idle")
                logger::Infof("Wireguard session status check: the session is not valid");
        }
        if (step == HandshakeWatch::Step::Stop) {
            // Only a request: this thread does not call Stop itself here. It returns afterwards,
            // which lets a Stop on another thread join it.
            if (link) link->RequestStop();
            return;
        }
    }
}

Tunnel::Tunnel(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// A Stop that was already completed, or a tunnel that was not started, makes this call return at
// once. A destructor has no way to hand on the result, so it is dropped.
Tunnel::~Tunnel() {
    (void)Stop();
}

void Tunnel::SetMonitorPeriod(std::chrono::milliseconds period) {
    impl_->options.monitorPeriod = period;
}

// Copies the settings and the connect time under the lock, asks the device without it, then takes
// it again for the meter. Before a first Start the result is all defaults; before the connection
// is up it has addresses and routes but no time or byte counts.
tunnel::TunStatistics Tunnel::Statistics() {
    auto& m = *impl_;
    tunnel::TunStatistics s;
    std::optional<Wireguard> w;
    std::optional<Clock::time_point> since;
    {
        std::lock_guard lock(m.mu);
        w = m.current;
        since = m.connectTime;
    }
    if (!w) return s;
    const auto now = Clock::now();
    if (since)
        s.connectedSeconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - *since).count());
    // Must run without mu: getRxTxBytes reaches reportedName, which locks the same non-recursive
    // mutex. Its order, received then sent, matches the tie.
    if (since) std::tie(s.recvBytes, s.sentBytes) = m.getRxTxBytes();
    {
        std::lock_guard lock(m.mu);
        // Seconds are cut, not rounded, so 900 ms after connecting still counts as 0 and the meter
        // gets no sample yet.
        if (s.connectedSeconds != 0) {
            m.meter.Measure(s.sentBytes, s.recvBytes, now);
            s.throughput = m.meter.Current();
        }
    }
    s.ipv4 = w->clientIpv4;
    s.ipv6 = w->clientIpv6;
    s.routesv4 = w->routev4;
    s.routesv6 = w->routev6;
    s.nameServers = w->dns;
    s.domainSuffixes = w->dnsSuffix;
    s.tunnelAll = w->tunnelAll;
    return s;
}

// Everything that can be refused, the parameters and the saving of the file, comes before the
// state is changed and the thread started. A failure on a fresh tunnel therefore leaves started
// false, and Stop has nothing to do.
kv::Result<void> Tunnel::Start(const tunnel::VpnParams& params, tunnel::SessionLink link) {
    auto& m = *impl_;
    // Server, host and settings are taken from link here because it is moved into the tunnel's
    // state further down.
    const std::string server = link.Server();
    const std::string host = link.Host();
    {
        Json options = tunnel::ToJson(params);
        // The private key must leave the JSON before it is turned into text for the log.
        options.erase("clientPrivateKey");
        std::string text;
        try {
            // Invalid UTF-8 is replaced instead of throwing. Any exception that still comes leaves
            // the text empty, so logging cannot make the start fail.
            text = options.dump(-1, ' ', false, Json::error_handler_t::replace);
        } catch (const std::exception&) {
        }
        logger::Debugf("Start wireguard tun, server is {}, options are {}",
                       mask::ForLog(server, mask::kMaxLogTextOfTwo),
                       mask::ForLog(text, mask::kMaxLogTextOfTwo));
    }

    // The MTU of the settings the login began with.
    std::optional<std::uint64_t> mtu;
    if (auto cfg = link.Settings()) {
        mtu = cfg->mtu;
    } else {
        logger::Errorf("Failed to get setting config: the settings could not be read when the login began");
    }

    auto w = NewWireguard(params, host, mtu, link.Ends());
    if (!w) {
        logger::Errorf("The VPN parameters cannot go into the WireGuard configuration, the err is {}",
                       w.error());
        return std::unexpected(w.error());
    }

    // The text is built before the key is wiped from the record; the other order would write a
    // file with an empty key.
    std::string ini = BuildIni(*w);
    wipe(w->clientPrivateKey);  // the file has it; the record kept for the statistics does not need it
    struct stat st {};
    kv::Result<void> saved;
    // The directory is created only when stat fails, so an existing one keeps its permissions.
    if (::stat(m.options.configDir.c_str(), &st) != 0) saved = kv::MakeDirs(m.options.configDir, 0755);
    if (saved) saved = kv::WriteFileAtomic(m.options.configFile, ini, 0600);
    // Wiped before the result is looked at, so that the failure path does not leave the key in
    // memory either.
    wipe(ini);
    if (!saved) {
        logger::Errorf("Failed to save wireguard config file, the err is {}", saved.error());
        return saved;
    }

    m.link = std::move(link);
    m.stopping.store(false);
    {
        // Statistics may run on another thread. The old connect time and meter are cleared
        // together with the change of settings, so figures of an earlier connection are not mixed
        // with the new ones.
        std::lock_guard lock(m.mu);
        m.current = std::move(*w);
        m.connectTime.reset();
        m.meter = tunnel::ThroughputMeter();
    }
    m.started = true;
    // A new one for each start replaces the one an earlier Stop raised. It has to exist before the
    // thread does, since runStoppable dereferences it.
    m.interrupt = std::make_unique<netconf::Interrupt>();
    // The bring-up task reports CONNECTED (or stops the session) once wg-quick has run.
    m.bringUp =
        std::jthread([&m] { logger::Guarded("the wireguard bring-up", [&m] { m.applyWGQuickConf(); }); });
    return {};
}

// The order matters: the bring-up is joined first, so it cannot set up an interface or firewall
// while these are being removed.
kv::Result<void> Tunnel::Stop() {
    auto& m = *impl_;
    if (!m.started) return {};
    m.stopping.store(true);
    {
        std::lock_guard lock(m.mu);
        m.meter = tunnel::ThroughputMeter();
    }
    // A stop while the bring-up runs ends the program it runs (wg-quick up, the firewall's restore,
    // whose time grows with the routes) and waits for it to report.
    if (m.interrupt) m.interrupt->Raise();
    if (m.bringUp.joinable()) {
        // A thread cannot join itself. When the bring-up task calls Stop, the interrupt is raised
        // and started stays true, so the later call from another thread still does the whole
        // removal.
        if (m.bringUp.get_id() == std::this_thread::get_id()) return {};  // the owner's stop follows
        logger::Debugf("Receving quit signal");
        m.bringUp.join();
        logger::Debugf("Received quit singal");
    }

    auto client = wgctrl::Client::Open({.socketDir = m.options.socketDir});
    if (!client) {
        logger::Errorf("could not create wgclient");
        return std::unexpected(client.error());
    }
    // Only ENODEV counts as gone. Any other error, such as a failed query, counts as present and
    // leads to another attempt at removal.
    auto exists = [&](const std::string& name) {
        auto d = client->GetDevice(name);
        return d.has_value() || d.error().code != ENODEV;
    };
    auto name = m.reportedName();
    const auto began = Clock::now();
    // The first look uses the name wg reported, or the fixed one when wg could not be asked.
    bool present = exists(name ? *name : std::string(kIfaceName));
    bool tunnelAll = false;
    {
        std::lock_guard lock(m.mu);
        tunnelAll = m.current && m.current->tunnelAll;
    }
    // With the default values the loop looks again 250 ms after each attempt and gives up once 16
    // s have passed. The time is checked only after a round, so there is at least one attempt, and
    // a slow wg-quick can carry the loop beyond the bound.
    while (present) {
        if (!tunnelAll) m.cleanupFirewall();
        (void)m.RemoveWireGuard(true);
        std::this_thread::sleep_for(m.options.stopRetry);
        present = exists(kIfaceName);
        if (Clock::now() - began > m.options.stopBound) break;
    }
    // Whatever became of the interface, nothing of this connection stays: the firewall chain, the
    // file with the private key and the resolver entry, which `wg-quick down` removes only while the
    // interface is there (wireguard-go ended or the device deleted leave it), go too.
    m.cleanupFirewall();
    removeResolverEntry(m.runner, m.options, "after its interface went away");
    if (::unlink(m.options.configFile.c_str()) != 0 && errno != ENOENT)
        logger::Errorf("Failed to remove wireguard config file, the err is {}", kv::ErrnoText(errno));
    if (present)
        logger::Errorf("The interface {} is still up after {} seconds", kIfaceName,
                       m.options.stopBound.count());
    // Waited on every path that gets here, also when the interface had already gone.
    std::this_thread::sleep_for(m.options.stopSettle);

    if (m.monitor.joinable()) {
        logger::Debugf("Sending data to wgStatsDone Channel");
        {
            // Setting the flag under the monitor's mutex closes the gap between its test of the
            // flag and its sleep; without the lock the notification could fall in between and a
            // whole period would pass.
            std::lock_guard lock(m.monMu);
            m.monStop = true;
        }
        m.monCv.notify_all();
        // The monitor's own thread may be the one in Stop, and joining itself would fail; the flag
        // then ends its loop at the next wait.
        if (m.monitor.get_id() != std::this_thread::get_id()) m.monitor.join();
        logger::Debugf("Sent data to wgStatsDone Channel successfully");
    }
    {
        std::lock_guard lock(m.mu);
        // The next connection has to ask wg for its name again. Clearing the connect time stops
        // the byte queries of Statistics, while the settings in current stay.
        m.realIface.clear();
        m.connectTime.reset();
    }
    m.started = false;
    return {};
}

tunnel::TransportFactory Factory(Options options) {
    // The factory keeps its own copy of the options, and each call gives a tunnel another, so
    // SetMonitorPeriod on one tunnel does not change the next.
    return [options]() -> std::unique_ptr<tunnel::Transport> { return std::make_unique<Tunnel>(options); };
}

}  // namespace wireguard
