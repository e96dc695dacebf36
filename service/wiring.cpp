/*
 * Makes the service's components, joins them and cleans the host before and after they serve. A
 * request goes from the dispatcher to a thin adapter, which passes it to its component, with the
 * caller's uid where rights depend on it. In the other direction the tunnel reaches the login, the
 * host route and the profile store through hooks, so it needs no knowledge of them. JoinComponents
 * has to run before the first request and RemoveHostLeftovers before the listener opens;
 * StopTunnelForShutdown comes last, when the process is about to end.
 */
#include "service/wiring.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/kv/files.h"
#include "common/kv/ipv4_mapped.h"
#include "common/kv/unique_fd.h"
#include "service/app/cert/cert.h"
#include "service/app/dtls/dtls.h"
#include "service/app/epc/epc.h"
#include "service/app/epc/opswat.h"
#include "service/app/info/about.h"
#include "service/app/info/build_info.h"
#include "service/app/ipc/listener.h"
#include "service/app/kvapp/kvapp.h"
#include "service/app/log/log.h"
#include "service/app/login/login.h"
#include "service/app/login/manager.h"
#include "service/app/profile/profile.h"
#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/setting/setting.h"
#include "service/app/sslvpn/sslvpn.h"
#include "service/app/tunnel/address.h"
#include "service/app/tunnel/controller.h"
#include "service/app/tunnel/tunnel.h"
#include "service/app/wireguard/wireguard.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/apphost_route.h"
#include "service/pkg/netconf/leftovers.h"
#include "service/pkg/netconf/watcher.h"
#include "service/pkg/smartcard/smartcard.h"
#include "service/tunnel_ports.h"

