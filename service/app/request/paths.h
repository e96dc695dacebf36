// The paths of the appliance's JSON API and CGI pages, in one place. A path that carries a logon id
// is split around it: kApiBase + kLogonPrefix + logonId + kAuthenticateSuffix, and so on.
#pragma once

#include <string_view>

namespace request {

// The JSON API.
inline constexpr std::string_view kApiBase = "/__api__/v1";          // every API path begins so
inline constexpr std::string_view kApiDomains = "/__api__/v1/config/domains";
inline constexpr std::string_view kApiLogon = "/__api__/v1/logon";
inline constexpr std::string_view kApiLogout = "/__api__/v1/logon/logout";
inline constexpr std::string_view kApiSessionStatus = "/__api__/v1/client/sessionstatus";
inline constexpr std::string_view kApiPassword = "/__api__/v1/password";
inline constexpr std::string_view kApiKvVersion = "/__api__/v1/client/kvversion";
inline constexpr std::string_view kApiVpnParameters = "/__api__/v1/client/vpnparameters";
inline constexpr std::string_view kApiDisconnectInfo = "/__api__/v1/client/kvdisconnectinformation";

// Prefixes (after kApiBase and "/") and suffixes of the paths that carry a logon id.
inline constexpr std::string_view kLogonPrefix = "logon/";
inline constexpr std::string_view kOtpPrefix = "otp/";
inline constexpr std::string_view kTotpPrefix = "totp/";
inline constexpr std::string_view kDevicePrefix = "device/";
inline constexpr std::string_view kEpcPrefix = "epc/";
inline constexpr std::string_view kAuthenticateSuffix = "/authenticate";
inline constexpr std::string_view kStatusSuffix = "/status";
inline constexpr std::string_view kConnectNoticeSuffix = "/connectnotice";
inline constexpr std::string_view kTfaSuffix = "/tfa";
inline constexpr std::string_view kMethodsSuffix = "/methods";
inline constexpr std::string_view kMethodSuffix = "/method";
inline constexpr std::string_view kBindSuffix = "/bind";
inline constexpr std::string_view kConfirmSuffix = "/confirm";
inline constexpr std::string_view kSettingSuffix = "/setting";
inline constexpr std::string_view kLogoutSuffix = "/logout";
inline constexpr std::string_view kDuoSuffix = "/duoveltrane";
// The certificate step's path when the appliance names none: this and the logon id.
inline constexpr std::string_view kCertificateAuthPrefix = "/authenticate/certificate/";

// The CGI pages.
inline constexpr std::string_view kLoginPage = "/sslvpnLogin.html";
inline constexpr std::string_view kCgiUserLogout = "/cgi-bin/userLogout";
inline constexpr std::string_view kCgiEpcQuarantine = "/cgi-bin/epcquarantine";
inline constexpr std::string_view kCgiGeoBotCaptcha = "/cgi-bin/geoBotCaptcha";
inline constexpr std::string_view kCgiTunnelType = "/cgi-bin/tunneltype";
inline constexpr std::string_view kCgiSslvpnClient = "/cgi-bin/sslvpnclient";
inline constexpr std::string_view kCgiWgConnection = "/cgi-bin/wgconnection";
inline constexpr std::string_view kCgiSessionStatus = "/cgi-bin/sessionStatus";

}  // namespace request
