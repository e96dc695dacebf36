#include "service/app/tunnel/controller.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/kv/base64.h"
#include "service/app/tunnel/reply.h"
#include "service/locale/locale.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace tunnel {

using namespace detail;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNeedSendSLO = "needSendSLO";
constexpr const char* kErrStartStopped = "the start was stopped";
constexpr const char* kDefaultPort = "443";
constexpr const char* kEPCBlockToken = "RVG_AUTHENTICATION_ERROR_EPC_BLOCK";
constexpr const char* kQuarantineLocation = "https://{}/cgi-bin/epcquarantine?action=show";
// The appliance's recurring period, in minutes: below 1 is taken as 1 (0 would ask the appliance
// without pause), and above about 1.9 years as that, so the wait stays within the clock's range.
constexpr int kMinRecurringPeriod = 1;
constexpr int kMaxRecurringPeriod = 1000000;

// "status" and "location" of a logout reply.
std::pair<std::string, std::string> logoutStatus(const kv::Result<std::string>& lo) {
    if (!lo) return {};
    Json j = parseObject(*lo);
    return {text(j, "status"), text(j, "location")};
}

std::vector<std::string> secondaryList(const Json& value) {
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const auto& e : value) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
        return out;
    }
    const std::string t = value.is_string() ? value.get<std::string>() : std::string();
    if (t == "none") return out;
    out.push_back(t);
    return out;
}

}  // namespace

Controller::Controller(Options options, LoginHooks login, HostHooks host, ProfileHooks profile)
    : options_(std::move(options)),
      login_(std::move(login)),
      host_(std::move(host)),
      profile_(std::move(profile)) {
    // The start options hold the password in clear: they are kept sealed under a key of this process.
    auto key = crypto::RandomBytes(32);
    passphrase_ = key ? kv::Base64Encode(*key) : std::string();
}

Controller::~Controller() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        s = current_;
    }
    // A reconnect waiting in the group ends once its session is stopped.
    if (s) s->RequestStop();
    tasks_.Wait();
    {
        std::lock_guard lock(mu_);
        s = std::move(current_);
    }
    if (s) s->EndTasks();
}

void Controller::Configure(Options options, LoginHooks login, HostHooks host, ProfileHooks profile) {
    std::lock_guard lock(mu_);
    options_ = std::move(options);
    login_ = std::move(login);
    host_ = std::move(host);
    profile_ = std::move(profile);
}

void Controller::RegisterTransport(const std::string& protocol, TransportFactory factory) {
    std::lock_guard lock(mu_);
    options_.transports[lower(protocol)] = std::move(factory);
}

TransportFactory Controller::RegisteredTransport(const std::string& protocol) const {
    std::lock_guard lock(mu_);
    auto it = options_.transports.find(lower(protocol));
    return it == options_.transports.end() ? TransportFactory() : it->second;
}

void Controller::SetReconnectTimings(ReconnectTimings timings) {
    std::lock_guard lock(mu_);
    options_.reconnect = timings;
}

Options Controller::optionsCopy() const {
    std::lock_guard lock(mu_);
    return options_;
}
LoginHooks Controller::loginCopy() const {
    std::lock_guard lock(mu_);
    return login_;
}
HostHooks Controller::hostCopy() const {
    std::lock_guard lock(mu_);
    return host_;
}
ProfileHooks Controller::profileCopy() const {
    std::lock_guard lock(mu_);
    return profile_;
}

bool Controller::isCurrent(const Session& s) const {
    std::lock_guard lock(mu_);
    return current_.get() == &s;
}

bool Controller::matches(const std::shared_ptr<Session>& s, std::optional<std::uint64_t> only) const {
    if (!only) return true;
    if ((s ? s->Id() : 0) != *only) return false;
    return !(s && s->stopDone.load());
}

ApplianceEnv Controller::sessionEnv(const std::shared_ptr<Session>& s) {
    ApplianceEnv env;
    const Options opts = optionsCopy();
    const auto timeout = opts.requestTimeout;
    env.client = opts.client;
    std::weak_ptr<Session> w = s;
    env.newRequestWithin = [w, client = opts.client](std::chrono::milliseconds limit) {
        if (auto s = w.lock()) return s->NewRequest(limit);
        return std::move(plainRequest(client).SetTimeout(limit));
    };
    env.newRequest = [within = env.newRequestWithin, timeout] { return within(timeout); };
    const auto login = loginCopy();
    env.loginMode = login.loginMode ? login.loginMode() : 0;
    env.proxyEnabled = s->Conn().proxy.enabled;
    env.connected = machine_.Current() == State::CONNECTED;
    env.setSessionId = [w](const std::string& id) {
        if (auto s = w.lock()) s->SetSessionId(id);
    };
    return env;
}

