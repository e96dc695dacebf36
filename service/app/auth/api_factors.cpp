// The JSON API factors after the credentials: one-time codes and their methods, TOTP binding,
// two-factor codes, device registration and authorisation, and the endpoint-check setting.
//
// The endpoint evaluation is in api_epc.cpp, the certificate logins in api_cert.cpp.
#include <array>

#include "service/app/auth/context.h"
#include "service/app/request/paths.h"
#include "service/app/auth/records.h"
#include "service/app/request/request.h"
#include "service/pkg/logger/logger.h"

namespace auth {
namespace {

// Shared by the two handlers here that send their own GET and accept only 200. The status goes to
// the log alone; the user sees the translated text of failureId, so each step keeps its own
// message.
void unhandledStatus(Context& ctx, int status, std::string_view failureId) {
    logger::Errorf("Unhandled http response code: {}\n", status);
    ctx.Fail(InternalError, failureId);
}

// Unlike the steps that post a field, this one does not use runExchange(): the reply is decoded by
// otpMethodsFromJson() and fills just the methods member of the result data.
void handleQueryOtpMethods(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    // requireLogonId() has to come first, because the id becomes part of the path and an empty one
    // would name a different resource.
    auto resp =
        ctx.client->NewRequest().Get(apiPath(request::kOtpPrefix, ctx.logonId, request::kMethodsSuffix));
    if (!resp) {
        logger::Errorf("Send http request error when querying OTP methods: {}.\n", resp.error().message);
        return ctx.Fail(SendHttpRequestError, msg::kQueryOtpMethodsFailed);
    }
    // The status is tested before the body is read, so the reply of a failed request is reported
    // by its number and not as a decoding error.
    if (resp->StatusCode() != 200)
        return unhandledStatus(ctx, resp->StatusCode(), msg::kQueryOtpMethodsFailed);
    auto j = parseJson(resp->Body());
    // A body that is not JSON and JSON of the wrong shape both end up as the error of one Result,
    // so a single branch handles them. The Result type is spelled out because both arms of the
    // conditional must share a type.
    auto methods = j ? otpMethodsFromJson(*j) : kv::Result<OtpMethods>(std::unexpected(j.error()));
    if (!methods) {
        logger::Errorf("Unmarshal otp methods failed: {}.\n", methods.error().message);
        // Testing the debug mode first avoids masking a whole body for a line that would not be
        // written.
        if (logger::DebugMode())
            logger::Debugf("Query OTP methods response body is {}\n", maskedOrEmpty(resp->Body()));
        return ctx.Fail(InternalError, msg::kQueryOtpMethodsFailed);
    }
    ctx.EnsureData().methods = *methods;
}

// Same course as handleQueryOtpMethods(), except that a decoding failure adds no debug line with
// the body.
void handleTotpBind(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    auto resp =
        ctx.client->NewRequest().Get(apiPath(request::kTotpPrefix, ctx.logonId, request::kBindSuffix));
    if (!resp) {
        logger::Errorf("Send http request error when getting totp bind info: {}\n", resp.error().message);
        return ctx.Fail(SendHttpRequestError, msg::kTotpBindFailed);
    }
    if (resp->StatusCode() != 200) return unhandledStatus(ctx, resp->StatusCode(), msg::kTotpBindFailed);
    // The body holds the TOTP key: it is never logged, and the decoding errors name no content.
    auto j = parseJson(resp->Body());
    auto info = j ? totpBindInfoFromJson(*j) : kv::Result<TotpBindInfo>(std::unexpected(j.error()));
    if (!info) {
        logger::Errorf("Unmarshal totp bind info failed: {}\n", info.error().message);
        return ctx.Fail(InternalError, msg::kTotpBindFailed);
    }
    ctx.EnsureData().bindinfo = std::move(*info);
}

// Posts the chosen method and stores the reply as the whole result data. Text() gives nothing for
// a missing, non-text or empty field, so each of these ends as ParamInvalid before a request is
// sent.
void handleSelectOtpMethod(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    auto method = ctx.Text("method");
    if (!method) {
        logger::Errorf("Missing OTP method field.\n");
        return ctx.Fail(ParamInvalid, msg::kSelectOtpMethodFailed);
    }
    // The doubled braces of the body make nlohmann build an object, here {"method": ...}, because
    // the single element is a pair that starts with a text.
    auto data = runExchange(
        ctx, Exchange{.method = "POST",
                      .path = apiPath(request::kOtpPrefix, ctx.logonId, request::kMethodSuffix),
                      .body = {{"method", *method}},
                      .failureId = msg::kSelectOtpMethodFailed,
                      .sendLine =
                          [](const std::string& e) {
                              logger::Errorf("Send http request error when selecting OTP method: {}.\n", e);
                          },
                      .parseLine =
                          [](const std::string& e) {
                              logger::Errorf("Parse select otp method result failed: {}", e);
                          }});
    // runExchange() has already recorded the code and message in ctx when it returns nothing, so a
    // second Fail() here would overwrite the specific reason.
    if (!data) return;
    // A refused method has a login state of its own.
    if (data->status == kStatusFailure) data->status = kStatusOtpFailure;
    ctx.result.data = std::move(*data);
}

// The request field is called "password" although it holds the one-time code, and it goes to the
// server under the same name.
void handleSendOtpCode(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    auto code = ctx.Text("password");
    if (!code) {
        logger::Errorf("Missing OTP password field.\n");
        return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    }
    // The empty suffix posts to the OTP path of this logon id itself, while method selection
    // appends kMethodSuffix to the same prefix. alsoMasked names reply members that are blanked in
    // the debug log on top of the usual masking; the decoded data keeps their real values.
    auto data =
        runExchange(ctx, Exchange{.method = "POST",
                                  .path = apiPath(request::kOtpPrefix, ctx.logonId, ""),
                                  .body = {{"password", *code}},
                                  .failureId = msg::kOtpFailed,
                                  .sendLine =
                                      [](const std::string& e) {
                                          logger::Errorf("Send http request error when doing OTP: {}.\n", e);
                                      },
                                  .parseLine =
                                      [](const std::string& e) {
                                          logger::Errorf("Parse otp authentication result failed: {}", e);
                                      },
                                  .alsoMasked = kOtpReplyMessageMembers});
    // A reply whose status reports a wrong code still arrives here as data. Only transport, HTTP
    // status and decoding problems make runExchange() return nothing.
    if (data) ctx.result.data = std::move(*data);
}

// Goes out under the logon prefix and not the OTP prefix, so this code and the one in
// handleSendOtpCode() are not interchangeable even though both handlers look alike.
void handleTfaCode(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    auto code = ctx.Text("code");
    if (!code) {
        logger::Errorf("TFA missing code field.");
        return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    }
    auto data = runExchange(
        ctx, Exchange{.method = "POST",
                      .path = apiPath(request::kLogonPrefix, ctx.logonId, request::kTfaSuffix),
                      .body = {{"code", *code}},
                      .failureId = msg::kTfaFailed,
                      .sendLine =
                          [](const std::string& e) {
                              logger::Errorf("Send http request error when doing TFA: {}.\n", e);
                          },
                      .parseLine =
                          [](const std::string& e) { logger::Errorf("Parse TFA result failed: {}\n", e); }});
    if (data) ctx.result.data = std::move(*data);
}

// Confirms a device registration. Any non-empty action text is sent on as given; no list of
// accepted words is kept here, in contrast to handleConnectNotice().
void handlePdaRegister(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    auto action = ctx.Text("action");
    if (!action) {
        logger::Errorf("Pda register missing 'action' field.");
        return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    }
    auto data = runExchange(
        ctx, Exchange{.method = "POST",
                      .path = apiPath(request::kDevicePrefix, ctx.logonId, request::kConfirmSuffix),
                      .body = {{"action", *action}},
                      .failureId = msg::kPdaRegisterFailed,
                      .sendLine =
                          [](const std::string& e) {
                              logger::Errorf("Send http request error when doing pda register: {}.\n", e);
                          },
                      .parseLine =
                          [](const std::string& e) {
                              logger::Errorf("Parse pda register result failed: {}\n", e);
                          }});
    if (data) ctx.result.data = std::move(*data);
}

// All three fields must be present before anything is sent. They are checked one by one so that
// the log names the first missing one, while the caller gets the same ParamInvalid for each.
void handlePdaCheck(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    auto deviceId = ctx.Text("deviceId");
    if (!deviceId) {
        logger::Errorf("Pda check missing 'deviceId' field.\n");
        return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    }
    auto os = ctx.Text("os");
    if (!os) {
        logger::Errorf("Pda check missing 'os' field.\n");
        return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    }
    auto detail = ctx.Text("detail");
    if (!detail) {
        logger::Errorf("Pda check missing 'detail' field.\n");
        return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    }
    // Posts to the bare device path, with an empty suffix; handlePdaRegister() uses the same
    // prefix with kConfirmSuffix.
    auto data = runExchange(
        ctx,
        Exchange{.method = "POST",
                 .path = apiPath(request::kDevicePrefix, ctx.logonId, ""),
                 .body = {{"deviceId", *deviceId}, {"os", *os}, {"detail", *detail}},
                 .failureId = msg::kPdaCheckFailed,
                 .sendLine =
                     [](const std::string& e) {
                         logger::Errorf("Send http request error when doing pda check: {}.\n", e);
                     },
                 .parseLine =
                     [](const std::string& e) { logger::Errorf("Parse pda check result failed: {}\n", e); }});
    if (data) ctx.result.data = std::move(*data);
}

// GET the endpoint-check setting; the response whatever its status.
kv::Result<request::Response> fetchEpcSetting(request::Client& client, const std::string& logonId) {
    logger::Debugf("user need check epc, start to fetch the epc setting\n");
    auto resp = client.NewRequest().Get(apiPath(request::kEpcPrefix, logonId, request::kSettingSuffix));
    // Only a request that got no reply is an error here. The wrapped text is what the caller logs.
    if (!resp) return std::unexpected(kv::Wrap("fetch epc setting failed", resp.error()));
    if (logger::DebugMode()) logger::Debugf("epc setting is {}\n", maskedOrEmpty(resp->Body()));
    return resp;
}

// Splits failures in two: no reply gives SendHttpRequestError, a reply that cannot be decoded
// gives InternalError.
void handleFetchEpcSetting(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    logger::Infof("Fetching EPC setting\n");
    auto resp = fetchEpcSetting(*ctx.client, ctx.logonId);
    if (!resp) {
        logger::Errorf("Failed to get EPC setting: {}.\n", resp.error().message);
        return ctx.Fail(SendHttpRequestError, msg::kFetchEpcSettingFailed);
    }
    // The setting is read from the body of any status.
    auto j = parseJson(resp->Body());
    // Since the status is not tested, an error reply without a usable JSON setting is caught here,
    // as a decoding failure. For example, a 500 with an HTML page fails in parseJson() and ends as
    // InternalError.
    auto setting = j ? epcSettingFromJson(*j) : kv::Result<EPCSetting>(std::unexpected(j.error()));
    if (!setting) {
        logger::Errorf("Failed to unmarshal EPC setting: {}\n", setting.error().message);
        return ctx.Fail(InternalError, msg::kFetchEpcSettingFailed);
    }
    ctx.EnsureData().epcSetting = *setting;
}

}  // namespace

// The handlers above have internal linkage, so this table is the way to reach them. A new action
// needs its line here, or Authenticate() answers that no handler was found. Assignment by key
// means that an action already in the table gets the handler given here.
void addFactorHandlers(HandlerTable& table) {
    table[ActionQueryOtpMethods] = handleQueryOtpMethods;
    table[ActionTotpBind] = handleTotpBind;
    table[ActionSelectOtpMethod] = handleSelectOtpMethod;
    table[ActionSendOtpCode] = handleSendOtpCode;
    table[ActionTfaCode] = handleTfaCode;
    table[ActionPdaRegister] = handlePdaRegister;
    table[ActionPdaCheck] = handlePdaCheck;
    table[ActionFetchEpcSetting] = handleFetchEpcSetting;
}

}  // namespace auth
