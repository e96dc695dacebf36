// The JSON API logon: logon id, credentials, login status, session status, password change and the
// connect notice.
#include <algorithm>
#include <cctype>

#include "common/certtext/certtext.h"
#include "service/app/auth/context.h"
#include "service/app/auth/records.h"
#include "service/app/request/paths.h"
#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace auth {
namespace {

constexpr std::string_view kLogonPath = request::kApiLogon;
constexpr std::string_view kSessionStatusPath = request::kApiSessionStatus;
constexpr std::string_view kPasswordPath = request::kApiPassword;
// Appended directly to a finished path, so that path must not carry a query of its own.
constexpr std::string_view kDuoQuery = "?duoEnable=True";
// "UTM" as lowercase hex: the logon ids of UTM firewalls, which speak only the CGI dialect.
constexpr std::string_view kUtmLogonIdPrefix = "55544d";

// Looked for inside the error text, not compared with an error code, so a change in the wording of
// the transport errors would change how the login goes on.
constexpr std::string_view kErrEof = "EOF";
using request::kErrProxyAuthFailed;
using request::kErrProxyAuthRequired;

// The two answers handleConnectNotice() lets through, matched exactly: "Accept" with a capital is
// refused.
constexpr std::string_view kConnectNoticeAccept = "accept";
constexpr std::string_view kConnectNoticeDecline = "decline";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The failure of GET "/__api__/v1/logon" without a reply, told apart for the login.
void classifyLogonIdFailure(Context& ctx, const kv::Error& err, const request::Request& req) {
    // The tests below run from the most specific outcome to the general failure, and the first
    // match wins. An error text that contains "EOF" leads to the CGI login even if a later test
    // would match as well.
    logger::Errorf("Failed to get logonID: {}\n", err.message);
    if (contains(err.message, kErrEof)) {
        logger::Infof("Server doesn't support API, try to use CGI to login.\n");
        // Only the code is set, with no message: NeedCGI tells the caller to go on in the other
        // mode and is not a failure to show.
        ctx.result.code = NeedCGI;
        return;
    }
    if (err.code == request::kCertificateErrorCode) {
        // The certificate is kept by the request object and not by the error, which is why the
        // caller holds on to its request and passes it in.
        const auto& certErr = req.LastCertificateError();
        if (certErr && certErr->Certificate) {
            auto description = certtext::Describe(certErr->Certificate.get());
            if (description) {
                logger::Debugf("Certificate {} is invalid\n", mask::ForLog(description->thumbprint));
                ctx.result.code = ServerCertificateIssue;
                // The description goes back with the code, so the caller has the details of the
                // rejected certificate at hand. If there is no certificate, or it cannot be
                // described, the code falls through to a plain send failure.
                ctx.EnsureData().serverCertificateInfo = std::move(*description);
                return;
            }
        }
        logger::Errorf("Internal error: cannot find the certificate\n");
        ctx.Fail(SendHttpRequestError, msg::kGetLogonIdFailed);
        return;
    }
    if (contains(err.message, kErrProxyAuthRequired)) {
        // A proxy that asks for credentials gets its own code and no message, while credentials
        // the proxy refused are an ordinary failure with a text, further down.
        ctx.result.code = ProxyNeedAuthentication;
        return;
    }
    if (contains(err.message, kErrProxyAuthFailed)) {
        ctx.Fail(SendHttpRequestError, msg::kProxyAuthFailed);
        return;
    }
    ctx.Fail(SendHttpRequestError, msg::kGetLogonIdFailed);
}

// First step of a login: the logon id it returns is what requireLogonId() demands of the later
// steps. It ends with an id, with NeedCGI for servers that need the other dialect, or with a
// failure.
void handleFetchLogonId(Context& ctx) {
    auto p = readProfile(ctx);
    switch (p.fault) {
        case ProfileFault::Missing:
            logger::Errorf("Authentication Param missing 'profile' field\n");
            break;
        case ProfileFault::NotObject:
            logger::Errorf("Authentication Param 'profile' is invalid\n");
            break;
        case ProfileFault::Undecodable:
            logger::Errorf("Unmarshal profile field failed: {}\n", p.error);
            break;
        case ProfileFault::None:
            break;
    }
    // The profile is only checked here and nothing of it is sent, so a broken one is reported
    // before the server is contacted.
    if (p.fault != ProfileFault::None) return ctx.Fail(ParamInvalid, msg::kParamInvalid);

    // Cookies left from an earlier session must not travel with the request that starts a new one,
    // so they are dropped before the request is made.
    ctx.client->ClearCookies();
    // Kept in a variable, because classifyLogonIdFailure() still reads the certificate error from
    // it after Get() has failed.
    auto req = ctx.client->NewRequest();
    auto resp = req.Get(kLogonPath);
    if (!resp) return classifyLogonIdFailure(ctx, resp.error(), req);
    // 404 is the one status told apart by number. Any other reply is judged by its body, so one
    // without usable JSON ends as a parse failure.
    if (resp->StatusCode() == 404) {
        logger::Infof("Server doesn't support API, try to use CGI to login.\n");
        ctx.result.code = NeedCGI;
        return;
    }
    auto [data, err] = parseHttpRespBody(resp->Body());
    if (err) {
        logger::Errorf("Parse http response body failed: {}\n", err->message);
        return ctx.Fail(InternalError, msg::kGetLogonIdFailed);
    }
    // The reply was decoded, but the server refused. The server's own text wins over the
    // translated one, and every other member of the reply is dropped.
    if (data.status == kStatusFailure) {
        logger::Errorf("Server rejects to provide logon id proactively.\n");
        ctx.result.code = Failed;
        // Only the message is passed on; an appliance text is data here, not a format.
        Data only;
        only.defaultMessage =
            data.defaultMessage.empty() ? locale::Translate(msg::kGetLogonIdFailed) : data.defaultMessage;
        ctx.result.data = std::move(only);
        return;
    }
    // No return here: the code becomes NeedCGI, yet the data, certificate thumbprint and address
    // are still filled in below. An id such as "55544d31" matches; the comparison is
    // case-sensitive, so "55544D31" does not.
    if (data.logonId.starts_with(kUtmLogonIdPrefix)) {
        ctx.result.code = NeedCGI;
        logger::Infof("Server doesn't support API, try to use CGI to login.\n");
    }
    // A reply without a peer certificate leaves trustCert as the server's body set it.
    if (const auto& peer = resp->PeerCertificate()) data.trustCert = request::Thumbprint(peer.get());
    const auto& remote = resp->RemoteAddr();
    if (!remote.ip.empty())
        data.serverIP = remote.ip;
    else
        logger::Warnf("Failed to split host&port of server '{}': {}\n", mask::ForLog(remote.ip),
                      "missing address");
    ctx.result.data = std::move(data);
}

// Sends the credentials of the profile. The answer may be a finished login or a request for
// another factor; both come back as data, and the status inside tells them apart.
void handleAuthenticate(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    auto p = readProfile(ctx);
    switch (p.fault) {
        case ProfileFault::Missing:
            logger::Errorf("Missing 'profile' field.\n");
            break;
        case ProfileFault::NotObject:
            logger::Errorf("The 'profile' field is invalid.\n");
            break;
        case ProfileFault::Undecodable:
            logger::Errorf("Unmarshal profile failed: {}.", p.error);
            break;
        case ProfileFault::None:
            break;
    }
    if (p.fault != ProfileFault::None) return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    // loginParams() builds the body from the profile. This exchange also asks for the masked body
    // in the debug log when the status is not 200.
    auto data = runExchange(
        ctx,
        Exchange{
            .method = "POST",
            .path = apiPath(request::kLogonPrefix, ctx.logonId, request::kAuthenticateSuffix),
            .body = loginParams(p.profile),
            .failureId = msg::kFailed,
            .sendLine =
                [](const std::string& e) { logger::Errorf("Error sending authentication request: {}\n", e); },
            .parseLine = [](const std::string& e) { logger::Errorf("Parse http response failed: {}\n", e); },
            .logBodyOnUnhandled = true});
    if (data) ctx.result.data = std::move(*data);
}

// true for the JSON value true, a text that reads as true ("1", "t", "true" in any case) and a
// number other than 0.
bool readBool(const nlohmann::ordered_json& obj, std::string_view name) {
    if (!obj.is_object()) return false;
    auto it = obj.find(name);
    if (it == obj.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // Any number but 0 counts, so 0.5 is true as well.
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) {
        std::string s = it->get<std::string>();
        // The parameter is unsigned char because tolower() is undefined for negative values, which
        // a plain char outside ASCII can have.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s == "1" || s == "t" || s == "true";
    }
    return false;
}

// Sets code and message by hand instead of calling Fail(), because its texts are fixed English
// formats with the error filled in and not translated messages.
void handleQueryLoginStatus(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    std::string path = apiPath(request::kLogonPrefix, ctx.logonId, request::kStatusSuffix);
    // A missing duoEnable reads as false, and the path then stays without a query.
    if (readBool(ctx.data, "duoEnable")) path += kDuoQuery;
    auto resp = ctx.client->NewRequest().Get(path);
    if (!resp) {
        ctx.result.code = SendHttpRequestError;
        return ctx.SetDefaultMessage("Send http request error when querying login status: %s.",
                                     {resp.error().message});
    }
    if (resp->StatusCode() != 200) {
        ctx.result.code = InternalError;
        // The explicit 64-bit type picks the integer alternative of FormatValue, so a 503 gives
        // "Unhandled http response code: 503".
        return ctx.SetDefaultMessage("Unhandled http response code: %d", {std::int64_t{resp->StatusCode()}});
    }
    auto [data, err] = parseHttpRespBody(resp->Body());
    if (err) {
        ctx.result.code = InternalError;
        return ctx.SetDefaultMessage("Parse query login status result failed: %s", {err->message});
    }
    ctx.result.data = std::move(data);
}

// Needs no logon id, since the path is fixed. The decoded reply fills only the sessionStatus
// member of the data.
void handleQuerySessionStatus(Context& ctx) {
    auto resp = ctx.client->NewRequest().Get(kSessionStatusPath);
    if (!resp) {
        logger::Errorf("Send http request error when querying session status: {}.\n", resp.error().message);
        return ctx.Fail(SendHttpRequestError, msg::kQuerySessionFailed);
    }
    if (resp->StatusCode() != 200) {
        logger::Errorf("Unhandled http response code: {}\n", resp->StatusCode());
        return ctx.Fail(InternalError, msg::kQuerySessionFailed);
    }
    auto j = parseJson(resp->Body());
    auto status = j ? sessionStatusFromJson(*j) : kv::Result<SessionStatus>(std::unexpected(j.error()));
    if (!status) {
        logger::Errorf("Unmarshal query session status result failed: {}\n", status.error().message);
        return ctx.Fail(InternalError, msg::kQuerySessionFailed);
    }
    ctx.EnsureData().sessionStatus = std::move(*status);
}

// Like the session query, this works without a logon id; the user is named by the profile instead.
void handleChangePassword(Context& ctx) {
    // A missing or non-text password becomes an empty text and is sent as such; only a bad profile
    // stops the request. The is_object() test covers a request without data, where ctx.data was
    // never assigned.
    auto text = [&](std::string_view name) {
        auto it = ctx.data.is_object() ? ctx.data.find(name) : ctx.data.end();
        return it != ctx.data.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string oldPassword = text("oldPassword");
    std::string newPassword = text("newPassword");
    auto p = readProfile(ctx);
    switch (p.fault) {
        case ProfileFault::Missing:
            logger::Errorf("Missing 'profile' field.\n");
            break;
        case ProfileFault::NotObject:
            logger::Errorf("The 'profile' field is invalid.\n");
            break;
        case ProfileFault::Undecodable:
            logger::Errorf("Unmarshal profile failed: {}.\n", p.error);
            break;
        case ProfileFault::None:
            break;
    }
    if (p.fault != ProfileFault::None) return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    // The member names differ from those of the incoming request: "oldPassword" goes out as
    // "oldPasswd" and "newPassword" as "newPasswd".
    nlohmann::ordered_json body{{"oldPasswd", oldPassword},
                                {"newPasswd", newPassword},
                                {"domainName", p.profile.domain},
                                {"userName", p.profile.username}};
    auto data = runExchange(
        ctx, Exchange{.method = "POST",
                      .path = std::string(kPasswordPath),
                      .body = std::move(body),
                      .failureId = msg::kChangePassFailed,
                      .sendLine =
                          [](const std::string& e) {
                              logger::Errorf("Send http request error when changing password: {}.\n", e);
                          },
                      .parseLine =
                          [](const std::string& e) {
                              logger::Errorf("Parse change password result failed: {}\n", e);
                          }});
    if (data) ctx.result.data = std::move(*data);
}

// Reports the user's answer to the notice shown at connect time and returns the server's reply as
// the new login data.
void handleConnectNotice(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    std::string action;
    // A missing or non-text action leaves the text empty, and the check that follows refuses it
    // together with unknown words.
    if (auto it = ctx.data.is_object() ? ctx.data.find("action") : ctx.data.end();
        it != ctx.data.end() && it->is_string())
        action = it->get<std::string>();
    if (action != kConnectNoticeAccept && action != kConnectNoticeDecline) {
        logger::Errorf("Invalid action: '{}'\n", mask::ForLog(action));
        return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    }
    logger::Debugf("User action is '{}'\n", mask::ForLog(action));
    auto data = runExchange(
        ctx,
        Exchange{
            .method = "POST",
            .path = apiPath(request::kLogonPrefix, ctx.logonId, request::kConnectNoticeSuffix),
            .body = {{"action", action}},
            .failureId = msg::kFailed,
            .sendLine = [](const std::string& e) { logger::Errorf("Failed to send http request: {}\n", e); },
            .parseLine =
                [](const std::string& e) { logger::Errorf("Parse http response failed: {}\n", e); }});
    if (data) ctx.result.data = std::move(*data);
}

}  // namespace

// apiTable() calls this before the other groups. Keys are assigned one by one, so the order of the
// lines does not matter as long as each action appears once.
void addLogonHandlers(HandlerTable& table) {
    table[ActionFetchLogonId] = handleFetchLogonId;
    table[ActionAuthenticate] = handleAuthenticate;
    table[ActionQueryLoginStatus] = handleQueryLoginStatus;
    table[ActionQuerySessionStatus] = handleQuerySessionStatus;
    table[ActionChangePassword] = handleChangePassword;
    table[ActionConnectNotice] = handleConnectNotice;
}

}  // namespace auth