ApplianceEnv Controller::plainEnv() {
    ApplianceEnv env;
    const Options opts = optionsCopy();
    const auto timeout = opts.requestTimeout;
    env.client = opts.client;
    env.newRequest = [timeout, client = opts.client] {
        return std::move(plainRequest(client).SetTimeout(timeout));
    };
    const auto login = loginCopy();
    env.loginMode = login.loginMode ? login.loginMode() : 0;
    env.connected = machine_.Current() == State::CONNECTED;
    return env;
}

ApplianceEnv Controller::plainEnvWithin(std::chrono::milliseconds limit) {
    ApplianceEnv env = plainEnv();
    env.newRequest = [ctx = request::Context::WithTimeout(limit), client = env.client] {
        return std::move(plainRequest(client).SetContext(ctx));
    };
    return env;
}

std::string Controller::failedToStartTunnel(const std::string& message) {
    machine_.Update(State::CONNECTING_FAILED);
    logger::Debugf("Failed to start tunnel, trying to logout\n");
    auto lo = logout(plainEnv());
    if (!lo) logger::Errorf("Failed to logout, the error is {}\n", lo.error());
    logger::Infof("Logout result: {}\n", lo ? *lo : std::string());
    Json content = Json::object();
    content["defaultMessage"] = message;
    if (auto [status, location] = logoutStatus(lo); status == kNeedSendSLO && !location.empty())
        content["samlLogoutURL"] = location;
    return encode(reply(Status::API_ERR, machine_.Current(), std::move(content)));
}

std::string Controller::stoppedStart() {
    logger::Infof("The tunnel start ends here: a stop was asked for\n");
    return encode(reply(Status::API_OK, machine_.Current()));
}

kv::Result<void> Controller::newTun(const std::shared_ptr<Session>& s, const std::string& protocol) {
    TransportFactory factory;
    {
        std::lock_guard lock(mu_);
        auto it = options_.transports.find(lower(protocol));
        if (it != options_.transports.end()) factory = it->second;
    }
    std::unique_ptr<Transport> t = factory ? factory() : nullptr;
    if (!t) {
        logger::Errorf("Failed to init tun with protocol {}\n", protocol);
        return kv::Fail("unknown tunnel type");
    }
    s->SetTransport(std::move(t));
    return {};
}

void Controller::takeRouteAllTraffic(VpnParams& p) {
    if (p.krRouteAllTrafficInTunnel) routeAllTraffic_.store(*p.krRouteAllTrafficInTunnel == 1);
    p.krRouteAllTrafficInTunnel = routeAllTraffic_.load() ? 1 : 0;
}

kv::Result<void> Controller::fallbackToSecondaryProtocols(const std::shared_ptr<Session>& s,
                                                          const ApplianceEnv& env,
                                                          const std::vector<std::string>& protocols) {
    if (protocols.empty()) return kv::Fail("no secondary protocol");
    for (const auto& name : protocols) {
        // A stopped session asks the appliance for nothing more (the caller sees the mark).
        if (s->StopRequested()) return kv::Fail(kErrStartStopped);
        s->SetProtocol(name);
        logger::Infof("Fallback to tun manager for protocol {}\n", name);
        auto params = fetchVPNParams(env, name);
        if (!params) return std::unexpected(params.error());
        if (s->StopRequested()) return kv::Fail(kErrStartStopped);
        takeRouteAllTraffic(*params);
        if (auto t = newTun(s, name); !t)
            return kv::Fail(fmt::format("failed to init tun for protocol '{}': {}", name, t.error()));
        auto started = s->GetTransport()->Start(*params, SessionLink(s));
        if (started) return {};
        logger::Errorf("Failed to start tun manager for protocol {}, the err is {}\n", name, started.error());
    }
    return kv::Fail("failed to start tunnel with secondary protocol");
}

std::string Controller::Start(std::string_view startOptions) {
    std::lock_guard op(opMu_);
    return startLocked(startOptions);
}

