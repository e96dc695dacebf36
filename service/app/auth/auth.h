// The authentication actions: the one layer between the login (and the tunnel's relogin) and the
// appliance's login conversation.
//
// `Authenticate` takes the JSON text of an `AuthParams` request naming one action and the dialect,
// runs that action as (at most) one exchange through the HTTPS client it is given, and
// answers the JSON text of an `AuthResult`: {"code": ErrorCode, "data": Data}. It never fails as an
// operation; code 0 only says that the exchange took place and its reply was read — the appliance's
// own verdict is data.status ("success", "failure", the next factor, ...).
//
//     auto reply = auth::Authenticate(client, auth::ToJson(auth::AuthParams{
//         .action = auth::ActionFetchLogonId, .data = {{"profile", profile::ToJson(p)}}}));
//     auto result = auth::DecodeAuthResult(reply);  // result->code, result->data->logonId
//
// `Logout` ends the appliance's login and answers the appliance's logout reply body as it came (or
// {"status":"failure"} when there is no reply or an unexpected status).
//
// The layer keeps no state between calls; what outlives a call lives in the HTTPS client (cookies,
// appliance address, client certificate). It takes no lock of its own and runs on the caller's
// thread.
//
// Secrets: request texts and reply bodies are masked before they are logged; passwords, one-time
// codes, PINs, TOTP keys and backup codes never reach the log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/certtext/certtext.h"
#include "common/kv/error.h"

namespace cert {
class Store;
}  // namespace cert

namespace epc {
class Evaluator;
}  // namespace epc

namespace request {
class Client;
}  // namespace request

