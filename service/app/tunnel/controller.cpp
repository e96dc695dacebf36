/*
 * Takes the tunnel down and holds what a start, a stop and a reconnect share: the settings, the
 * hooks, the request environments and the current session. A stop or cancel marks the session
 * stopped under mu_, waits for opMu_, and then looks the session up again, since the holder before
 * it may have finished or replaced it. Then the transport, the watcher and the route go, and
 * DISCONNECTED is published last. Requests that come from a session are handed to the task group
 * with the session's id or a weak pointer, so a late one cannot end a successor. Hooks and options
 * are copied under mu_ and used after it is released.
 */
#include "service/app/tunnel/controller.h"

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
constexpr const char* kEPCBlockToken = "RVG_AUTHENTICATION_ERROR_EPC_BLOCK";
constexpr const char* kQuarantineLocation = "https://{}/cgi-bin/epcquarantine?action=show";

// "status" and "location" of a logout reply.
std::pair<std::string, std::string> logoutStatus(const kv::Result<std::string>& lo) {
    // A failed logout gives two empty strings, so the callers compare the status and need no error
    // branch of their own.
    if (!lo) return {};
    Json j = parseObject(*lo);
    return {text(j, "status"), text(j, "location")};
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

// Marks the session stopped, waits for the group's tasks, then ends what the session still runs.
// mu_ is released before the wait because the tasks lock it themselves and could not finish
// otherwise.
Controller::~Controller() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        s = current_;
    }
    // A reconnect waiting in the group ends once its session is stopped.
    if (s) s->RequestStop();
    // The tasks may still be inside stopImpl or cancelImpl, which read current_, so it is emptied
    // after this wait and not before.
    tasks_.Wait();
    {
        std::lock_guard lock(mu_);
        s = std::move(current_);
    }
    // A stop leaves its finished session in current_, so EndTasks can run here a second time for
    // the same session and must stand that.
    if (s) s->EndTasks();
}

// The options are replaced whole: transports registered and reconnect timings set before this call
// are gone unless the new options carry them. An operation under way keeps the copies it has
// already taken.
void Controller::Configure(Options options, LoginHooks login, HostHooks host, ProfileHooks profile) {
    std::lock_guard lock(mu_);
    options_ = std::move(options);
    login_ = std::move(login);
    host_ = std::move(host);
    profile_ = std::move(profile);
}

// The key is lower-cased here and in the lookup, so "SSLVPN" and "sslvpn" name one entry; a second
// registration replaces the first.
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

// The four copies below let callers run hooks and requests without mu_. The mutex is not
// recursive, so a hook that called back into the controller while it was held would block for
// ever.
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

// Without an id any session matches, even none. With an id, no session counts as 0: a request for
// 3 is dropped when session 4 is current, and one for 0 goes on while there is still no session.
bool Controller::matches(const std::shared_ptr<Session>& s, std::optional<std::uint64_t> only) const {
    if (!only) return true;
    if ((s ? s->Id() : 0) != *only) return false;
    // A finished session stays in current_, so the id alone would let a second queued stop log out
    // and clean up again.
    return !(s && s->stopDone.load());
}

// The closures hold the session weakly, so an environment kept for long does not keep the session
// alive. Once the session is gone, requests fall back to a plain one on the options' client with
// the same limit.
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
    // A snapshot, as is the login mode: an environment made before the tunnel connects keeps
    // saying false.
    env.connected = machine_.Current() == State::CONNECTED;
    env.setSessionId = [w](const std::string& id) {
        if (auto s = w.lock()) s->SetSessionId(id);
    };
    return env;
}

// For requests that belong to no session, such as the logout after a failed start. Each request
// gets the full request timeout for itself.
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

ApplianceEnv Controller::plainEnvWithin(std::chrono::milliseconds limit, const std::shared_ptr<Session>& s) {
    ApplianceEnv env = plainEnv();
    if (s && s->HttpClient()) env.client = s->HttpClient();  // the logout of the session's own login
    // The context is made once, here, and captured, so the limit runs from this point for all
    // requests together: with 5 s given and 3 s used by the first, the second has 2 s left.
    env.newRequest = [ctx = request::Context::WithTimeout(limit), client = env.client] {
        return std::move(plainRequest(client).SetContext(ctx));
    };
    return env;
}

