// The request dispatcher: one request frame in, one reply frame out.
//
// It verifies the frame, stamps the request with its message code ("tag"), takes the client's
// correlation member "ctx" out and puts it back into the reply, runs the handler of the message only
// when the current State allows it (otherwise the reply is the state query's), logs request and reply
// masked, and resets the login after a request that left an end state. All requests of all
// connections run one at a time under one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/app/setting/config.h"
#include "common/constants/constants.h"

namespace ipc {

using constants::Message;
using constants::State;

// A handler takes the request's JSON text and gives the reply's JSON text, or no reply at all.
using IpcHandleFunc = std::function<std::optional<std::string>(std::string_view request)>;

// The neighbours the handler table calls. An entry left empty answers as a handler without a reply
// ("Not Support"), so the dispatcher stands before the components behind it.
struct Handlers {
    IpcHandleFunc loadProfile, addProfile, deleteProfile, editProfile, switchDefaultProfile;
    IpcHandleFunc login;  // every login step; it picks its step by "tag"
    IpcHandleFunc loadCertificates, addCertificate, deleteCertificate;
    IpcHandleFunc getSetting, setSetting;
    IpcHandleFunc proxyAuth, clearTempVars;
    std::function<std::optional<std::string>()> about, clearLogs;

    // Tunnel.
    std::function<std::optional<std::string>(const std::string& startOptions)> tunnelStart;
    std::function<std::optional<std::string>()> tunnelStop;
    std::function<std::optional<std::string>(bool)> tunnelCancel;
    std::function<void()> tunnelStopForLogout;  // the appliance ended the session: stop a running tunnel
    std::function<nlohmann::ordered_json()> tunnelStatistics;
    std::function<std::optional<nlohmann::ordered_json>()> postScriptsOption;

    // Login manager.
    std::function<void()> loginReset;
    std::function<std::string()> loginProfile;  // the login's profile as JSON, password in clear
    std::function<bool()> isPasswordChanged;

    // HTTPS client, proxy and settings, used by the connection start.
    std::function<void(const std::string& server)> setServer;
    std::function<void()> refreshProxy;
    // True when the server is reached directly, exempt from the proxy by the bypass rules.
    std::function<bool(const std::string& server)> checkBypassRule;
    std::function<kv::Result<setting::Config>()> getConfig;
};

struct StateHandler {
    bool everyState = false;  // allowed in all States
    std::vector<State> states;
    IpcHandleFunc handler;

    bool Holds(State s) const;
};
struct MessageHandler {
    std::optional<StateHandler> allow;
    std::optional<StateHandler> deny;
};

class Dispatcher {
public:
    explicit Dispatcher(Handlers handlers);

    // Never fails; always exactly one frame.
    std::string Manage(std::string_view frame);

    // The reply code of an ordinary reply: code + 1 below 254; 254 and 255 unchanged.
    static std::uint8_t responseMessageType(std::uint8_t code);

private:
    std::optional<std::string> stateQuery();
    std::optional<std::string> startConnection(std::string_view request);
    std::optional<std::string> startTunnel();
    std::optional<std::string> resetState(std::string_view request);
    std::optional<std::string> changePassword(std::string_view request);
    std::optional<std::string> querySessionStatus(std::string_view request);
    std::string handle(std::uint8_t code, std::string request);
    std::string errorFrame(std::uint8_t code, std::string_view key);

    Handlers h_;
    std::vector<std::optional<MessageHandler>> table_;  // by message code
    std::mutex requestLock_;                            // first in the lock order
};

// {"status": 1, "content": {"defaultMessage": TEXT}} with the translated text of `key`.
std::string ErrorReply(std::string_view key);

}  // namespace ipc