namespace auth {

// The action a request names.
enum Action : int {
    ActionFetchLogonId = 1000,
    ActionAuthenticate = 1001,
    ActionLoadAvailableCert = 1002,
    ActionCertificateAuth = 1003,
    ActionQueryLoginStatus = 1004,
    ActionQueryOtpMethods = 1005,
    ActionTotpBind = 1006,
    ActionSelectOtpMethod = 1007,
    ActionSendOtpCode = 1008,
    ActionPdaRegister = 1009,
    ActionPdaCheck = 1010,
    ActionFetchEpcSetting = 1011,
    ActionEpcEvaluate = 1012,
    ActionQuerySessionStatus = 1013,
    ActionChangePassword = 1014,
    ActionTfaCode = 1015,
    ActionSmartCardAuth = 1016,
    ActionConnectNotice = 1017,
};

// The action's name; 1015, 1017 and codes outside the table read "Unknown Action: <n>".
std::string String(Action action);

// The outcome of an action as the service sees it.
enum ErrorCode : int {
    Success = 0,                  // the exchange took place; the verdict is in data.status
    Failed = 1,                   // the appliance refused a logon id; a mode other than 0 and 1
    InternalError = 2,            // unusable reply, no handler, a local step failed
    LogonIdExpired = 3,           // set by no action
    ParamInvalid = 4,             // the request or a member the action needs is missing/malformed
    NeedCGI = 5,                  // the appliance has no JSON API: switch to the CGI dialect
    SendHttpRequestError = 6,     // no reply (connection, TLS, proxy, time-out)
    ServerCertificateIssue = 7,   // untrusted server certificate; data.serverCertificateInfo
    ProxyNeedAuthentication = 8,  // the proxy asks for credentials (407)
    PinIncorrect = 10,            // the smart card refused the PIN
};

// "Success", "Failed", ... ; values without a text (10 included) read "Unknown ErrorCode: <n>".
std::string String(ErrorCode code);

// The appliance dialect of a request.
enum LoginModeType : int {
    LoginModeApi = 0,  // the JSON API under "/__api__/v1/"
    LoginModeCgi = 1,  // the CGI pages of UTM firewalls, whose meaning lies in reply headers
};

// Status words the service sets itself (the appliance's own words pass through unchanged).
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailure = "failure";
inline constexpr std::string_view kStatusOtpFailure = "otpFailure";
inline constexpr std::string_view kStatusNeedCertPin = "needCertPin";

// ---- records inside Data ----

struct TotpBindInfo {
    std::string label;
    std::string key;
    std::int64_t digitsLength = 0;
    std::string algorithm;
    std::int64_t period = 0;
    std::string scratchCode;  // omitted when empty
    bool operator==(const TotpBindInfo&) const = default;
};

// One flag per one-time-code method, as the appliance gives it (1 = offered).
struct OtpMethods {
    std::int64_t app = 0;
    std::int64_t backupcode = 0;
    std::int64_t email = 0;
    std::int64_t sms = 0;
    bool operator==(const OtpMethods&) const = default;
};

struct CertInfo {
    std::string subject;  // subject common name
    std::string issuer;   // issuer common name
    std::string thumbprint;
    std::int64_t id = 0;  // omitted when 0
    bool operator==(const CertInfo&) const = default;
};

// The logged-in user's status (every member always written).
struct SessionStatus {
    std::string domainName;
    std::string userName;
    bool forceUserLogoutBySchedule = false;
    std::int64_t idle = 0;
    bool kvActive = false;
    std::int64_t pwdExpDays = 0;
    std::int64_t remaining = 0;
    std::string status;
    bool operator==(const SessionStatus&) const = default;
};

// The endpoint-check setting (every member always written).
struct EPCSetting {
    std::int64_t recurringMode = 0;    // not 0: repeat the check while the tunnel is up
    std::int64_t recurringPeriod = 0;  // minutes
    std::int64_t logDetailMessage = 0;
    std::int64_t showCustomMessage = 0;
    bool operator==(const EPCSetting&) const = default;
};

struct ExtendData {
    std::string samlLogoutURL;  // omitted when empty
    bool operator==(const ExtendData&) const = default;
};

// The appliance's reply as the service passes it on. Written in this member order; every member is
// omitted when empty (empty text, zero, absent record, empty list), except `messageValues`, which
// is omitted only when absent (an appliance's null arrives as an empty text "").
struct Data {
    std::string status;
    std::string messageToken;
    std::string defaultMessage;
    std::optional<nlohmann::ordered_json> messageValues;
    std::string message;
    std::string location;
    std::string failDetailMessage;
    std::string logonId;
    std::optional<certtext::Description> serverCertificateInfo;
    std::optional<TotpBindInfo> bindinfo;
    std::optional<OtpMethods> methods;
    std::vector<CertInfo> certificates;
    std::optional<SessionStatus> sessionStatus;
    std::optional<EPCSetting> epcSetting;
    std::string rsaState;
    std::optional<ExtendData> extendData;
    std::string trustCert;  // ActionFetchLogonId: thumbprint of the appliance's certificate
    std::string serverIP;   // ActionFetchLogonId: address of the peer that answered
    std::string connectNotice;
    std::string noticePolicy;
};

nlohmann::ordered_json ToJson(const Data& data);
// The records in the member order and with the omit rules given with each.
nlohmann::ordered_json ToJson(const TotpBindInfo& v);
nlohmann::ordered_json ToJson(const OtpMethods& v);
nlohmann::ordered_json ToJson(const CertInfo& v);
nlohmann::ordered_json ToJson(const SessionStatus& v);
nlohmann::ordered_json ToJson(const EPCSetting& v);
nlohmann::ordered_json ToJson(const ExtendData& v);
// Reads a Data object as the reply decoder does: unknown members are ignored, a member of the wrong
// JSON type is an error, null reads as an empty record.
kv::Result<Data> DataFromJson(const nlohmann::ordered_json& json);

// ---- requests and replies ----

// The request of Authenticate. ToJson writes "action", "mode" (left out when 0), "logonId" (left
// out when empty) and "data" (left out when null), in this order.
struct AuthParams {
    int action = 0;
    int mode = LoginModeApi;
    std::string logonId{};
    nlohmann::ordered_json data{};  // an object, or null for none
};
std::string ToJson(const AuthParams& params);

// The reply of Authenticate: "code" always, "data" when present.
struct AuthResult {
    int code = Success;
    std::optional<Data> data{};
};
std::string ToJson(const AuthResult& result);
// The result of `action` as its one log line shows it: masked, and for the one-time code's reply,
// which carries the backup code in its message when it completes a TOTP binding, without the
// message members, as the action's own line shows that reply.
std::string LogText(int action, const AuthResult& result);
// Decodes the text that Authenticate answered.
kv::Result<AuthResult> DecodeAuthResult(std::string_view text);

// The request of Logout: "mode" always, "logonId" when not empty.
struct LogoutParams {
    int mode = LoginModeApi;
    std::string logonId{};
};
std::string ToJson(const LogoutParams& params);

// What Logout answers when the appliance gives no usable reply (and the CGI dialect's answer).
struct LogoutResult {
    std::string status;  // "success" or "failure"
};
std::string ToJson(const LogoutResult& result);

// ---- entries ----

// Runs the action named by `request` (AuthParams JSON text) through `client`; answers AuthResult
// JSON text. The certificate logins read the stored client certificates from `certificates`; without
// a store they fail as an internal error. The endpoint evaluation runs on `evaluator`; without one it
// fails as an internal error.
std::string Authenticate(request::Client& client, std::string_view request,
                         cert::Store* certificates = nullptr, epc::Evaluator* evaluator = nullptr);

// Ends the appliance's login (`request`: LogoutParams JSON text). Answers the appliance's reply body
// as it came for HTTP 200 and 400, whatever it holds (an empty or non-JSON body included: the caller
// decodes it); no reply and any other status answer {"status":"failure"}.
std::string Logout(request::Client& client, std::string_view request);

// ---- the certificate login location ----

// Where the certificate login (actions 1002, 1003, 1016) posts: the appliance's data.location when
// it is a path on the appliance (it begins with "/") that contains "/__api__/v1", else
// "/authenticate/certificate/<logonId>". A location that is not such a path (for example
// "@host/x" or "https://host/x") is never used, so an appliance text cannot send the user's
// password and certificate to another host.
std::string CertAuthLocation(std::string_view location, std::string_view logonId);

// ---- the safe printf-style formatter ----

// One value for FormatMessage.
using FormatValue = std::variant<std::string, std::int64_t, bool>;

// Formats a printf-style text that may come from translations or the appliance, without ever
// handing it to a libc printf: "%s", "%v", "%+v", "%d" and "%t" print the next value's text form
// (a bool as true/false), "%%" a percent sign. A directive without a value left, and any other
// directive (flags, widths, other verbs), is printed as it stands; surplus values are dropped.
std::string FormatMessage(std::string_view format, const std::vector<FormatValue>& values = {});

}  // namespace auth
