// The start of a tunnel: the previous connection ends, a session is made for the start options, the
// appliance's parameters are fetched, and the transport of the selected protocol comes up, or else one
// of the secondary protocols. A stop or reset may mark the session at any step; the start then ends
// before its next request to the appliance.
#include <algorithm>

#include <fmt/format.h>

#include "service/app/tunnel/controller.h"
#include "service/app/tunnel/reply.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace tunnel {

using namespace detail;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kErrStartStopped = "the start was stopped";
constexpr const char* kDefaultPort = "443";
// The appliance's recurring period, in minutes: below 1 is taken as 1 (0 would ask the appliance
// without pause), and above about 1.9 years as that, so the wait stays within the clock's range.
constexpr int kMinRecurringPeriod = 1;
constexpr int kMaxRecurringPeriod = 1000000;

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
    logger::Infof("Start tunnel, the params are {}\n", mask::MaskForLog(startOptions));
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
        logger::Debugf("The client params are {}\n", mask::ForLog(encode(shown)));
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

}  // namespace tunnel
