// The tunnel's control plane: the session controller behind StartTunnelRequest, StopTunnelRequest and
// the cancel of a connecting tunnel, the tunnel state machine, and the records that reach clients.
//
// Design: every Start makes a Session (a number, a stop flag, a cancel context, its transport and its
// tasks). A transport reports back only through its own Session, so a connection that has been
// stopped or replaced can no longer move the tunnel state or stop its successor. No stop waits for
// the task it runs in: stops asked for by tasks (the recurring endpoint check, a transport) run in a
// task group of the controller, which joins them.
//
// Lock order (outermost first): the service's request lock, the controller's operation lock, the
// state machine's lock (hooks and the CONNECTED actions run under it), the application state's lock,
// then the profile store's and the HTTPS client's locks. The controller's small data lock and a
// session's own lock are leaves: nothing else is taken while they are held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/constants/constants.h"
#include "common/kv/error.h"
#include "service/app/kvapp/kvapp.h"
#include "service/app/request/request.h"
#include "service/app/setting/config.h"
#include "service/app/tunnel/params.h"
#include "service/app/tunnel/script/script.h"

namespace tunnel {

using constants::State;
using constants::Status;

inline constexpr const char* kUpgradeMarkerFile = "/usr/local/koravel/Zorviker";
inline constexpr const char* kInstalledUpgradeScript = "/usr/local/koravel/kvupgrade.sh";
// The downloaded archive, where the upgrade script (started without arguments) takes it from, and
// the copy of the script that is started. Any user can put something at these names in /tmp first:
// downloadKv and copyFile take each name back before they write.
inline constexpr const char* kUpgradeArchiveFile = "/tmp/Koravel.tar.gz";
inline constexpr const char* kUpgradeScriptCopy = "/tmp/kvupgrade.sh";
inline constexpr const char* kPostScriptDir = "/usr/local/koravel/postscript";

// Statistics of the running transport; every member is always written, in this order.
struct TunStatistics {
    std::string server;
    std::string proto;
    std::uint64_t connectedSeconds = 0;
    std::uint64_t recvBytes = 0;
    std::uint64_t sentBytes = 0;
    double throughput = 0;
    std::string ipv4, ipv6, routesv4, routesv6, nameServers, domainSuffixes;
    bool tunnelAll = false;
};
nlohmann::ordered_json ToJson(const TunStatistics& s);

struct PostScriptOption {
    bool shouldRunPostScripts = false;
    std::vector<std::string> scripts;
};
nlohmann::ordered_json ToJson(const PostScriptOption& o);

// The contents the tunnel hands to the application state.
using TunnelContent = kvapp::ResponseContent;

class EPCFailureContent final : public TunnelContent {
  public:
    std::string messageToken;
    std::string defaultMessage;
    nlohmann::ordered_json messageValues;
    std::string message;
    std::string failDetailMessage;
    std::int64_t showCustomMessage = 0;
    std::string epcCustomMessageLocation;
    std::string samlLogoutURL;

    nlohmann::ordered_json ToJson() const override;
    std::optional<nlohmann::ordered_json> ForOthers() const override;
};

// The endpoint-check setting of the login.
struct EPCSetting {
    int recurringMode = 0;
    int recurringPeriod = 0;  // minutes
    int logDetailMessage = 0;
    std::int64_t showCustomMessage = 0;
};

// Bytes per second over sent plus received, sampled at most once a second.
class ThroughputMeter {
  public:
    using Clock = std::chrono::steady_clock;
    void Measure(std::uint64_t sent, std::uint64_t received, Clock::time_point now);
    double Current() const { return current_; }

  private:
    std::optional<Clock::time_point> lastTime_;
    std::uint64_t lastBytes_ = 0;
    double current_ = 0;
};

class Session;

// What a transport may do to the tunnel, always on behalf of its own session.
class SessionLink {
  public:
    explicit SessionLink(std::weak_ptr<Session> session) : session_(std::move(session)) {}
    std::uint64_t Id() const;
    // True once the session was stopped, cancelled or replaced by a later start.
    bool StopRequested() const;
    // True once a stop or reset marked the session; never for a link made without a session (tests).
    // A start checks it before each request it would still make to the appliance.
    bool StopMarked() const;
    // Cancelled when the session stops; for the transport's own blocking work.
    request::Context Context() const;
    // Enters CONNECTED (and runs its actions) unless the session was stopped or replaced, or `live`
    // (when given) says the transport's link has ended meanwhile. The appliance's downloads come
    // first (up to their time-out each): a transport with a loop to serve calls this off that loop.
    bool Connected(std::function<bool()> live = {});
    // The set-up after a successful start failed: DISCONNECTED, for this session only.
    void SetupFailed();
    // A full Stop (logout, route, transport) of this session, run by the controller in a task of its
    // own, so a transport task may ask for it without waiting for itself.
    void RequestStop(std::source_location where = std::source_location::current());
    // The stop without logout (Cancel with the flag clear) of this session, run the same way.
    void RequestCancel();
    // The connection broke while no stop was asked for: the controller takes the transport down and
    // tries to bring the tunnel back, in a task of its own (see ReconnectTimings).
    void RequestReconnect();
    // The connection's values as the start set them.
    std::string Server() const;
    std::string Host() const;
    std::string Port() const;
    std::string TrustCert() const;
    std::string SessionId() const;
    setting::Proxy Proxy() const;
    // The appliance's address, and the proxy's when it is enabled and its server an IP address: where
    // the appliance host route sends the tunnel's own traffic, past the tunnel.
    std::vector<std::string> Ends() const;
    // The settings as the session's login began (request::Client::Settings): none when they could
    // not be read then, or without a session or client.
    std::optional<setting::Config> Settings() const;