namespace service {

namespace {

// A handler that answers the empty text could not decode its request: no reply.
std::optional<std::string> replyOf(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The proxy as the appliance route needs it: enabled, and its server as an IP address text.
netconf::ProxyRoute proxyRoute(const setting::Proxy& proxy) {
    netconf::ProxyRoute route;
    route.enabled = proxy.enabled;
    // The server text of a proxy that is switched off is not parsed, so a malformed one cannot
    // spoil the route.
    if (!proxy.enabled) return route;
    auto parsed = tunnel::parseIPPort(proxy.server);
    if (!parsed) {
        // The parse error travels inside the route and is left to the route code to judge.
        route.address = std::unexpected(parsed.error());
        return route;
    }
    const auto& ip = parsed->ip;
    char text[INET6_ADDRSTRLEN] = {};
    if (kv::IsIPv4Mapped(ip))
        ::inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
    route.address = std::string(text);
    return route;
}

kv::Result<void> routeResult(const std::expected<void, netconf::RouteError>& r) {
    if (r) return {};
    // The returned error keeps just the message, so the command's output is logged here or lost.
    if (r.error().command)
        logger::Errorf("Failed to add route to appliance: {}, stdout: {}, stderr: {}\n", r.error().Error(),
                       r.error().Stdout(), r.error().Stderr());
    return kv::Fail(r.error().Error());
}

// `route` is the one host route to the appliance (the watcher re-checks it).
tunnel::HostHooks hostHooks(netconf::ApplianceRoute& route) {
    // The hooks hold a reference to the route, which must therefore outlive the controller that
    // gets them. Parts sees to it by declaring the route before the controller.
    tunnel::HostHooks h;
    h.addRouteToAppliance = [&route](const std::string& host, const setting::Proxy& proxy) {
        return routeResult(route.addRouteToAppliance(host, proxyRoute(proxy)));
    };
    h.deleteRouteToAppliance = [&route](const std::string& host,
                                        const setting::Proxy& proxy) -> kv::Result<void> {
        // The outcome of this deletion is not passed on: the tunnel is told of success and goes
        // on.
        route.deleteRouteToAppliance(host, proxyRoute(proxy));
        return {};
    };
    h.deleteApplianceRoute = [&route](const std::string&) -> kv::Result<void> {
        auto r = route.RemoveRoutes();
        // The field is an expected, so a false value means that the removal failed and
        // error.error() holds the reason. The host given to the hook is not used, since
        // RemoveRoutes takes none.
        if (!r.error) {
            logger::Errorf("Failed to delete route to appliance: {}, stdout: {}, stderr: {}\n", r.error.error(),
                           r.out, r.err);
            return std::unexpected(r.error.error());
        }
        return {};
    };
    h.startWatcher = [&route](std::chrono::seconds debounce) -> std::function<void()> {
        std::shared_ptr<netconf::NetworkWatcher> watcher =
            netconf::StartNetworkWatcher(debounce, [&route] { route.checkApplianceRoute(); });
        // With no watcher the caller still gets a function it can call without a check. Otherwise
        // the returned function shares ownership of the watcher and so keeps it alive until the
        // last copy of that function is gone.
        if (!watcher) return [] {};
        return [watcher] { watcher->Cancel(); };
    };
    return h;
}

// The hooks keep references and ask the manager at the moment they are called, so they see the
// login of that moment and not the state at wiring time. The client, the manager and the evaluator
// must outlive the controller.
tunnel::LoginHooks loginHooks(request::Client& client, login::LoginManager& manager, epc::Evaluator& evaluator) {
    tunnel::LoginHooks h;
    h.loginMode = [&manager] { return manager.Mode(); };
    h.serverType = [&manager] { return static_cast<int>(manager.Kind()); };
    h.epcSetting = [&manager]() -> std::optional<tunnel::EPCSetting> {
        auto s = manager.EpcSetting();
        if (!s) return std::nullopt;
        return tunnel::EPCSetting{static_cast<int>(s->recurringMode), static_cast<int>(s->recurringPeriod),
                                  static_cast<int>(s->logDetailMessage), s->showCustomMessage};
    };
    // The recurring endpoint check: the recurring profile, with the SDK as root's logins installed it.
    h.evaluate = [&client, &manager, &evaluator]() -> std::pair<std::string, std::optional<kv::Error>> {
        // The local optional keeps the store alive while the evaluator works with a pointer to it;
        // without a store the evaluator gets null.
        std::optional<cert::Store> mine = manager.Certificates();  // the login owner's
        return evaluator.Evaluate(client, mine ? &*mine : nullptr, std::nullopt);
    };
    h.relogin = [&client](const nlohmann::ordered_json& profile, int loginMode) {
        return TunnelRelogin(client, profile, loginMode);
    };
    return h;
}

// The profile store, as the dispatcher and the application state use it: a request's for its
// caller, the application state's clean-up of temporary profiles for the login's owner.
class ProfileStore final : public ipc::Profiles, public kvapp::Neighbours {
public:
    ProfileStore(profile::ProfileStore& store, request::Client& client, login::LoginManager& manager)
        : store_(store), client_(client), manager_(manager) {}
    std::optional<std::string> Load(std::string_view r, const ipc::Caller& c) override {
        return replyOf(store_.Load(r, c.Uid()));
    }
    std::optional<std::string> Add(std::string_view r, const ipc::Caller& c) override {
        return replyOf(store_.Add(r, c.Uid()));
    }
    std::optional<std::string> Delete(std::string_view r, const ipc::Caller& c) override {
        return replyOf(store_.Delete(r, c.Uid()));
    }
    std::optional<std::string> Edit(std::string_view r, const ipc::Caller& c) override {
        return replyOf(store_.Edit(r, c.Uid()));
    }
    std::optional<std::string> SwitchDefaultProfile(std::string_view r, const ipc::Caller& c) override {
        return replyOf(store_.SwitchDefaultProfile(r, c.Uid()));
    }
    // True for a request that decodes and has a name or a server. One that cannot be decoded, or
    // has both empty, gives false.
    bool Probes(std::string_view r) override {
        auto p = profile::DecodeRequest(r);
        return p && (!p->name.empty() || !p->server.empty());
    }

    // The login owner's own temporary profiles; another user's stay.
    void DeleteTemporaryProfiles() override { store_.DeleteTemporaryProfiles(manager_.Owner()); }
    void ResetProxyAuthFailedCount() override { client_.ResetProxyAuthFailedCount(); }

private:
    profile::ProfileStore& store_;
    request::Client& client_;
    login::LoginManager& manager_;
};

// In this namespace the plain name means the adapter, and the component is written
// login::LoginManager; ProfileStore follows the same pattern. Handle carries no caller, so the uid
// behind a login comes in separately through SetOwner.
class LoginManager final : public ipc::Login {
public:
    explicit LoginManager(login::LoginManager& manager) : manager_(manager) {}
    std::optional<std::string> Handle(std::string_view r) override { return manager_.Handle(r); }
    void Reset() override { manager_.Reset(); }
    std::string GetProfile() override { return manager_.HeldProfile(); }
    bool IsPasswordChanged() override { return manager_.passwordChanged; }
    void SetOwner(uid_t owner) override { manager_.SetOwner(owner); }

private:
    login::LoginManager& manager_;
};

class TunnelController final : public ipc::Tunnel {
public:
    explicit TunnelController(tunnel::Controller& controller) : controller_(controller) {}
    std::optional<std::string> Start(const std::string& options) override { return replyOf(controller_.Start(options)); }
    // The caller's source location is handed on, so that the controller sees the place that asked
    // for the stop and not this adapter.
    std::optional<std::string> Stop(std::source_location where) override {
        return replyOf(controller_.Stop({}, where));
    }
    std::optional<std::string> Cancel(bool flag) override { return controller_.Cancel(flag); }
    void StopForLogout(std::source_location where) override { controller_.StopForLogout(where); }
    bool InterruptStart() override { return controller_.InterruptStart(); }
    nlohmann::ordered_json Statistics() override { return tunnel::ToJson(controller_.GetStatistics()); }
    std::optional<nlohmann::ordered_json> PostScriptsOption() override {
        auto option = controller_.GetPostScriptsOption();
        if (!option) return std::nullopt;
        return tunnel::ToJson(*option);
    }

private:
    tunnel::Controller& controller_;
};

// Serves one interface of the dispatcher from two components: settings requests go to the settings
// store, the proxy credential and the login's server to the HTTP client.
class ApplianceClient final : public ipc::Client {
public:
    ApplianceClient(request::Client& client, setting::Store& settings)
        : client_(client), settings_(settings) {}
    std::optional<std::string> GetSetting(std::string_view r, const ipc::Caller& c) override {
        return replyOf(settings_.Get(r, c.Uid()));
    }
    std::optional<std::string> SetSetting(std::string_view r, const ipc::Caller& c) override {
        return replyOf(settings_.Update(r, c.Uid()));
    }
    std::optional<std::string> ProxyAuth(std::string_view r, const ipc::Caller& c) override {
        return replyOf(client_.SetProxyAuthCredential(r, c.Uid()));
    }
    void BeginLogin(const std::string& server, const std::optional<setting::Config>& config,
                    std::int64_t owner) override {
        // The renewal comes first, so that the server is set on the client this login will use.
        client_.Renew(config, owner);
        client_.SetServer(server);
    }
    bool CheckBypassRule(const std::string& server) override { return client_.CheckBypassRule(server); }
    kv::Result<setting::Config> GetConfig() override { return settings_.GetConfig(); }

private:
    request::Client& client_;
    setting::Store& settings_;
};

// Each call asks the store for a view bound to the caller's uid, so the adapter keeps no caller
// between requests. The answers are passed on without replyOf.
class CertificateStore final : public ipc::Certificates {
public:
    explicit CertificateStore(cert::Store& store) : store_(store) {}
    std::optional<std::string> Load(std::string_view r, const ipc::Caller& c) override {
        return store_.ForRequests(c.Uid()).LoadCertBaseInfoApi(r);
    }
    std::optional<std::string> Add(std::string_view r, const ipc::Caller& c) override {
        return store_.ForRequests(c.Uid()).AddCertApi(r);
    }
    std::optional<std::string> Delete(std::string_view r, const ipc::Caller& c) override {
        return store_.ForRequests(c.Uid()).DeleteCertApi(r);
    }

private:
    cert::Store& store_;
};

class InfoAndLogs final : public ipc::Info {
public:
    std::optional<std::string> About() override { return replyOf(appinfo::Load()); }
    std::optional<std::string> ClearLogs(const ipc::Caller& c) override { return replyOf(applog::Clear(c.Uid())); }
};

}  // namespace

// Declared in this order so that each part is made before the parts that refer to it.
struct Application::Parts {
    // Destruction runs the other way round: the dispatcher goes first, then the adapters, then the
    // components they refer to.
    setting::Store settings;
    request::Client httpClient;
    profile::ProfileStore profileStore;
    login::LoginManager loginManager;
    // Over the fixed paths and the smart cards of the machine.
    cert::Store certStore{
        cert::Options{.cards = [] { return smartcard::LoadClientCertListFromSmartCard(); }}};
    // The endpoint check over the SDK's fixed paths; the login and the tunnel's recurring check use it.
    epc::epcOpswatMgr opswat;
    epc::Evaluator evaluator{epc::Options{}, opswat};
    // The one host route to the appliance, recorded in its fixed file.
    netconf::ApplianceRoute applianceRoute{netconf::SystemRunner(), std::string(netconf::kAppHostRouteFile),
                                           std::string_view(appinfo::kMode) == "debug"};
    // The tunnel's control plane: its sessions, state machine and reconnect.
    tunnel::Controller tunnelController;
    // From here on come the adapters over the components above. The dispatcher is given these and
    // the application state, so a new kind of request needs an adapter method as well as a
    // component that serves it.
    ProfileStore profiles{profileStore, httpClient, loginManager};
    LoginManager login{loginManager};
    TunnelController tunnel{tunnelController};
    ApplianceClient client{httpClient, settings};
    InfoAndLogs info;
    CertificateStore certificates{certStore};
    kvapp::App state{&profiles};
    // The neighbours are plain pointers without ownership, so the dispatcher stands last, after
    // everything it points to.
    ipc::Dispatcher dispatcher{state, ipc::Neighbours{.profiles = &profiles,
                                                      .login = &login,
                                                      .tunnel = &tunnel,
                                                      .client = &client,
                                                      .info = &info,
                                                      .certificates = &certificates}};
};

Application::Application() : parts_(std::make_unique<Parts>()) {}
// Defined here, where Parts is a complete type, because the unique_ptr cannot delete it where it
// is merely declared.
Application::~Application() = default;

kvapp::App& Application::State() { return parts_->state; }
ipc::Dispatcher& Application::Dispatcher() { return parts_->dispatcher; }
request::Client& Application::HttpClient() { return parts_->httpClient; }
setting::Store& Application::Settings() { return parts_->settings; }
profile::ProfileStore& Application::Profiles() { return parts_->profileStore; }
tunnel::Controller& Application::Tunnel() { return parts_->tunnelController; }

// The links form a circle that constructors alone could not close: the application state uses the
// profiles adapter, that one asks the login manager for the owner, and the manager reports back to
// the state. So the parts are made first and the way back is added here as hooks.
void Application::JoinComponents() {
    kvapp::App& state = parts_->state;
    request::Client& client = parts_->httpClient;
    login::LoginManager& manager = parts_->loginManager;
    manager.UseClient(client);
    manager.UseCertificates(parts_->certStore);
    manager.UseEvaluator(parts_->evaluator);
    tunnel::Controller& tunnel = parts_->tunnelController;
    tunnel::Options tunnelOptions;
    tunnelOptions.client = &client;
    profile::ProfileStore& profiles = parts_->profileStore;
    // The owner is read when the tunnel connects, not now, since no login has begun yet; the
    // profile is thus stored for the user whose login brought the tunnel up.
    auto onConnected = [&profiles, &manager](const tunnel::ConnectedProfile& connected) {
        TunnelConnected(profiles, manager.Owner(), connected);
    };
    tunnel.Configure(std::move(tunnelOptions),
                     loginHooks(client, manager, parts_->evaluator),
                     hostHooks(parts_->applianceRoute), tunnel::ProfileHooks{.onConnected = onConnected});
    // The mode is passed as a function for the same reason: it belongs to a login that comes
    // later.
    tunnel.RegisterTransport(
        "wireguard",
        wireguard::Factory({.client = &client, .loginMode = [&manager] { return manager.Mode(); }}));
    sslvpn::Options sslvpnOptions;
    sslvpnOptions.client = &client;
    tunnel.RegisterTransport("sslvpn", sslvpn::Factory(std::move(sslvpnOptions)));
    dtls::Options dtlsOptions;
    dtlsOptions.client = &client;
    tunnel.RegisterTransport("dtlsvpn", dtls::Factory(std::move(dtlsOptions)));
    // The tunnel and the login manager both get hooks made by the same state object, so changes on
    // either side meet in one application state.
    tunnel.OnAfterStateUpdate(state.MakeStateHook());
    tunnel.OnTunnelContentUpdate(state.MakeContentHook());
    manager.addStateHook(state.MakeStateHook());
    manager.addContentHook(state.MakeContentHook());
    manager.addEndHook(state.MakeLoginEndHook());
}

namespace {

// The temporary files of the stores' atomic writes that a killed run left in their folders.
void removeStoreLeftovers() {
    // The helper works from the path of the finished file, so a further store that writes
    // atomically has to be added to this list to have its leftovers removed.
    for (const char* store :
         {setting::kSettingFile, profile::kProfileFile, cert::kCertFile, info::kDeviceIdFile}) {
        auto removed = kv::RemoveAtomicWriteLeftovers(store);
        if (!removed) {
            logger::Errorf("Failed to remove the temporary files left beside {}: {}\n", store,
                           removed.error());
            // One folder that fails does not keep the others from being cleaned.
            continue;
        }
        for (const std::string& file : *removed)
            logger::Infof("Removed the temporary file {} of an earlier run\n", file);
    }
}

}  // namespace

// Has to run before this process opens its own listener. Afterwards the probe would find the port
// taken by the service itself and skip the clean-up.
void RemoveHostLeftovers() {
    // A second instance must not take down the tunnel of the one that serves: it could not listen
    // anyway. A listening socket refuses the bind even with SO_REUSEADDR.
    kv::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // If no socket can be made the question stays open, and the clean-up goes ahead.
    if (probe) {
        // Without this option, connections of an earlier run that still linger in TIME_WAIT could
        // make the bind fail, and a free port would pass for one in use.
        int on = 1;
        ::setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(ipc::kListenPort);
        ::inet_pton(AF_INET, ipc::kListenHost, &addr.sin_addr);
        // Just EADDRINUSE counts as another instance; a bind that fails for a different reason
        // does not hold up the clean-up. The test of errno follows the bind directly, before
        // another call can change it.
        const bool inUse =
            ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
        // Gives the port back at once, because the listener binds to it soon after.
        probe.Reset();
        if (inUse) {
            logger::Infof("The local port is in use, the host is left as it is\n");
            return;
        }
    }
    wireguard::RemoveLeftovers();
    netconf::RemoveLeftovers();
    removeStoreLeftovers();
}

// Waits for the stop at most `limit`, which is why the stop runs on a thread of its own. When the
// time runs out that thread goes on using `tunnel`, so the caller must keep the controller alive
// and end the process.
void StopTunnelForShutdown(tunnel::Controller& tunnel, std::chrono::seconds limit) {
    const tunnel::State st = tunnel.CurrentState();
    // A stop or cancel already under way is waited for: the host is back only once it ends.
    if (st != tunnel::State::CONNECTED && st != tunnel::State::CONNECTING && st != tunnel::State::RECONNECTING &&
        st != tunnel::State::DISCONNECTING && st != tunnel::State::CANCELING)
        return;
    logger::Infof("Stopping the tunnel before the service ends\n");
    struct Done {
        std::mutex mu;  // leaf
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the thread, whose copy keeps the mutex and the condition variable alive if this
    // function gives up and returns first.
    auto done = std::make_shared<Done>();
    std::thread stop([done, &tunnel] {
        logger::Guarded("the tunnel stop at shutdown", [&tunnel] { tunnel.StopForShutdown(); });
        {
            // The flag changes under the mutex, so the change cannot fall between the waiter's
            // look at it and its going to sleep, where the notification would be lost.
            std::lock_guard lock(done->mu);
            done->done = true;
        }
        done->cv.notify_all();
    });
    bool inTime;
    {
        std::unique_lock lock(done->mu);
        // The predicate covers a stop that finished before the wait began as well as a wake-up
        // without cause. It is looked at once more at the limit, so a stop that ends just then
        // still counts as in time.
        inTime = done->cv.wait_for(lock, limit, [&] { return done->done; });
    }
    if (inTime) {
        // A std::thread destroyed while joinable ends the process through std::terminate, so each
        // path from here either joins or detaches it. The join is short, as the flag is already
        // set.
        stop.join();
        return;
    }
    logger::Errorf("The tunnel did not stop within {} seconds\n", limit.count());
    stop.detach();  // the process ends right after, under it
}

}  // namespace service