bool Controller::InterruptStart() {
    std::lock_guard lock(mu_);
    return interruptStartLocked();
}

bool Controller::interruptStartLocked() {
    if (!starting_) return false;
    interrupted_ = true;
    if (startingSession_) startingSession_->RequestStop();
    return true;
}

std::string Controller::startLocked(std::string_view startOptions) {
    {
        std::lock_guard lock(mu_);
        starting_ = true;
        interrupted_ = false;
    }
    struct Started {
        Controller& c;
        ~Started() {
            std::lock_guard lock(c.mu_);
            c.starting_ = false;
            c.startingSession_.reset();
        }
    } started{*this};
    auto masked = mask::MaskJson(startOptions);
    logger::Infof("Start tunnel, the params are {}\n", masked ? *masked : std::string());
    setOption(startOptions);
    const Json o = parseObject(startOptions);

    // The previous connection ends before this one begins; its tasks never wait for this lock.
    std::shared_ptr<Session> prev;
    {
        std::lock_guard lock(mu_);
        prev = current_;
    }
    if (prev) {
        prev->RequestStop();
        prev->EndTasks();
    }

    applyProxy(o);
    Connection c;
    c.server = text(o, "server");
    c.host = text(o, "host");
    c.protocol = text(o, "protocol");
    c.port = text(o, "port");
    if (c.port.empty()) c.port = kDefaultPort;  // a profile without a port logs in on 443 as well
    c.trustCert = text(o, "trustCert");
    const bool disableZorvik = flag(o, "disableZorvik");
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        c.proxy = proxy_;
        s = std::make_shared<Session>(++nextId_, *this, options_.client);
        s->SetConn(c);
        current_ = s;
        startingSession_ = s;
        if (interrupted_) s->RequestStop();
    }
    if (machine_.Current() != State::RECONNECTING) machine_.Update(State::CONNECTING);
    // From here on a stop or reset may have marked the session: the start checks the mark before
    // each step and then ends without a further request to the appliance. That stop logs out and
    // takes back what the start set up (the route, the transport, the recurring check).
    if (s->StopRequested()) return stoppedStart();

    if (auto r = upgradeCheck(s, disableZorvik)) return *r;
    if (s->StopRequested()) return stoppedStart();

    const auto login = loginCopy();
    const Options opts = optionsCopy();
    if (auto epc = login.epcSetting ? login.epcSetting() : std::nullopt; epc && epc->recurringMode != 0) {
        logger::Infof("EPC Recurring is enabled\n");
        const auto period =
            opts.epcPeriodUnit * std::clamp(epc->recurringPeriod, kMinRecurringPeriod, kMaxRecurringPeriod);
        std::weak_ptr<Session> w = s;
        s->StartEpc([this, w, period](std::stop_token st) {
            logger::Guarded("the recurring endpoint check", [&] { epcLoop(w, period, st); });
        });
    }

    const ApplianceEnv env = sessionEnv(s);
    auto fetched = fetchVPNParams(env, c.protocol);
    if (s->StopRequested()) return stoppedStart();
    if (!fetched) {
        logger::Errorf("Failed to get VPN params, the err is {}\n", fetched.error());
        return failedToStartTunnel(IsVpnParamsError(fetched.error())
                                       ? fetched.error().message
                                       : locale::Translate("tunnelFetchVPNParametersFailed"));
    }
    VpnParams params = std::move(*fetched);
    if (params.clientIPv6.empty()) params.allowedIPsv6.clear();
    takeRouteAllTraffic(params);
    if (logger::DebugMode()) {
        Json shown = ToJson(params);
        shown.erase("clientPrivateKey");
        logger::Debugf("The client params are {}\n", encode(shown));
    }
    cacheUsernamePassword_.store(static_cast<std::uint64_t>(params.krCacheUsernamePassword));

    const HostHooks host = hostCopy();
    if (host.addRouteToAppliance) {
        auto r = host.addRouteToAppliance(c.host, c.proxy);
        if (s->StopRequested()) return stoppedStart();
        if (!r) {
            logger::Errorf("Failed to add appliance route: {}\n", r.error());
            return failedToStartTunnel(locale::Translate("tunnelAddApplianceRoutesFailed"));
        }
    }

    const std::string selected = params.selectedProtocol;
    s->SetProtocol(selected);
    if (!newTun(s, selected)) {
        logger::Errorf("Failed to init tun for protocol {}\n", selected);
        return failedToStartTunnel(locale::Translate("tunnelNoValidProtocol"));
    }
    if (auto up = s->GetTransport()->Start(params, SessionLink(s)); !up) {
        logger::Errorf("Failed to start tun manager for protocol {}, the err is {}\n", selected, up.error());
        // A start that a stop cut short (a cancelled handshake) does not fall back.
        if (s->StopRequested()) return stoppedStart();
        auto fb = fallbackToSecondaryProtocols(s, env, secondaryList(params.secondaryProtocol));
        if (s->StopRequested()) return stoppedStart();
        if (!fb) {
            logger::Errorf("Failed to start tunnel with secondary protocols: {}\n", fb.error());
            if (host.deleteRouteToAppliance) {
                if (auto d = host.deleteRouteToAppliance(c.host, c.proxy); !d)
                    logger::Errorf("Failed to delete appliance route: {}\n", d.error());
            }
            return failedToStartTunnel(IsVpnParamsError(fb.error())
                                           ? fb.error().message
                                           : locale::Translate("tunnelStartTunnelFailed"));
        }
    }

    if (s->StopRequested()) return stoppedStart();
    const State now = machine_.Current();
    Json content = Json::object();
    if (now == State::CONNECTED) content["connection"] = ToJson(GetStatistics());
    const std::string out = encode(reply(Status::API_OK, now, std::move(content)));
    if (out == "{}") return out;
    if (host.startWatcher) s->SetWatcher(host.startWatcher(opts.watcherDebounce));
    return out;
}

