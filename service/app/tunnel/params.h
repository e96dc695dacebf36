// VPN parameters in either appliance dialect, and the session requests (logout, session status,
// disconnect information).
#pragma once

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

// What the appliance requests of one connection need.
struct ApplianceEnv {
    std::function<request::Request()> newRequest;  // a request bound to the connection's limits
    int loginMode = 0;                             // 0 the JSON API, else the CGI pages
    bool proxyEnabled = false;
    bool connected = false;  // requests then go to the appliance's IP address
    std::function<void(const std::string& sessionId)> setSessionId;
    std::function<std::string()> hostName;  // empty entry: the machine's host name
};

kv::Result<std::string> fetchVPNParams(const ApplianceEnv& env, const std::string& protocol);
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

std::string parseVpnParametersCGI(std::string_view body, const std::string& preferred,
                                  const nlohmann::ordered_json& allowed, const std::string& detectHosts);
// Decodes raw parameters into the record (members in order, defaults zero), or fails.
kv::Result<nlohmann::ordered_json> decodeVpnParameter(std::string_view raw);
std::string unifyIPAndNetmask(std::string_view text);
int maskToCIDR(std::string_view mask);
bool isZeroIPv6(std::string_view text);
// The value of the cookie "swap" in a Cookie header line, if any.
std::optional<std::string> swapCookie(const request::HeaderList& requestHeaders);

}  // namespace detail
}  // namespace tunnel
