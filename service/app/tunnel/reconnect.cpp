// The reconnect of a broken connection: the transport goes down, the appliance is asked whether the
// VPN session still exists (a new login when it was lost after a long outage), and the tunnel starts
// again with the cached start options, or ends without a logout.
#include <exception>
#include <source_location>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "service/app/tunnel/controller.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace tunnel {
namespace {

using Json = nlohmann::ordered_json;

// The members of the start options that make the profile of a new login, in their written order;
// the first group is always written, the others only when not empty.
constexpr const char* kProfileAlways[] = {"name", "server", "domain", "clientCert"};
constexpr const char* kProfileMembers[] = {"id",       "default",  "name",   "server",     "host",
                                           "port",     "username", "password", "protocol", "domain",
                                           "domainType", "clientCert", "trustCert"};

bool always(const char* name) {
    for (const char* a : kProfileAlways)
        if (std::string_view(a) == name) return true;
    return false;
}

// The login profile read from the start options; every member read is a text (null reads as empty).
kv::Result<Json> loginProfile(const std::string& startOptions) {
    auto parsed = jsontext::Parse(startOptions);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& o = *parsed;
    if (!o.is_object()) return kv::Fail("the start options are not a JSON object");
    Json profile = Json::object();
    for (const char* name : kProfileMembers) {
        std::string value;
        if (auto it = o.find(name); it != o.end() && !it->is_null()) {
            if (!it->is_string()) return kv::Fail(fmt::format("member \"{}\" is not a text", name));
            value = it->get<std::string>();
        }
        if (always(name) || !value.empty()) profile[name] = std::move(value);
    }
    return profile;
}

Json parseBody(const std::string& body) {
    auto j = jsontext::Parse(body);
    if (j && j->is_object()) return std::move(*j);
    return Json::object();
}

}  // namespace

bool Controller::relogin() {
    auto profile = loginProfile(option());
    if (!profile) {
        logger::Errorf("Failed to unmarshal profile: {}\n", profile.error());
        return false;
    }
    const auto login = loginCopy();
    if (!login.relogin) {
        logger::Errorf("No login is available for the reconnect\n");
        return false;
    }
    return login.relogin(*profile, login.loginMode ? login.loginMode() : 0);
}

void Controller::restart(const std::shared_ptr<Session>& s) {
    std::lock_guard op(opMu_);
    // A client's stop marks the session before it waits for this lock: no tunnel starts after it.
    if (s->StopRequested() || !isCurrent(*s)) return;
    (void)startLocked(option());
}

void Controller::reconnect(const std::shared_ptr<Session>& s) {
    logger::Debugf("Enter reconnect handler\n");
    const ReconnectTimings timings = optionsCopy().reconnect;
    const auto login = loginCopy();
    if (auto epc = login.epcSetting ? login.epcSetting() : std::nullopt; epc && epc->recurringMode != 0)
        s->StopEpc();  // the restarted tunnel starts its own
    if (!machine_.Update(State::RECONNECTING, [&] { return !s->StopRequested() && isCurrent(*s); })) {
        logger::Debugf("The connection was stopped meanwhile, no reconnect\n");
        return;
    }
    // Runs in a task of the group, so the transport's stop joins its own tasks.
    s->StopTransport();

    int failures = 0;
    for (;;) {
        if (s->WaitStop(timings.interval)) {
            logger::Infof("Quit the reconnect thread\n");
            return;
        }
        logger::Infof("Going to reconnect handling\n");
        if (failures > timings.giveUpAfter) {
            logger::Errorf("Reconnect thread timeout\n");
            const std::string expired = locale::Translate("tunnelSessionExpired");
            logger::Errorf("{}\n", expired);
            onErrorHooks(expired);
            (void)stopImpl(s->Id(), {}, std::source_location::current());
            return;
        }
        auto status = sessionStatus(sessionEnv(s), s->Ctx());
        if (!status) {
            logger::Errorf("Error querying session status: {}\n", status.error());
            ++failures;
            continue;
        }
        const int code = status->StatusCode();
        logger::Infof("The session status code is {}\n", code);
        const bool mayRelogin = failures > timings.reloginAfter;
        if (code == 200) {
            const Json body = parseBody(status->Body());
            const auto& force = body.contains("forceUserLogoutBySchedule") ? body["forceUserLogoutBySchedule"]
                                                                           : Json();
            if (force.is_boolean() && force.get<bool>()) {
                logger::Infof("ForceUserLogoutBySchedule is true\n");
                break;
            }
            const std::string word = body.contains("status") && body["status"].is_string()
                                         ? body["status"].get<std::string>()
                                         : std::string();
            if (word.empty()) {
                logger::Errorf("Cannot get session status\n");
                break;
            }
            logger::Infof("Session status is {}\n", mask::ForLog(word));
            if (word == "notfound") {
                if (!(mayRelogin && relogin())) break;
                logger::Infof("Relogin successfully, try to reconnect tunnel\n");
                restart(s);
                return;
            }
            auto info = disconnectInfoApi(sessionEnv(s));
            if (!info) {
                logger::Errorf("Failed to get disconnect info, the err is {}\n", info.error());
                restart(s);
                return;
            }
            const Json d = parseBody(*info);
            const std::int64_t errCode =
                d.contains("errCode") && d["errCode"].is_number_integer() ? d["errCode"].get<std::int64_t>() : 0;
            const std::string errMsg =
                d.contains("errMsg") && d["errMsg"].is_string() ? d["errMsg"].get<std::string>() : std::string();
            logger::Infof("The tunnel error code is {}, message is {}\n", errCode, mask::ForLog(errMsg));
            if (errCode == 6) break;
            restart(s);
            return;
        }
        if (code == 401 && mayRelogin && relogin()) {
            logger::Infof("Relogin successfully, try to reconnect tunnel\n");
            restart(s);
            return;
        }
        break;
    }
    cancelImpl(s->Id());
}

}  // namespace tunnel