std::string Controller::Stop(std::string_view options, std::source_location where) {
    return stopImpl(std::nullopt, options, where);
}

std::string Controller::stopImpl(std::optional<std::uint64_t> only, std::string_view options,
                                 std::source_location where,
                                 std::optional<std::chrono::milliseconds> logoutLimit) {
    {
        std::lock_guard lock(mu_);
        if (current_ && (!only || current_->Id() == *only)) current_->RequestStop();
        // A start under way (the reconnect's) would otherwise finish before this stop gets its turn.
        if (!only) interruptStartLocked();
    }
    std::lock_guard op(opMu_);
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        s = current_;
    }
    if (!matches(s, only)) return {};

    logger::Infof("Stop tunnel\n");
    stopping_.store(true);
    logger::Debugf("The stop function is called from  {} (file {} Line No.{})\n", where.function_name(),
                   where.file_name(), where.line());
    machine_.Update(State::DISCONNECTING);

    // The logout is bounded as a whole; whatever it ends with, the host is taken back below.
    const auto limit = logoutLimit ? *logoutLimit : optionsCopy().stopLogoutTimeout;
    auto lo = logout(plainEnvWithin(limit));
    if (!lo) logger::Errorf("Failed to log out, the err is {}\n", lo.error());
    logger::Infof("User logout result: {}\n", lo ? *lo : std::string());

    const Connection c = s ? s->Conn() : Connection{};
    const HostHooks host = hostCopy();
    if (host.deleteApplianceRoute) {
        if (auto d = host.deleteApplianceRoute(c.host); !d) logger::Errorf("{}\n", d.error());
    }
    if (s) s->EndTasks();  // transport, watcher, recurring check

    logger::Debugf("reset state\n");
    machine_.Update(State::DISCONNECTED);

    const Json o = parseObject(options);
    auto [status, location] = logoutStatus(lo);
    if (flag(o, "epcFailed")) {
        auto content = std::make_shared<EPCFailureContent>();
        content->messageToken = kEPCBlockToken;
        content->defaultMessage = locale::Translate("tunnelEPCFailed");
        const auto login = loginCopy();
        if (auto epc = login.epcSetting ? login.epcSetting() : std::nullopt)
            content->showCustomMessage = epc->showCustomMessage;
        content->epcCustomMessageLocation = fmt::format(fmt::runtime(kQuarantineLocation), c.server);
        if (status == kNeedSendSLO) content->samlLogoutURL = location;
        machine_.TriggerContent(content);
    }
    if (s) s->stopDone.store(true);
    stopping_.store(false);

    if (status == kNeedSendSLO) {
        Json content = Json::object();
        content["samlLogoutURL"] = location;
        return encode(reply(Status::API_OK, State::NEED_SEND_SLO, std::move(content)));
    }
    return encode(reply(Status::API_OK, machine_.Current()));
}

