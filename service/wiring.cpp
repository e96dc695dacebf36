#include "service/wiring.h"

#include <arpa/inet.h>

#include <memory>
#include <mutex>

#include "service/app/info/about.h"
#include "service/app/info/build_info.h"
#include "service/app/kvapp/kvapp.h"
#include "service/app/log/log.h"
#include "service/app/login/login.h"
#include "service/app/profile/profile.h"
#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/setting/setting.h"
#include "service/app/tunnel/address.h"
#include "service/app/tunnel/link/sslvpn.h"
#include "service/app/tunnel/tunnel.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/apphost_route.h"
#include "service/pkg/netconf/watcher.h"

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
    if (!proxy.enabled) return route;
    auto parsed = tunnel::parseIPPort(proxy.server);
    if (!parsed) {
        route.address = std::unexpected(parsed.error());
        return route;
    }
    const auto& ip = parsed->ip;
    char text[INET6_ADDRSTRLEN] = {};
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), ip.begin()))
        ::inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
    route.address = std::string(text);
    return route;
}

// The one host route to the appliance of the process (the watcher re-checks it).
netconf::ApplianceRoute& applianceRoute() {
    static auto* route =
        new netconf::ApplianceRoute(netconf::SystemRunner(), std::string_view(appinfo::kMode) == "debug");
    return *route;
}

kv::Result<void> routeResult(const std::expected<void, netconf::RouteError>& r) {
    if (r) return {};
    if (r.error().command)
        logger::Errorf("Failed to add route to appliance: {}, stdout: {}, stderr: {}\n", r.error().Error(),
                       r.error().Stdout(), r.error().Stderr());
    return kv::Fail(r.error().Error());
}

tunnel::HostHooks hostHooks() {
    tunnel::HostHooks h;
    h.addRouteToAppliance = [](const std::string& host, const setting::Proxy& proxy) {
        return routeResult(applianceRoute().addRouteToAppliance(host, proxyRoute(proxy)));
    };
    h.deleteRouteToAppliance = [](const std::string& host, const setting::Proxy& proxy) -> kv::Result<void> {
        applianceRoute().deleteRouteToAppliance(host, proxyRoute(proxy));
        return {};
    };
    h.deleteApplianceRoute = [](const std::string&) -> kv::Result<void> {
        auto r = netconf::deleteApplianceRoute(applianceRoute().RouteAddress());
        if (!r.error) {
            logger::Errorf("Failed to delete route to appliance: {}, stdout: {}, stderr: {}\n", r.error.error(),
                           r.out, r.err);
            return std::unexpected(r.error.error());
        }
        return {};
    };
    h.startWatcher = [](std::chrono::seconds debounce) -> std::function<void()> {
        std::shared_ptr<netconf::NetworkWatcher> watcher =
            netconf::StartNetworkWatcher(debounce, [] { applianceRoute().checkApplianceRoute(); });
        if (!watcher) return [] {};
        return [watcher] { watcher->Cancel(); };
    };
    return h;
}

tunnel::LoginHooks loginHooks() {
    tunnel::LoginHooks h;
    h.loginMode = [] { return static_cast<int>(login::LoginMode()); };
    h.serverType = [] { return static_cast<int>(login::GetServerType()); };
    h.epcSetting = []() -> std::optional<tunnel::EPCSetting> {
        auto s = login::GetEPCSetting();
        if (!s) return std::nullopt;
        return tunnel::EPCSetting{static_cast<int>(s->recurringMode), static_cast<int>(s->recurringPeriod),
                                  static_cast<int>(s->logDetailMessage), s->showCustomMessage};
    };
    // The endpoint evaluation is not built yet: a recurring check cannot run.
    h.evaluate = []() -> std::pair<std::string, std::optional<kv::Error>> {
        return {"{}", kv::Error("endpoint evaluation is not available")};
    };
    return h;
}

}  // namespace

ipc::Handlers MakeHandlers() {
    ipc::Handlers h;
    h.loadProfile = [](std::string_view r) { return replyOf(profile::Load(r)); };
    h.addProfile = [](std::string_view r) { return replyOf(profile::Add(r)); };
    h.deleteProfile = [](std::string_view r) { return replyOf(profile::Delete(r)); };
    h.editProfile = [](std::string_view r) { return replyOf(profile::Edit(r)); };
    h.switchDefaultProfile = [](std::string_view r) { return replyOf(profile::SwitchDefaultProfile(r)); };
    h.login = [](std::string_view r) { return login::Handle(r); };
    h.getSetting = [](std::string_view r) { return replyOf(setting::Get(r)); };
    h.setSetting = [](std::string_view r) { return replyOf(setting::Update(r)); };
    h.proxyAuth = [](std::string_view r) { return replyOf(request::SetProxyAuthCredential(r)); };
    h.clearTempVars = [](std::string_view r) { return replyOf(kvapp::ClearTempVars(r)); };
    h.about = [] { return replyOf(appinfo::Load()); };
    h.clearLogs = [] { return replyOf(applog::Clear()); };

    h.tunnelStart = [](const std::string& options) { return replyOf(tunnel::Start(options)); };
    h.tunnelStop = [] { return replyOf(tunnel::Stop()); };
    h.tunnelCancel = [](bool flag) { return tunnel::Cancel(flag); };
    h.tunnelStopForLogout = [] { tunnel::StopForLogout(); };
    h.tunnelStatistics = [] { return tunnel::ToJson(tunnel::GetStatistics()); };
    h.postScriptsOption = []() -> std::optional<nlohmann::ordered_json> {
        auto option = tunnel::GetPostScriptsOption();
        if (!option) return std::nullopt;
        return tunnel::ToJson(*option);
    };

    h.loginReset = [] { login::Reset(); };
    h.loginProfile = [] { return login::GetProfile(); };
    h.isPasswordChanged = [] { return login::IsPasswordChanged(); };

    h.setServer = [](const std::string& server) { request::SetServer(server); };
    h.refreshProxy = [] { request::RefreshProxy(); };
    h.checkBypassRule = [](const std::string& server) { return request::CheckBypassRule(server); };
    h.getConfig = [] { return setting::GetConfig(setting::kSettingFile); };
    return h;
}

void JoinComponents() {
    kvapp::SetNeighbours({
        .loadProfiles = [](std::string_view r) { return profile::Load(r); },
        .deleteProfile = [](std::string_view r) { return profile::Delete(r); },
        .resetProxyAuthFailedCount = [] { request::ResetProxyAuthFailedCount(); },
    });
    tunnel::Configure(tunnel::Options{}, loginHooks(), hostHooks());
    tunnel::RegisterTransport("sslvpn", sslvpn::Factory());
    tunnel::OnAfterStateUpdate(kvapp::MakeStateHook());
    tunnel::OnTunnelContentUpdate(kvapp::MakeContentHook());
    login::OnAfterStateUpdate(kvapp::MakeStateHook());
    login::OnLoginContentUpdate(kvapp::MakeContentHook());
}

}  // namespace service