  private:
    std::weak_ptr<Session> session_;
};

// The transport interface: one object per attempt of one session.
class Transport {
  public:
    virtual ~Transport() = default;
    // The transport's own figures (from "connectedSeconds" on).
    virtual TunStatistics Statistics() = 0;
    // Starts with the VPN parameters; may enter CONNECTED through the link before it returns or later
    // from a task of its own.
    virtual kv::Result<void> Start(const VpnParams& params, SessionLink link) = 0;
    // Ends the transport and joins its tasks, except the calling one when it is one of them.
    virtual kv::Result<void> Stop() = 0;
};
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

// The login manager's accessors (wired in main). Missing entries count as: dialect 0, appliance kind
// 0, no endpoint-check setting, an evaluation error.
struct LoginHooks {
    std::function<int()> loginMode;
    std::function<int()> serverType;
    std::function<std::optional<EPCSetting>()> epcSetting;
    // The endpoint-check result JSON and an error (set when the evaluation did not run).
    std::function<std::pair<std::string, std::optional<kv::Error>>()> evaluate;
    // A new login with `profile` (the cached start options read as a profile) in the dialect
    // `loginMode`, for the reconnect after a lost session; true when the appliance accepted it.
    std::function<bool(const nlohmann::ordered_json& profile, int loginMode)> relogin;
};

// What an entry into CONNECTED leaves in the connection's profile.
struct ConnectedProfile {
    // The start options of the connection (the logged-in profile, "id" included).
    nlohmann::ordered_json startOptions;
    // The user name and password to store in that profile (empty texts clear them), as the
    // appliance's caching policy allows; none when the stored ones stay as they are.
    std::optional<std::pair<std::string, std::string>> credentials;
};

// The profile store (wired in main). A missing entry stores nothing.
struct ProfileHooks {
    // Stores the credentials and makes the profile the default one. Runs under the state lock.
    std::function<void(const ConnectedProfile&)> onConnected;
};

// Host networking (wired in main). Missing entries succeed and do nothing.
struct HostHooks {
    // The host route to the appliance, or to the proxy when one is used.
    std::function<kv::Result<void>(const std::string& host, const setting::Proxy& proxy)> addRouteToAppliance;
    // Removes the route that addRouteToAppliance added (after every protocol failed).
    std::function<kv::Result<void>(const std::string& host, const setting::Proxy& proxy)>
        deleteRouteToAppliance;
    // Removes the route at stop: the one to the proxy when the route went there, else to `host`.
    std::function<kv::Result<void>(const std::string& host)> deleteApplianceRoute;
    // Starts the network-change watcher with its route check; the returned function cancels it and
    // joins its task.
    std::function<std::function<void()>(std::chrono::seconds debounce)> startWatcher;
};

// The reconnect after a broken connection: it waits `interval` before each session-status query
// (after the stop, then after each failed query), tries a new login on "notfound" or 401 only after
// more than `reloginAfter` failed queries, and gives up with "Session is expired." at the wake-up
// after more than `giveUpAfter` failed queries.
struct ReconnectTimings {
    std::chrono::milliseconds interval{5000};
    int reloginAfter = 3;
    int giveUpAfter = 36;
};

// Fixed paths and timings, with the service's values as defaults.
struct Options {
    std::string markerFile = kUpgradeMarkerFile;
    std::string archiveFile = kUpgradeArchiveFile;
    std::string installedScript = kInstalledUpgradeScript;
    std::string scriptCopy = kUpgradeScriptCopy;
    std::string postScriptDir = kPostScriptDir;
    // Count, size and time of the post-connection scripts of a connection.
    script::Limits postScripts;
    std::string version;  // empty: the build's version
    std::chrono::seconds watcherDebounce{5};
    std::chrono::nanoseconds epcPeriodUnit = std::chrono::minutes(1);
    std::chrono::seconds downloadTimeout{90};
    // Limit of each appliance request of a session (the client's default).
    std::chrono::milliseconds requestTimeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(request::kDefaultTimeout);
    // Limit of the whole logout of a stop, and of a stop as the service ends: the host is taken
    // back once it passes, whatever the appliance does.
    std::chrono::milliseconds stopLogoutTimeout{5000};
    std::chrono::milliseconds shutdownLogoutTimeout{3000};
    ReconnectTimings reconnect;
    // The HTTPS client of the session's appliance requests; it outlives the tunnel.
    request::Client* client = nullptr;
    // Transport factories by lower-case protocol name ("sslvpn", "dtlsvpn", "wireguard").
    std::map<std::string, TransportFactory> transports;
};

}  // namespace tunnel
