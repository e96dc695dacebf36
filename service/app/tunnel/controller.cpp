#include "common/kv/base64.h"
#include "service/app/tunnel/controller.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/app/info/build_info.h"
#include "service/app/profile/profile.h"
#include "service/app/tunnel/script/script.h"
#include "service/app/tunnel/upgrade.h"
#include "service/locale/locale.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace tunnel {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNeedSendSLO = "needSendSLO";
constexpr const char* kEPCBlockToken = "RVG_AUTHENTICATION_ERROR_EPC_BLOCK";
constexpr const char* kQuarantineLocation = "https://{}/cgi-bin/epcquarantine?action=show";
constexpr const char* kEpcFailedOptions = R"({"epcFailed":true})";

// The session whose transport is entering CONNECTED in this thread (its actions' requests belong to it).
thread_local Session* tlsConnectingSession = nullptr;

Json parseObject(std::string_view text) {
    try {
        Json j = Json::parse(text);
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return Json::object();
}

std::string text(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string encode(const Json& reply) {
    try {
        return reply.dump();
    } catch (const std::exception& e) {
        logger::Errorf("Failed to unmarshal tunResponse, the err is {}\n", e.what());
        return "{}";
    }
}

Json reply(Status status, std::optional<State> state, Json content = Json()) {
    Json r = Json::object();
    r["status"] = static_cast<std::uint64_t>(status);
    if (state) r["state"] = static_cast<std::uint64_t>(*state);
    if (content.is_object() && !content.empty()) r["content"] = std::move(content);
    return r;
}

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

void onErrorHooks(const std::string&) {
    // No error hook is registered by any component; kept as the place they would run.
}

// ---- TaskGroup ----

void TaskGroup::Spawn(std::function<void()> fn) {
    std::list<std::unique_ptr<Task>> finished;
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    {
        std::lock_guard lock(mu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if ((*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        raw->thread = std::thread([raw, fn = std::move(fn)] {
            fn();
            raw->done.store(true);
        });
        tasks_.push_back(std::move(task));
    }
    for (auto& t : finished) t->thread.join();
}

void TaskGroup::JoinAll() {
    for (;;) {
        std::list<std::unique_ptr<Task>> all;
        {
            std::lock_guard lock(mu_);
            all.swap(tasks_);
        }
        if (all.empty()) return;
        for (auto& t : all) {
            if (t->thread.get_id() == std::this_thread::get_id()) {
                // A task does not join itself; it is handed back to be joined by the group later.
                std::lock_guard lock(mu_);
                tasks_.push_back(std::move(t));
                return;
            }
            t->thread.join();
        }
    }
}

// ---- Session ----

Session::~Session() {
    RequestStop();
    EndTasks();
}

void Session::RequestStop() {
    ctx_.Cancel();
    std::vector<request::Context> live;
    {
        std::lock_guard lock(mu_);
        stopRequested_.store(true);
        live = live_;
        epc_.request_stop();
    }
    stopCv_.notify_all();
    for (auto& c : live) c.Cancel();
}

bool Session::WaitStop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return stopCv_.wait_for(lock, limit, [this] { return stopRequested_.load(); });
}

request::Request Session::NewRequest(std::chrono::milliseconds timeout) {
    auto c = request::Context::WithTimeout(timeout);
    {
        std::lock_guard lock(mu_);
        std::erase_if(live_, [](const request::Context& x) { return x.Done(); });
        live_.push_back(c);
    }
    if (stopRequested_.load()) c.Cancel();
    auto r = request::NewRequest();
    r.SetContext(c);
    return r;
}

Connection Session::Conn() const {
    std::lock_guard lock(mu_);
    return conn_;
}
void Session::SetConn(Connection c) {
    std::lock_guard lock(mu_);
    conn_ = std::move(c);
}
void Session::SetProtocol(const std::string& protocol) {
    std::lock_guard lock(mu_);
    conn_.protocol = protocol;
}
void Session::SetSessionId(const std::string& id) {
    std::lock_guard lock(mu_);
    conn_.sessionId = id;
}
std::shared_ptr<Transport> Session::GetTransport() const {
    std::lock_guard lock(mu_);
    return transport_;
}
void Session::SetTransport(std::shared_ptr<Transport> t) {
    std::shared_ptr<Transport> old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(transport_, std::move(t));
    }
    // A replaced transport (a failed attempt before a fallback) is released outside the lock.
}

void Session::StopTransport() {
    std::shared_ptr<Transport> t;
    {
        std::lock_guard lock(mu_);
        t = std::exchange(transport_, nullptr);
    }
    if (!t) return;
    if (auto r = t->Stop(); !r) logger::Errorf("Failed to stop tunnel, the error is {}\n", r.error());
}

void Session::StartEpc(std::function<void(std::stop_token)> body) {
    std::jthread old;
    {
        std::lock_guard lock(mu_);
        old = std::move(epc_);
        if (!stopRequested_.load()) epc_ = std::jthread(std::move(body));
    }
    // `old` is stopped and joined here: a new recurring check ends the previous one first.
}

void Session::StopEpc() {
    std::jthread old;
    {
        std::lock_guard lock(mu_);
        old = std::move(epc_);
    }
}

void Session::SetWatcher(std::function<void()> stop) {
    std::function<void()> old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(watcherStop_, std::move(stop));
    }
    if (old) old();
}

void Session::EndTasks() {
    StopTransport();
    std::function<void()> watcher;
    std::jthread epc;
    {
        std::lock_guard lock(mu_);
        watcher = std::exchange(watcherStop_, nullptr);
        // The recurring check never runs a stop itself (it asks the task group), so it is never the
        // calling thread here.
        epc = std::move(epc_);
    }
    if (watcher) watcher();
    // `epc` is stopped and joined as it goes out of scope.
}

// ---- SessionLink ----

std::uint64_t SessionLink::Id() const {
    auto s = session_.lock();
    return s ? s->Id() : 0;
}
bool SessionLink::StopRequested() const {
    auto s = session_.lock();
    return !s || s->StopRequested();
}
request::Context SessionLink::Context() const {
    auto s = session_.lock();
    if (s) return s->Ctx();
    auto c = request::Context::Background();
    c.Cancel();
    return c;
}
bool SessionLink::Connected() {
    auto s = session_.lock();
    return s && s->Owner().sessionConnected(s);
}
void SessionLink::SetupFailed() {
    if (auto s = session_.lock()) s->Owner().sessionSetupFailed(s);
}
void SessionLink::RequestStop() {
    if (auto s = session_.lock()) s->Owner().postStop(s->Id(), "");
}
void SessionLink::RequestCancel() {
    if (auto s = session_.lock()) s->Owner().postCancel(s->Id());
}
void SessionLink::RequestReconnect() {
    if (auto s = session_.lock()) s->Owner().postReconnect(s);
}

namespace {
// One value of the session's connection, or the empty value once the session is gone.
template <class T>
T connValue(const std::weak_ptr<Session>& session, T Connection::*member) {
    auto s = session.lock();
    return s ? s->Conn().*member : T{};
}
}  // namespace

std::string SessionLink::Server() const { return connValue(session_, &Connection::server); }
std::string SessionLink::Host() const { return connValue(session_, &Connection::host); }
std::string SessionLink::Port() const { return connValue(session_, &Connection::port); }
std::string SessionLink::TrustCert() const { return connValue(session_, &Connection::trustCert); }
std::string SessionLink::SessionId() const { return connValue(session_, &Connection::sessionId); }
setting::Proxy SessionLink::Proxy() const { return connValue(session_, &Connection::proxy); }

// ---- Controller ----

Controller::Controller(Options options, LoginHooks login, HostHooks host)
    : options_(std::move(options)), login_(std::move(login)), host_(std::move(host)) {
    // The start options hold the password in clear: they are kept sealed under a key of this process.
    auto key = crypto::RandomBytes(32);
    passphrase_ = key ? kv::Base64Encode(*key) : std::string();
    machine_.SetConnectedActions([this] { connectedActions(); });
}

Controller::~Controller() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        s = current_;
    }
    // A reconnect waiting in the group ends once its session is stopped.
    if (s) s->RequestStop();
    tasks_.JoinAll();
    {
        std::lock_guard lock(mu_);
        s = std::move(current_);
    }
    if (s) s->EndTasks();
}

