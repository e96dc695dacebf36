// VPN parameters in either appliance dialect, and the session requests (logout, session status,
// disconnect information).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/app/request/request.h"
#include "common/kv/error.h"

namespace tunnel {

// The code of an error whose text is the appliance's own message for the user.
inline constexpr int kVpnParamsErrorCode = 4103001;
inline kv::Error newVpnParamsError(std::string msg) {
    return kv::Error(std::move(msg), kVpnParamsErrorCode);
}
inline bool IsVpnParamsError(const kv::Error& e) {
    return e.code == kVpnParamsErrorCode;
}

// The VPN parameters of a connection in either dialect, as the transports take them.
struct VpnParams {
    std::string allowedIPsv4;
    std::string allowedIPsv6;
    std::string clientIPv4;
    std::string clientIPv6;
    std::string clientPrivateKey;
    std::string dns;
    std::string domainSuffixes;
    std::int64_t krAllowDisableUpdate = 0;
    std::int64_t krAllowPasswordSaveInKeychain = 0;
    std::int64_t krAllowPasswordSaveInKeychainMac = 0;
    std::int64_t krAllowPasswordSaveInKeystore = 0;
    std::int64_t krAllowSavePasswordInKeychainFaceIDiOS = 0;
    std::int64_t krCacheUsernamePassword = 0;
    std::int64_t krCreateProfile = 0;
    std::int64_t krExitAfterDisconnect = 0;
    std::int64_t krTunnelAll = 0;
    std::optional<std::int64_t> krRouteAllTrafficInTunnel;  // none: the appliance's reply lacks it
    std::int64_t krUninstallAfterExit = 0;
    std::int64_t persistentKeepAlive = 0;
    nlohmann::ordered_json secondaryProtocol;  // null, a text or a list of texts
    std::string selectedProtocol;
    std::int64_t serverPort = 0;
    std::string serverPublicKey;
    std::string wins;
    std::string detectHosts;
    std::optional<bool> pppFrame;
};
// The record in its JSON form (members in order, "krRouteAllTrafficInTunnel" and "pppFrame" only when
// set), for debug lines.
nlohmann::ordered_json ToJson(const VpnParams& p);

// What the appliance requests of one connection need.
struct ApplianceEnv {
    request::Client* client = nullptr;  // the requests' client
    std::function<request::Request()>
        newRequest;  // a request bound to the connection's limits; none: client's
    // The same with a time limit of its own instead of the connection's; none: client's.
    std::function<request::Request(std::chrono::milliseconds timeout)> newRequestWithin;
    int loginMode = 0;                             // 0 the JSON API, else the CGI pages
    bool proxyEnabled = false;
    bool connected = false;  // requests then go to the appliance's IP address
    std::function<void(const std::string& sessionId)> setSessionId;
    std::function<std::string()> hostName;  // empty entry: the machine's host name
};

// A request of `client` as it is now; without a client, one that fails when executed.
request::Request plainRequest(request::Client* client);

kv::Result<VpnParams> fetchVPNParams(const ApplianceEnv& env, const std::string& protocol);
// The appliance's logout reply; callers read "status" and "location".
kv::Result<std::string> logout(const ApplianceEnv& env);
kv::Result<request::Response> sessionStatus(const ApplianceEnv& env, const request::Context& ctx);
kv::Result<std::string> disconnectInfoApi(const ApplianceEnv& env);

namespace detail {

struct TunnelType {
    std::string preferred = "SSLVPN";
    nlohmann::ordered_json allowed;  // null, a text or a list of texts
    std::string detectHosts;
};

// `s` without the blanks and line ends around it.
std::string trim(std::string_view s);
// The typed record of a decoded one (every member present but "krRouteAllTrafficInTunnel" and
// "pppFrame", of its kind).
VpnParams fromRecord(const nlohmann::ordered_json& record);
// The record as JSON text; fails (instead of throwing) on a text that is not UTF-8.
kv::Result<std::string> dumpRecord(const nlohmann::ordered_json& record, int indent = -1,
                                   char indentChar = ' ');
// The record of raw parameters of either dialect: the appliance's "message" refuses, the members are
// decoded, and the address lists follow the client addresses and "krTunnelAll".
kv::Result<VpnParams> finishVpnParams(std::string_view raw, bool api);
// The raw parameters of a CGI launcher page (the body of its function "krLauncherInit").
kv::Result<std::string> paramsFromLauncherPage(std::string_view page, const TunnelType& tunnelType);
kv::Result<std::string> parseVpnParametersCGI(std::string_view body, const std::string& preferred,
                                              const nlohmann::ordered_json& allowed,
                                              const std::string& detectHosts);
// Decodes raw parameters into the record (members in order, defaults zero; "krRouteAllTrafficInTunnel"
// and "pppFrame" only when sent), or fails.
kv::Result<nlohmann::ordered_json> decodeVpnParameter(std::string_view raw);
std::string unifyIPAndNetmask(std::string_view text);
int maskToCIDR(std::string_view mask);
bool isZeroIPv6(std::string_view text);
// The value of the cookie "swap" in a Cookie header line, if any.
std::optional<std::string> swapCookie(const request::HeaderList& requestHeaders);

}  // namespace detail
}  // namespace tunnel
