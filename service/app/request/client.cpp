/*
 * Keeps a client's connection state in a shared ClientState that is replaced as a whole when the
 * login changes. Init fills the first state once, Renew swaps in a fresh one, and Fresh builds a
 * separate client for one user. Requests and pinned clients hold the state they began with, so a
 * swap does not disturb them. stateMu_ guards the state pointer, the owner and the per-user
 * tables, while each state's own mu guards its changing fields; the code here never holds both at
 * once.
 */
#include "service/app/request/request.h"

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/app/request/client.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace request {

namespace {

constexpr const char* kUserAgentFormat = "Veltrane Koravel for {} {} ({})";
constexpr const char* kPlatform = "Linux";
constexpr const char* kArch = "x86_64";

}  // namespace

namespace detail {

ProxyAnswer answerIn(ClientState& c) {
    // One lock covers all four fields, so the credentials, their basis and the count belong to the
    // same moment.
    std::lock_guard lock(c.mu);
    return ProxyAnswer{c.tempProxyUsername, c.tempProxyPassword, c.tempProxyBasis, c.proxyAuthFailedCount};
}

std::shared_ptr<ClientState> freshState(const ClientState& from, const std::optional<setting::Config>& config,
                                        const ProxyAnswer* answer) {
    auto c = std::make_shared<ClientState>();
    std::call_once(c->once, [] {});  // made from an initialised state: Init has nothing left to do
    c->initialized = from.initialized;
    c->debugOn = from.debugOn;
    c->version = from.version;
    c->userAgent = from.userAgent;
    c->deviceId = from.deviceId;
    c->options = from.options;
    c->certCache = from.certCache;
    // Without a config, settings stays null and Settings() returns nothing.
    if (config) c->settings = std::make_shared<const setting::Config>(*config);
    c->baseTls = std::make_shared<const TlsConfig>(tlsConfigOf(config));
    c->tls = c->baseTls;
    if (answer) {  // not yet shared: no other thread sees `c`
        c->tempProxyUsername = answer->username;
        c->tempProxyPassword = answer->sealedPassword;
        c->tempProxyBasis = answer->basis;
        c->proxyAuthFailedCount = answer->refusals;
    }
    // Runs after the answer is copied in, because it compares tempProxyBasis with the proxy in
    // config and drops temporary credentials given for another one.
    refreshProxy(*c, config);
    return c;
}

}  // namespace detail

Client::Client(ClientOptions options) : state_(std::make_shared<detail::ClientState>()) {
    state_->options = std::move(options);
}

Client::Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

Client::~Client() = default;

std::shared_ptr<detail::ClientState> Client::state() const {
    // The copied pointer keeps the state alive for the caller even if Renew replaces it right
    // afterwards.
    std::lock_guard lock(stateMu_);
    return state_;
}

std::optional<detail::ProxyAnswer> Client::answerOf(std::int64_t user) const {
    std::shared_ptr<detail::ClientState> current;
    {
        std::lock_guard lock(stateMu_);
        // For any user but the current owner, the answer is the one stored when that user's login
        // was last replaced.
        if (owner_ != user) {
            auto it = answers_.find(user);
            if (it == answers_.end()) return std::nullopt;
            return it->second;
        }
        current = state_;
    }
    return detail::answerIn(*current);  // the user's own login's state: its answer as it stands
}

void Client::Renew(const std::optional<setting::Config>& config, std::int64_t owner) {
    // Declared before the locks, so it is released after them: if this is the last reference, the
    // old state is destroyed with stateMu_ free.
    const auto previous = state();
    // The answer of the previous login's owner, as that login left it, is kept for that owner.
    detail::ProxyAnswer left = detail::answerIn(*previous);
    std::optional<detail::ProxyAnswer> mine;
    {
        std::lock_guard lock(stateMu_);
        // An empty answer erases the stored one, so credentials dropped during the login do not
        // come back later.
        if (left.Empty())
            answers_.erase(owner_);
        else
            answers_[owner_] = std::move(left);
        // Looked up after the store above, so renewing for the same owner hands that owner's
        // current answer on to the new state.
        if (auto it = answers_.find(owner); it != answers_.end()) mine = it->second;
    }
    auto fresh = detail::freshState(*previous, config, mine ? &*mine : nullptr);
    std::map<std::string, std::string> trusted;
    {
        std::lock_guard lock(previous->mu);
        trusted = previous->trustCerts;
    }
    // Held to the end, so that owner_ and state_ change together and answerOf never pairs one
    // login's owner with another's state.
    std::lock_guard lock(stateMu_);
    // Merged before the table is read below, so a renewal for the same owner keeps the thumbprints
    // accepted during the login just ended.
    rememberLocked(owner_, std::move(trusted));
    fresh->trustCerts = trustedBy_[owner];  // not yet shared: no other thread sees `fresh`
    fresh->owner = owner;
    owner_ = owner;
    state_ = std::move(fresh);
    // `previous` lives on with the requests made on it and closes its connections after the last.
}

// The new client works on copies: what it learns stays in its own state, and only KeepTrust brings
// its thumbprints back here. An unreadable settings file is logged and the client is made without
// settings.
std::unique_ptr<Client> Client::Fresh(std::int64_t user) const {
    const auto current = state();
    std::optional<setting::Config> config;
    if (auto read = setting::GetConfig(current->options.settingFile); read)
        config = std::move(*read);
    else
        logger::Errorf("Failed to get config: {}\n", read.error());
    const auto answer = answerOf(user);
    auto fresh = detail::freshState(*current, config, answer ? &*answer : nullptr);
    fresh->owner = user;
    {
        std::lock_guard lock(stateMu_);
        // Uses find, so asking for an unknown user adds no empty table.
        if (auto it = trustedBy_.find(user); it != trustedBy_.end()) fresh->trustCerts = it->second;
    }
    return std::unique_ptr<Client>(new Client(std::move(fresh)));
}

void Client::KeepTrust(std::int64_t user, const Client& job) {
    std::map<std::string, std::string> trusted;
    {
        // The job's lock is released before stateMu_ is taken below.
        const auto held = job.state();
        std::lock_guard lock(held->mu);
        trusted = held->trustCerts;
    }
    std::lock_guard lock(stateMu_);
    rememberLocked(user, std::move(trusted));
}

// The caller holds stateMu_. Entries are added or updated, never removed. A full table still takes
// a new thumbprint for a known server but ignores new servers; with one place left and new servers
// a and b, a gets it, since the map is walked in key order.
void Client::rememberLocked(std::int64_t user, std::map<std::string, std::string> trusted) {
    auto& table = trustedBy_[user];
    for (auto& [server, thumbprint] : trusted) {
        auto known = table.find(server);
        if (known != table.end())
            known->second = std::move(thumbprint);
        else if (table.size() < kMaxTrustedServers)
            table.emplace(server, std::move(thumbprint));
    }
}

// Both clients share one state until this one is renewed; the pinned client then stays on the old
// state.
std::shared_ptr<Client> Client::Pinned() const {
    return std::shared_ptr<Client>(new Client(state()));
}

std::int64_t Client::Owner() const {
    // Read without the state's lock, since the owner is fixed before the state is shared.
    return state()->owner;
}

std::optional<setting::Config> Client::Settings() const {
    const auto held = state();
    if (!held->settings) return std::nullopt;
    return *held->settings;
}

void Client::Init(bool debug, const std::string& version, const std::optional<setting::Config>& config) {
    const auto held = state();
    auto& c = *held;
    // Runs once per state: later calls ignore their arguments, and states from freshState have
    // this flag already used.
    std::call_once(c.once, [&] {
        // OpenSSL writes to its sockets with write(): a peer that has gone must give an error, never
        // a SIGPIPE that ends the process (libcurl is told not to touch signals).
        std::signal(SIGPIPE, SIG_IGN);
        detail::curlGlobalInit();
        auto id = info::GetDeviceId();
        // A failed lookup leaves the id empty and does not stop the initialisation.
        c.deviceId = id ? *id : std::string();
        c.debugOn = debug;
        c.version = version;
        // Version 1.2 makes the text end in "for Linux 1.2 (x86_64)".
        c.userAgent = fmt::format(kUserAgentFormat, kPlatform, version, kArch);
        {
            std::lock_guard lock(c.mu);
            // Set before the next call, because the default TLS settings are built from it.
            c.baseTls = std::make_shared<const TlsConfig>(detail::tlsConfigOf(config));
        }
        SetTlsConf(GetDefaultTlsConf());
        detail::refreshProxy(c, config);
        c.certCache = c.options.certCacheDir.empty()
                          ? NewCertCache(kCacheFolderName, c.options.issuerFetch)
                          : std::make_unique<CertCache>(c.options.certCacheDir, c.options.issuerFetch);
        c.initialized = true;
    });
}

void Client::SetServer(const std::string& server) {
    const auto held = state();
    auto& c = *held;
    {
        std::vector<detail::PooledHandle> dropped;  // closed after the lock is released
        std::lock_guard lock(c.mu);
        // Compared before the new name is stored; setting the same server again keeps its idle
        // connections.
        if (c.server != server) dropped = detail::dropConnectionsLocked(c);
        c.server = server;
    }
    logger::Debugf("The http server before connected is: {}\n", mask::ForLog(server));
}

void Client::SetIPServer(const std::string& ipServer) {
    const auto held = state();
    auto& c = *held;
    {
        std::lock_guard lock(c.mu);
        c.ipServer = ipServer;
    }
    logger::Debugf("The http server after connected is: {}\n", mask::ForLog(ipServer));
}

std::string Client::UserAgent() const {
    return state()->userAgent;
}

void Client::DropConnections() {
    const auto held = state();
    auto& c = *held;
    std::vector<detail::PooledHandle> dropped;  // closed after the lock is released
    std::lock_guard lock(c.mu);
    dropped = detail::dropConnectionsLocked(c);
}

void Client::ClearCookies() {
    state()->cookieJar.Clear();
    logger::Debugf("Clear all cookies\n");
}

Request Client::NewRequest() {
    // The request is bound to the current state, so a later Renew does not move it to another
    // login.
    return Request(state());
}

}  // namespace request