void Controller::Configure(Options options, LoginHooks login, HostHooks host) {
    std::lock_guard lock(mu_);
    options_ = std::move(options);
    login_ = std::move(login);
    host_ = std::move(host);
}

void Controller::RegisterTransport(const std::string& protocol, TransportFactory factory) {
    std::lock_guard lock(mu_);
    options_.transports[lower(protocol)] = std::move(factory);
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

void Controller::setOption(std::string_view options) {
    auto sealed = crypto::Encrypt(options, passphrase_);
    if (!sealed) logger::Errorf("Failed to cache tunnel option: {}\n", sealed.error());
    std::lock_guard lock(mu_);
    cachedStartOptions_ = sealed ? *sealed : std::string();
}

std::string Controller::option() const {
    std::string sealed;
    {
        std::lock_guard lock(mu_);
        sealed = cachedStartOptions_;
    }
    auto plain = crypto::Decrypt(sealed, passphrase_);
    if (!plain) {
        logger::Errorf("Failed to get tunnel option: {}\n", plain.error());
        return {};
    }
    return *plain;
}

void Controller::applyProxy(const Json& options) {
    auto it = options.find("proxy");
    if (it == options.end()) {
        logger::Errorf("Failed to unmarshal current proxy:{}\n", "unexpected end of JSON input");
        return;
    }
    if (it->is_null()) return;
    if (!it->is_object()) {
        logger::Errorf("Failed to unmarshal current proxy:{}\n", "the proxy is not a JSON object");
        return;
    }
    std::lock_guard lock(mu_);
    setting::Proxy p = proxy_;  // decoded over the values already held
    for (const char* name : {"server", "port", "username", "password", "bypass"}) {
        auto m = it->find(name);
        if (m != it->end() && !m->is_null() && !m->is_string()) {
            logger::Errorf("Failed to unmarshal current proxy:{}\n", fmt::format("{} is not a text", name));
            return;
        }
    }
    if (auto m = it->find("enabled"); m != it->end() && !m->is_null()) {
        if (!m->is_boolean()) {
            logger::Errorf("Failed to unmarshal current proxy:{}\n", "enabled is not a boolean");
            return;
        }
        p.enabled = m->get<bool>();
    }
    auto set = [&](const char* name, std::string& field) {
        if (auto m = it->find(name); m != it->end() && m->is_string()) field = m->get<std::string>();
    };
    set("server", p.server);
    set("port", p.port);
    set("username", p.username);
    set("password", p.password);
    set("bypass", p.bypass);
    proxy_ = std::move(p);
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
    const auto timeout = optionsCopy().requestTimeout;
    std::weak_ptr<Session> w = s;
    env.newRequest = [w, timeout] {
        if (auto s = w.lock()) return s->NewRequest(timeout);
        return std::move(request::NewRequest().SetTimeout(timeout));
    };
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
    const auto timeout = optionsCopy().requestTimeout;
    env.newRequest = [timeout] { return std::move(request::NewRequest().SetTimeout(timeout)); };
    const auto login = loginCopy();
    env.loginMode = login.loginMode ? login.loginMode() : 0;
    env.connected = machine_.Current() == State::CONNECTED;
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

kv::Result<void> Controller::fallbackToSecondaryProtocols(const std::shared_ptr<Session>& s,
                                                          const ApplianceEnv& env,
                                                          const std::vector<std::string>& protocols) {
    if (protocols.empty()) return kv::Fail("no secondary protocol");
    for (const auto& name : protocols) {
        s->SetProtocol(name);
        logger::Infof("Fallback to tun manager for protocol {}\n", name);
        auto params = fetchVPNParams(env, name);
        if (!params) return std::unexpected(params.error());
        if (auto t = newTun(s, name); !t)
            return kv::Fail(fmt::format("failed to init tun for protocol '{}': {}", name, t.error()));
        auto started = s->GetTransport()->Start(*params, SessionLink(s));
        if (started) return {};
        logger::Errorf("Failed to start tun manager for protocol {}, the err is {}\n", name, started.error());
    }
    return kv::Fail("failed to start tunnel with secondary protocol");
}

std::optional<std::string> Controller::upgradeCheck(const std::shared_ptr<Session>& s, bool disableZorvik) {
    const Options opts = optionsCopy();
    if (disableZorvik) {
        logger::Infof("Upgrade check is skipped for this connection\n");
        return std::nullopt;
    }
    if (!checkInstallViaTgz(opts.markerFile)) {
        logger::Infof("Upgrade check is skipped: not installed from the archive\n");
        return std::nullopt;
    }
    const std::string local =
        getLocalHexVersion(opts.version.empty() ? std::string(appinfo::kVersion) : opts.version);
    logger::Infof("Current version: {}\n", local);
    const auto login = loginCopy();
    const ApplianceEnv env = sessionEnv(s);
    KvVersion v;
    if (auto got = fetchKvVersion(env, login.serverType ? login.serverType() : 0); got) {
        v = *got;
    } else {
        logger::Errorf("Failed to get kv version, the err is {}\n", got.error());
    }
    logger::Infof("The kv version api response is {}\n", v.String());
    if (v.linuxMinGoodVer.empty() || v.linuxVer.empty() || v.linuxVer == "0x00000000") {
        logger::Infof("No valid version information, skip the upgrade check\n");
        return std::nullopt;
    }
    const std::string minGood = lower(v.linuxMinGoodVer);
    const std::string offered = lower(v.linuxVer);
    const bool allowDisable = v.krAllowDisableUpdate == 1;
    const bool goodEnough = biggerOrEqualVersion(local, minGood);
    bool userDisabled = false;
    if (allowDisable || !goodEnough) {
        auto cfg = setting::GetConfig(opts.settingFile);
        if (!cfg) {
            logger::Errorf("Failed to get config, the err is {}\n", cfg.error());
            return std::string("{}");
        }
        userDisabled = cfg->disableZorvik.value_or(false);
    }
    if (goodEnough) {
        if (allowDisable && userDisabled) return std::nullopt;
        if (!biggerVersion(offered, local)) return std::nullopt;
    } else if (allowDisable && userDisabled) {
        return failedToStartTunnel(locale::Translate("tunnelNeedUserUpgrade"));
    }
    if (auto d = downloadKv(env, opts.archiveFile, opts.downloadTimeout); !d) {
        logger::Errorf("Failed to download Koravel.tgz, the err is {}\n", d.error());
        logger::Infof("Skip the upgrade, connect with the installed version\n");
        return std::nullopt;
    }
    if (goodEnough)
        logger::Infof("Koravel.tgz is downloaded successfully\n");
    else
        logger::Infof("Koravel installer is downloaded successfully\n");
    if (auto c = copyFile(opts.installedScript, opts.scriptCopy); !c) {
        logger::Errorf("{}\n", c.error());
        return failedToStartTunnel(locale::Translate("tunnelUpgradeFailed"));
    }
    if (auto p = startProcess(opts.scriptCopy); !p) {
        logger::Errorf("{}\n", p.error());
        return failedToStartTunnel(locale::Translate("tunnelUpgradeFailed"));
    }
    Json content = Json::object();
    content["zorvik"] = true;
    return encode(reply(Status::API_OK, machine_.Current(), std::move(content)));
}

std::string Controller::Start(std::string_view startOptions) {
    std::lock_guard op(opMu_);
    return startLocked(startOptions);
}

std::string Controller::startLocked(std::string_view startOptions) {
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
    c.trustCert = text(o, "trustCert");
    const bool disableZorvik =
        o.contains("disableZorvik") && o["disableZorvik"].is_boolean() && o["disableZorvik"].get<bool>();
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        c.proxy = proxy_;
        s = std::make_shared<Session>(++nextId_, *this);
        s->SetConn(c);
        current_ = s;
    }
    if (machine_.Current() != State::RECONNECTING) machine_.Update(State::CONNECTING);

    if (auto r = upgradeCheck(s, disableZorvik)) return *r;

    const auto login = loginCopy();
    const Options opts = optionsCopy();
    if (auto epc = login.epcSetting ? login.epcSetting() : std::nullopt; epc && epc->recurringMode != 0) {
        logger::Infof("EPC Recurring is enabled\n");
        const auto period = opts.epcPeriodUnit * epc->recurringPeriod;
        std::weak_ptr<Session> w = s;
        s->StartEpc([this, w, period](std::stop_token st) { epcLoop(w, period, st); });
    }

    const ApplianceEnv env = sessionEnv(s);
    auto fetched = fetchVPNParams(env, c.protocol);
    if (!fetched) {
        logger::Errorf("Failed to get VPN params, the err is {}\n", fetched.error());
        return failedToStartTunnel(IsVpnParamsError(fetched.error())
                                       ? fetched.error().message
                                       : locale::Translate("tunnelFetchVPNParametersFailed"));
    }
    Json params = parseObject(*fetched);
    if (text(params, "clientIPv6").empty()) params["allowedIPsv6"] = "";
    {
        Json shown = params;
        shown.erase("clientPrivateKey");
        logger::Debugf("The client params are {}\n", encode(shown));
    }
    const auto& cache = params["krCacheUsernamePassword"];
    cacheUsernamePassword_.store(cache.is_number_integer() ? cache.get<std::uint64_t>() : 0);

    const HostHooks host = hostCopy();
    if (host.addRouteToAppliance) {
        if (auto r = host.addRouteToAppliance(c.host, c.proxy); !r) {
            logger::Errorf("Failed to add appliance route: {}\n", r.error());
            return failedToStartTunnel(locale::Translate("tunnelAddApplianceRoutesFailed"));
        }
    }

    const std::string selected = text(params, "selectedProtocol");
    s->SetProtocol(selected);
    if (!newTun(s, selected)) {
        logger::Errorf("Failed to init tun for protocol {}\n", selected);
        return failedToStartTunnel(locale::Translate("tunnelNoValidProtocol"));
    }
    if (auto started = s->GetTransport()->Start(params.dump(), SessionLink(s)); !started) {
        logger::Errorf("Failed to start tun manager for protocol {}, the err is {}\n", selected,
                       started.error());
        auto fb = fallbackToSecondaryProtocols(s, env, secondaryList(params["secondaryProtocol"]));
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
                                 std::source_location where) {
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
    if (!matches(s, only)) return {};

    logger::Infof("Stop tunnel\n");
    stopping_.store(true);
    logger::Debugf("The stop function is called from  {} (file {} Line No.{})\n", where.function_name(),
                   where.file_name(), where.line());
    machine_.Update(State::DISCONNECTING);

    auto lo = logout(plainEnv());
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
    if (o.contains("epcFailed") && o["epcFailed"].is_boolean() && o["epcFailed"].get<bool>()) {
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
    tasks_.Spawn([this, id] { stopImpl(id, {}, std::source_location::current()); });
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

void Controller::StopForLogout() {
    const State st = machine_.Current();
    if (st == State::CONNECTED || st == State::CONNECTING || st == State::RECONNECTING) Stop();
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
    logger::Debugf("tun statistics: {}\n", encode(ToJson(st)));
    return st;
}

bool Controller::sessionConnected(const std::shared_ptr<Session>& s) {
    tlsConnectingSession = s.get();
    const bool ok = machine_.Update(State::CONNECTED, [&] { return !s->StopRequested() && isCurrent(*s); });
    tlsConnectingSession = nullptr;
    return ok;
}

void Controller::sessionSetupFailed(const std::shared_ptr<Session>& s) {
    machine_.Update(State::DISCONNECTED, [&] { return !s->StopRequested() && isCurrent(*s); });
}

void Controller::postStop(std::uint64_t id, std::string options) {
    tasks_.Spawn(
        [this, id, options = std::move(options)] { stopImpl(id, options, std::source_location::current()); });
}

void Controller::postCancel(std::uint64_t id) {
    tasks_.Spawn([this, id] { cancelImpl(id); });
}

void Controller::postReconnect(std::weak_ptr<Session> session) {
    tasks_.Spawn([this, session] {
        if (auto s = session.lock()) reconnect(s);
    });
}

void Controller::epcLoop(std::weak_ptr<Session> session, std::chrono::nanoseconds period,
                         std::stop_token stop) {
    int idle = 0;
    if (!recurringEPCRunning_.compare_exchange_strong(idle, 1)) {
        logger::Debugf("EPC recurring thread is running\n");
        return;
    }
    struct Running {
        std::atomic<int>& flag;
        ~Running() { flag.exchange(0); }
    } running{recurringEPCRunning_};
    logger::Infof("EPC recurring thread started\n");
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        {
            std::unique_lock lock(m);
            cv.wait_until(lock, stop, next, [] { return false; });
        }
        if (stop.stop_requested()) {
            logger::Infof("Received ticker done singal in recurring epc check\n");
            return;
        }
        logger::Infof("EPC recurring task is running, start to evaluate epc\n");
        const auto login = loginCopy();
        std::string result;
        std::optional<kv::Error> err = kv::Error("no endpoint-check evaluation");
        if (login.evaluate) std::tie(result, err) = login.evaluate();
        if (err) logger::Errorf("EPC recurring error: {}\n", *err);
        const Json j = parseObject(result);
        const bool hasStatus = j.contains("epcStatus") && j["epcStatus"].is_string();
        const std::string status = hasStatus ? j["epcStatus"].get<std::string>() : std::string();
        logger::Infof("EPC status: {}\n", status);
        if (err || !hasStatus || status == "failed") {
            logger::Infof("EPC check failed, vpn should be disconnected...\n");
            onErrorHooks(locale::Translate("tunnelEPCFailed"));
            auto s = session.lock();
            if (machine_.Current() == State::CONNECTED) {
                // The stop joins this task, so it runs in a task of its own.
                if (s) postStop(s->Id(), kEpcFailedOptions);
            } else if (s) {
                machine_.Update(State::DISCONNECTED, [&] { return isCurrent(*s); });
            }
        }
        next = std::chrono::steady_clock::now() + period;
    }
}

void Controller::connectedActions() {
    // Credentials by the appliance's caching policy; no policy stores a password.
    const std::uint64_t policy = cacheUsernamePassword_.load();
    logger::Debugf("krCacheUsernamePassword is {}\n", policy);
    const std::string opts = option();
    const Json o = parseObject(opts);
    const std::string id = text(o, "id");
    switch (policy) {
        case 0:
            break;
        case 1:
            profile::SaveUsernameAndPassword(id, text(o, "username"), text(o, "password"));
            break;
        case 2:
            profile::SaveUsernameAndPassword(id, text(o, "username"), "");
            break;
        case 3:
            profile::SaveUsernameAndPassword(id, "", "");
            break;
        default:
            logger::Errorf("Unknown value for krCacheUsernamePassword\n");
            break;
    }
    profile::SwitchDefaultProfile("{\"profile\": " + opts + "}");

    Session* s = tlsConnectingSession;
    const auto timeout = optionsCopy().requestTimeout;
    const std::string folder = optionsCopy().postScriptDir;
    script::RequestMaker maker = [s, timeout] {
        request::Request r =
            s ? s->NewRequest(timeout) : std::move(request::NewRequest().SetTimeout(timeout));
        r.UseIpServer();  // the state is CONNECTED
        return r;
    };
    std::vector<std::string> lines;
    for (const auto& option : script::FetchPostScriptOptions(maker)) {
        if (option.type == script::kTypeRemote) {
            for (auto& p : script::DownloadServerScript(maker, option.scripts, folder))
                lines.push_back(std::move(p));
        } else if (option.type == script::kTypeLocal) {
            lines.push_back(option.dir.empty()
                                ? fmt::format("{} {}", option.path, option.args)
                                : fmt::format("cd {} && {} {}", option.dir, option.path, option.args));
        }
    }
    logger::Debugf("The post connection scripts are: [{}]\n", fmt::join(lines, " "));
    machine_.SetPendingScriptsLocked(std::move(lines));
}

}  // namespace tunnel