std::optional<std::string> Controller::Cancel(bool flag) {
    logger::Infof("Cancel tunnel\n");
    cancelRequested_.store(true);
    if (!flag) {
        cancelImpl(std::nullopt);
        return std::nullopt;
    }
    machine_.Update(State::CANCELING);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        if (current_) {
            id = current_->Id();
            current_->RequestStop();
        }
    }
    tasks_.Spawn([this, id] {
        logger::Guarded("a tunnel stop", [&] { stopImpl(id, {}, std::source_location::current()); });
    });
    return encode(reply(Status::API_OK, machine_.Current()));
}

void Controller::cancelImpl(std::optional<std::uint64_t> only) {
    {
        std::lock_guard lock(mu_);
        if (current_ && (!only || current_->Id() == *only)) current_->RequestStop();
    }
    std::lock_guard op(opMu_);
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        s = current_;
    }
    if (!matches(s, only)) return;
    machine_.Update(State::DISCONNECTING);
    // No logout, but nothing of the connection stays on the host: transport, watcher, recurring
    // check and the route to the appliance end as in a stop.
    if (s) {
        s->EndTasks();
        const HostHooks host = hostCopy();
        if (host.deleteApplianceRoute) {
            if (auto d = host.deleteApplianceRoute(s->Conn().host); !d) logger::Errorf("{}\n", d.error());
        }
        s->stopDone.store(true);
    }
    machine_.Update(State::DISCONNECTED);
}

void Controller::StopForLogout(std::source_location where) {
    const State st = machine_.Current();
    if (st == State::CONNECTED || st == State::CONNECTING || st == State::RECONNECTING) Stop({}, where);
}

void Controller::StopForShutdown() {
    std::optional<std::uint64_t> id;
    {
        std::lock_guard lock(mu_);
        if (current_) id = current_->Id();
    }
    const State st = machine_.Current();
    if (st != State::CONNECTED && st != State::CONNECTING && st != State::RECONNECTING &&
        st != State::DISCONNECTING && st != State::CANCELING)
        return;
    // A stop or cancel under way holds the operation lock until the host is back; its session is
    // then marked done and this stop has nothing left to do.
    stopImpl(id, {}, std::source_location::current(), optionsCopy().shutdownLogoutTimeout);
}

TunStatistics Controller::GetStatistics() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        s = current_;
    }
    TunStatistics st;
    Connection c;
    if (s) {
        if (auto t = s->GetTransport()) st = t->Statistics();
        c = s->Conn();
    }
    st.server = c.server;
    st.proto = lower(c.protocol);
    if (logger::DebugMode()) logger::Debugf("tun statistics: {}\n", encode(ToJson(st)));
    return st;
}

bool Controller::sessionConnected(const std::shared_ptr<Session>& s, std::function<bool()> live) {
    auto accepted = [&] { return !s->StopRequested() && isCurrent(*s) && (!live || live()); };
    if (!accepted() || !StateMachine::Accepts(machine_.Current(), State::CONNECTED)) return false;
    // The appliance's downloads happen before the state lock is taken; the state stays as it is
    // (connecting) until they are done, so a client sees the scripts with CONNECTED.
    auto scripts = postConnectionScripts(s, live);
    return machine_.Update(State::CONNECTED, accepted, [&] { connectedActions(std::move(scripts)); });
}

void Controller::sessionSetupFailed(const std::shared_ptr<Session>& s) {
    machine_.Update(State::DISCONNECTED, [&] { return !s->StopRequested() && isCurrent(*s); });
}

void Controller::postStop(std::uint64_t id, std::string options, std::source_location where) {
    tasks_.Spawn([this, id, options = std::move(options), where] {
        logger::Guarded("a tunnel stop", [&] { stopImpl(id, options, where); });
    });
}

void Controller::postCancel(std::uint64_t id) {
    tasks_.Spawn([this, id] { logger::Guarded("a tunnel cancel", [&] { cancelImpl(id); }); });
}

void Controller::postReconnect(std::weak_ptr<Session> session) {
    tasks_.Spawn([this, session] {
        logger::Guarded("the tunnel reconnect", [&] {
            if (auto s = session.lock()) reconnect(s);
        });
    });
}

}  // namespace tunnel
