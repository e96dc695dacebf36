// Internals of the authentication actions shared by the dialects' handler files.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"
#include "service/app/auth/auth.h"
#include "service/app/connprofile/connprofile.h"
#include "service/app/request/request.h"

namespace auth {

// Message ids of the failure texts (translated into data.defaultMessage).
namespace msg {
inline constexpr std::string_view kParamInvalid = "authParamInvalid";
inline constexpr std::string_view kMissingLogonId = "authMissingLogonId";
inline constexpr std::string_view kInternalError = "authInternalError";
inline constexpr std::string_view kGetLogonIdFailed = "authGetLogonIdFailed";
inline constexpr std::string_view kProxyAuthFailed = "authProxyAuthFailed";
inline constexpr std::string_view kFailed = "authFailed";
inline constexpr std::string_view kQueryOtpMethodsFailed = "authQueryOtpMethodsFailed";
inline constexpr std::string_view kTotpBindFailed = "authTotpBindFailed";
inline constexpr std::string_view kSelectOtpMethodFailed = "authSelectOtpMethodFailed";
inline constexpr std::string_view kOtpFailed = "authOtpFailed";
inline constexpr std::string_view kPdaRegisterFailed = "authPdaRegisterFailed";
inline constexpr std::string_view kPdaCheckFailed = "authPdaCheckFailed";
inline constexpr std::string_view kFetchEpcSettingFailed = "authFetchEpcSettingFailed";
inline constexpr std::string_view kQuerySessionFailed = "authQuerySessionFailed";
inline constexpr std::string_view kChangePassFailed = "authChangePassFailed";
inline constexpr std::string_view kTfaFailed = "authTfaFailed";
inline constexpr std::string_view kCertAuthFailed = "authCertAuthFailed";
inline constexpr std::string_view kGetCAListFailed = "authGetCAListFailed";
}  // namespace msg

// The login profile as the login carries it under data.profile.
using connprofile::Profile;

// One action being run.
struct Context {
    request::Client* client = nullptr;  // the HTTPS client the action's exchange goes through
    cert::Store* certificates = nullptr;  // the stored client certificates; null: none are reachable
    epc::Evaluator* evaluator = nullptr;  // the endpoint check; null: the evaluation fails
    std::string logonId;
    std::int64_t mode = LoginModeApi;
    std::int64_t action = 0;
    nlohmann::ordered_json data;  // the request's data object, or null
    AuthResult result;

    // Creates the result's data when absent and sets its defaultMessage to `text` formatted with
    // `values` (FormatMessage; a text without values is formatted too).
    void SetDefaultMessage(std::string_view text, const std::vector<FormatValue>& values = {});
    // code and the translated failure text in one step.
    void Fail(ErrorCode code, std::string_view messageId);
    Data& EnsureData();

    // A text member of data: nullopt when absent, not a text, or empty.
    std::optional<std::string> Text(std::string_view name) const;
};

using HandleFunc = void (*)(Context&);
using HandlerTable = std::map<std::int64_t, HandleFunc>;

// The handler tables of the dialects, built once on first use and then only read.
const HandlerTable& apiTable();
const HandlerTable& cgiTable();

// The JSON API handlers, one file per family.
void addLogonHandlers(HandlerTable& table);
void addFactorHandlers(HandlerTable& table);
void addCertificateHandlers(HandlerTable& table);
void addEpcHandlers(HandlerTable& table);

// The members of the one-time code's reply hidden in the log besides the masked ones: the reply that
// completes a login after a TOTP binding carries the backup code in its message.
inline constexpr std::array<std::string_view, 3> kOtpReplyMessageMembers = {"defaultMessage", "message",
                                                                            "messageValues"};

// The masked form of a JSON text for a log line, cut as mask::MaskForLog cuts it; empty when it
// does not parse.
std::string maskedOrEmpty(std::string_view json);

// A reply body of the JSON API as Data; the error (with the partly filled record) when it does not
// decode. Logs the masked body at debug level.
// `alsoMasked` names further top-level members hidden in that log line (a reply that carries a
// backup code in its message).
std::pair<Data, std::optional<kv::Error>> parseHttpRespBody(
    std::string_view body, std::span<const std::string_view> alsoMasked = {});

// What is wrong with data.profile, for the action's own log line.
enum class ProfileFault { None, Missing, NotObject, Undecodable };
struct ProfileRead {
    ProfileFault fault = ProfileFault::None;
    std::string error;  // the decoding error for Undecodable
    Profile profile;
};
ProfileRead readProfile(const Context& ctx);
// Logs the profile fault of the action in the words the certificate and CGI actions share, and answers
// code 4 with `messageId`; false when there is one.
bool profileOk(Context& ctx, const ProfileRead& p, std::string_view messageId);

// The certificate actions' steps, shared by the dialects (api_cert.cpp).
// 1002 once its parameters are read: the stored certificates whose issuer the appliance at the profile's
// server names when it asks for a client certificate at `location`, into data.certificates.
void loadAvailableCertificates(Context& ctx, const std::string& location, const Profile& profile);
// The dialect's login POST to `location`, sent with the certificate installed; `card` when it is a card's.
using CertificatePost = void (*)(Context& ctx, const std::string& location, const Profile& profile,
                                 bool card);
// 1003 once its parameters are read: the stored certificate of the profile's clientCert becomes the
// client certificate and `post` sends the login; a certificate only on a smart card answers needCertPin.
void loginWithStoredCertificate(Context& ctx, const std::string& location, const Profile& profile,
                                CertificatePost post);
// 1016 once its parameters are read: opens the smart card with `pin` (wiped here), makes its certificate
// of the profile's clientCert the client certificate and `post` sends the login; the card is closed and
// the default TLS settings are back when this returns.
void loginWithCardCertificate(Context& ctx, const std::string& location, const Profile& profile,
                              std::string& pin, CertificatePost post);

// The request body "loginParams" of a profile.
nlohmann::ordered_json loginParams(const Profile& profile);

// The common tail of most actions: send `method path` (with `body` unless null) and read the reply:
// no reply -> `sendLine(error text)`, code 6; HTTP 200 -> parseHttpRespBody, failure -> `parseLine`,
// code 2; otherwise the unhandled-status line, code 2. All failures carry `failureId`. Answers the
// Data on success.
struct Exchange {
    std::string_view method;
    std::string path;
    nlohmann::ordered_json body;
    std::string_view failureId;
    void (*sendLine)(const std::string& error);
    void (*parseLine)(const std::string& error);
    std::span<const std::string_view> alsoMasked = {};
    bool logBodyOnUnhandled = false;  // also log the (masked) body of an unhandled status
};
std::optional<Data> runExchange(Context& ctx, const Exchange& exchange);

// The logon-id path fragment: "/__api__/v1/" + prefix + logonId + suffix.
std::string apiPath(std::string_view prefix, std::string_view logonId, std::string_view suffix);

// Code 4 with "authMissingLogonId" when the context has none; true when it has one.
bool requireLogonId(Context& ctx);

}  // namespace auth