// The state changes before the logout, so a state query sees the failure while the logout still
// waits for the appliance. A failed logout is logged and does not change the reply beyond leaving
// the logout link out.
std::string Controller::failedToStartTunnel(const std::string& message) {
    machine_.Update(State::CONNECTING_FAILED);
    logger::Debugf("Failed to start tunnel, trying to logout\n");
    auto lo = logout(plainEnv());
    if (!lo) logger::Errorf("Failed to logout, the error is {}\n", lo.error());
    logger::Infof("Logout result: {}\n", mask::ForLog(lo ? *lo : std::string()));
    Json content = Json::object();
    content["defaultMessage"] = message;
    if (auto [status, location] = logoutStatus(lo); status == kNeedSendSLO && !location.empty())
        content["samlLogoutURL"] = location;
    return encode(reply(Status::API_ERR, machine_.Current(), std::move(content)));
}

std::string Controller::Stop(std::string_view options, std::source_location where) {
    return stopImpl(std::nullopt, options, where);
}

// Returns an empty string when the session asked for is no longer the one to stop; otherwise the
// encoded reply. It holds opMu_ to the end, so a start or cancel that takes that lock waits until
// the host is back.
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
    // After Cancel(true) the state is CANCELING and this update is not taken: the recorded changes
    // go from CANCELING straight to DISCONNECTED.
    machine_.Update(State::DISCONNECTING);

    // The logout is bounded as a whole; whatever it ends with, the host is taken back below.
    const auto limit = logoutLimit ? *logoutLimit : optionsCopy().stopLogoutTimeout;
    auto lo = logout(plainEnvWithin(limit, s));
    if (!lo) logger::Errorf("Failed to log out, the err is {}\n", lo.error());
    logger::Infof("User logout result: {}\n", mask::ForLog(lo ? *lo : std::string()));

    const Connection c = s ? s->Conn() : Connection{};
    const HostHooks host = hostCopy();
    if (host.deleteApplianceRoute) {
        if (auto d = host.deleteApplianceRoute(c.host); !d) logger::Errorf("{}\n", d.error());
    }
    // Must come before DISCONNECTED is published: whoever sees that state may rely on the
    // transport being down.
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
    // Set while opMu_ is still held, so a stop or cancel with this id queued behind it fails
    // matches() and returns without touching the host.
    if (s) s->stopDone.store(true);
    stopping_.store(false);

    // NEED_SEND_SLO goes into this reply alone; the machine itself is at DISCONNECTED by now.
    if (status == kNeedSendSLO) {
        Json content = Json::object();
        content["samlLogoutURL"] = location;
        return encode(reply(Status::API_OK, State::NEED_SEND_SLO, std::move(content)));
    }
    return encode(reply(Status::API_OK, machine_.Current()));
}

// With the flag the caller gets the CANCELING reply at once, and a full stop, logout included,
// runs in the background. Without it the session is ended before the return, with no logout and no
// reply.
std::optional<std::string> Controller::Cancel(bool flag) {
    logger::Infof("Cancel tunnel\n");
    cancelRequested_.store(true);
    if (!flag) {
        cancelImpl(std::nullopt);
        return std::nullopt;
    }
    machine_.Update(State::CANCELING);
    // Stays 0 when there is no session. The id is taken now because another session may be current
    // by the time the task runs.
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

// The id pins the session seen now, so one started later is left alone. Without a session no id is
// passed, and the stop takes whatever is current once it has the lock.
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

// Does not take opMu_, so a long start or stop does not hold it up; the shared pointer keeps the
// session alive while its transport is asked.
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

// The conditions are checked twice: here, to spare the downloads for a session already stopped,
// and again inside the update, because a stop or a replacement can come while the downloads run.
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
