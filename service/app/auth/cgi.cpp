/*
 * Carries out login actions as requests to CGI pages and turns the replies into the result held by
 * a Context. addCgiHandlers enters the handlers in the dispatch table; those that need a profile
 * check it before anything is sent. Login replies go through readLoginReply to
 * handleLogonHttpRespCGI, which picks a status word from the headers alone, while the TOTP bind
 * reads a JSON body and the password change a single header. Steps are linked by the status word
 * and RSA state the caller sends back, and by process-wide one-time-password methods, which a
 * demand must set before a wrong code can be matched to its method.
 */
#include "service/app/auth/cgi.h"

#include <openssl/crypto.h>

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "service/app/auth/records.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"

namespace auth {
namespace {

constexpr std::string_view kUserLogin = "/cgi-bin/userLogin";
constexpr std::string_view kOtpLogin = "/cgi-bin/otpLogin";
constexpr std::string_view kTotp = "/cgi-bin/totp";
constexpr std::string_view kChangePass = "/cgi-bin/loginChangePass";

// Looked for as a substring of the error text in authenticate, so if the wording of that error
// changes, only the callback's flag still reveals the demand.
constexpr std::string_view kClientCertRequired = "client certificate required";

// The remembered methods: written by replies read on the login's thread and the relogin's task.
std::mutex otpMutex;
// Shared by the whole process and not tied to one login: a demand in one reply decides how a later
// wrong-code reply is read. Hold otpMutex for each read and write.
OtpMethods otpMethods;

// HTTP header names ignore case, so "set-cookie" has to match "Set-Cookie".
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which a signed char
        // holding a byte above 0x7F would give, hence the casts.
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// The first value of a header, empty when absent. Line breaks become spaces, so that an appliance
// text cannot start a new log line or reply line.
std::string firstValue(const request::HeaderList& headers, std::string_view name) {
    // Stops at the first match in list order: with Set-Cookie "swap=1" followed by "other=1" the
    // answer is "swap=1" and the second is not looked at.
    for (const auto& [n, v] : headers) {
        if (!equalsNoCase(n, name)) continue;
        std::string out = v;
        // One space replaces each character, so "a\r\nb" becomes "a  b" with two spaces.
        for (auto& c : out)
            if (c == '\r' || c == '\n') c = ' ';
        return out;
    }
    return {};
}

// A decimal header value; `fallback` when absent or not a whole number.
std::int64_t intValue(const request::HeaderList& headers, std::string_view name, std::int64_t fallback) {
    std::string text = firstValue(headers, name);
    // The view points into `text`, which therefore has to stay a named local until parsing is
    // done.
    std::string_view s = text;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // std::from_chars accepts a leading minus but no plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The number must use up the text: "-1d" yields -1 but stops at the "d", so the fallback is
    // returned. A value too large for 64 bits sets ec and falls back too.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return fallback;
    return n;
}

// Unlike the header names, the text is compared byte for byte, so case matters.
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Sent with the password login and the second-factor form; the other requests here go without
// them.
const std::map<std::string, std::string> kLoginHeaders = {{"X-KR-SESSIONPROMPT", "true"},
                                                          {"X-KR-pda", "true"}};

// Reads the reply of a login page: on a 200 reply its headers become the result. `sendLine` is the log
// line of a failed request (none when empty), followed by the error and `sendEnd`.
void readLoginReply(Context& ctx, const kv::Result<request::Response>& resp, std::string_view sendLine,
                    std::string_view failureId, std::string_view sendEnd = {}) {
    if (!resp) {
        if (!sendLine.empty()) logger::Errorf("{}: {}{}\n", sendLine, resp.error().message, sendEnd);
        return ctx.Fail(SendHttpRequestError, failureId);
    }
    // The headers of any other status are not interpreted, so a 403 carrying login headers still
    // ends as an internal error.
    if (resp->StatusCode() != 200) {
        logger::Errorf("Unhandled http response code: {}\n", resp->StatusCode());
        return ctx.Fail(InternalError, failureId);
    }
    // Replaces the data as a whole; whatever a handler stored there before its request is lost.
    ctx.result.data = handleLogonHttpRespCGI(*resp);
}

// Sends a form POST and reads its reply as a login page's.
void postLoginForm(Context& ctx, std::string_view path, const std::map<std::string, std::string>& form,
                   bool loginHeaders, std::string_view sendLine, std::string_view failureId) {
    auto req = ctx.client->NewRequest();
    if (loginHeaders) req.SetHeaders(kLoginHeaders);
    req.SetFormData(form);
    readLoginReply(ctx, req.Post(path), sendLine, failureId);
}

// Restores the client's default TLS settings when the login POST ends, however it ends.
struct DefaultTlsOnExit {
    // Held by reference, so the client must outlive the guard.
    request::Client& client;
    ~DefaultTlsOnExit() { client.SetTlsConf(client.GetDefaultTlsConf()); }
};

// 1001: the password login. A client certificate demanded during the handshake is refused, and the
// login answers that a certificate is needed.
void authenticate(Context& ctx) {
    auto p = readProfile(ctx);
    if (!profileOk(ctx, p, msg::kParamInvalid)) return;
    // The callback keeps its own share of the flag, so the flag stays valid for as long as any
    // copy of the TLS settings holds the callback. It is atomic so that the handshake may set it
    // from another thread.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    // A copy: the callback is added to this login's settings and the defaults stay as they were.
    auto tls = ctx.client->GetDefaultTlsConf();
    tls.clientCertificate = [asked](SSL*, X509**, EVP_PKEY**) {
        asked->store(true);
        // By OpenSSL's convention for this callback, 0 would let the handshake go on without a
        // certificate and the demand would go unnoticed.
        return -1;  // client certificate required: fail the handshake
    };
    ctx.client->SetTlsConf(std::move(tls));
    // Declared before the request so that the early return below also puts the default settings
    // back; otherwise the refusing callback would stay in place for later requests.
    DefaultTlsOnExit restore{*ctx.client};

    auto req = ctx.client->NewRequest();
    req.SetHeaders(kLoginHeaders);
    req.SetFormData({{"login", "true"},
                     {"clientSupportPDA", "true"},
                     {"username", p.profile.username},
                     {"password", p.profile.password},
                     {"domain", p.profile.domain}});
    auto resp = req.Post(kUserLogin);
    // Only a failed request is read as a certificate demand; if a reply arrived, it is judged by
    // its headers even when the flag is set. Either sign is enough, the flag or the error text.
    if (!resp && (asked->load() || contains(resp.error().message, kClientCertRequired))) {
        // Needing a certificate is a next step of the login and not an error, so the code is
        // Success and the status word carries the outcome.
        ctx.result.code = Success;
        auto& d = ctx.EnsureData();
        d.status = "needCertificate";
        d.location = std::string(kUserLogin);
        return;
    }
    readLoginReply(ctx, resp, "Send http request error when doing login", msg::kFailed);
}

// 1002: the stored certificates the appliance would accept on its login page.
void loadAvailableCert(Context& ctx) {
    auto p = readProfile(ctx);
    if (!profileOk(ctx, p, msg::kParamInvalid)) return;
    loadAvailableCertificates(ctx, std::string(kUserLogin), p.profile);
}

// The certificate login of 1003 and 1016: the API's login record as a JSON body, the reply read by its
// headers.
void postCertificateLogin(Context& ctx, const std::string& location, const Profile& profile, bool) {
    // Passed as the sending step to both certificate logins. The last parameter is unnamed because
    // the request is the same whatever its value.
    auto req = ctx.client->NewRequest();
    req.SetBody(loginParams(profile));
    readLoginReply(ctx, req.Post(location), "Send http request error when doing certificate authentication",
                   msg::kCertAuthFailed, ".");
}

// 1003: the login with a stored client certificate.
void certificateAuth(Context& ctx) {
    auto p = readProfile(ctx);
    if (!profileOk(ctx, p, msg::kParamInvalid)) return;
    loginWithStoredCertificate(ctx, std::string(kUserLogin), p.profile, postCertificateLogin);
}

// 1016: the login with a certificate on a smart card, opened with the PIN in "password".
void smartCardAuth(Context& ctx) {
    // The PIN is checked before the profile, so a request lacking it is refused even when the
    // profile is good.
    auto pin = ctx.Text("password");
    if (!pin) {
        logger::Errorf("Missing 'password' that smart card needs.\n");
        return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    }
    auto p = readProfile(ctx);
    if (!profileOk(ctx, p, msg::kParamInvalid)) {
        // OPENSSL_cleanse is used because a plain memset on memory that is about to be released
        // may be optimised away.
        OPENSSL_cleanse(pin->data(), pin->size());
        return;
    }
    loginWithCardCertificate(ctx, std::string(kUserLogin), p.profile, *pin, postCertificateLogin);
}

// 1005: the methods the last one-time-password demand named.
void queryOtpMethods(Context& ctx) {
    // Answered from memory without a request, so the methods may stem from an earlier login of the
    // same process.
    ctx.EnsureData().methods = rememberedOtpMethods();
}

// The bind page names its members apart from the JSON API's record; period and digits are integers.
kv::Result<TotpBindInfo> cgiTotpBindInfoFromJson(const nlohmann::ordered_json& j) {
    // Only these five members are read: "algo" fills algorithm and "digits" fills digitsLength,
    // while scratchCode keeps its default.
    return jsontext::DecodeRecord<TotpBindInfo>(j, "TotpBindInfo", [](jsontext::Members& r, auto& t) {
        r.Text("label", t.label);
        r.Text("key", t.key);
        r.Int("period", t.period);
        r.Text("algo", t.algorithm);
        r.Int("digits", t.digitsLength);
    });
}

// 1006: the authenticator binding of the login.
void totpBind(Context& ctx) {
    auto req = ctx.client->NewRequest();
    req.SetFormData({{"action", "bind"}, {"from", "login"}, {"hostname", ctx.Text("hostname").value_or("")}});
    auto resp = req.Post(kTotp);
    if (!resp) {
        logger::Errorf("Send http request error when getting totp bind info: {}\n", resp.error().message);
        return ctx.Fail(SendHttpRequestError, msg::kTotpBindFailed);
    }
    if (resp->StatusCode() != 200) {
        logger::Errorf("Unhandled http response code: {}\n", resp->StatusCode());
        return ctx.Fail(InternalError, msg::kTotpBindFailed);
    }
    // The body holds the TOTP key: it is never logged, and the decoding errors name no content.
    auto j = parseJson(resp->Body());
    // A body that is not JSON and a record that does not decode end up in the same `info` error,
    // so one branch below handles both.
    auto info = j ? cgiTotpBindInfoFromJson(*j) : kv::Result<TotpBindInfo>(std::unexpected(j.error()));
    if (!info) {
        logger::Errorf("Unmarshal totp bind info failed: {}\n", info.error().message);
        return ctx.Fail(InternalError, msg::kTotpBindFailed);
    }
    ctx.EnsureData().bindinfo = std::move(*info);
}

// 1008: the one-time password.
void sendOtpCode(Context& ctx) {
    // The reply is read like a login page's, so a wrong code comes back as a status word such as
    // "needOtp" and not as a request error.
    postLoginForm(ctx, kOtpLogin, {{"login", "true"}, {"password", ctx.Text("password").value_or("")}}, false,
                  "Send http request error when doing OTP verify", msg::kOtpFailed);
}

// 1014: the change of an expired password.
void changePassword(Context& ctx) {
    // Set first so that the refusals below already carry "failure"; only the header check at the
    // end changes it to success.
    ctx.EnsureData().status = std::string(kStatusFailure);
    logger::Debugf("Change password CGI\n");
    auto p = readProfile(ctx);
    if (!profileOk(ctx, p, msg::kChangePassFailed)) return;
    std::string oldPass = ctx.Text("oldPassword").value_or("");
    std::string newPass = ctx.Text("newPassword").value_or("");
    // Fills in the reason but leaves the result code alone: a refused change is an answer, not an
    // error.
    auto refuse = [&](std::string_view token, std::string_view messageId) {
        auto& d = ctx.EnsureData();
        d.messageToken = std::string(token);
        d.defaultMessage = locale::Translate(messageId);
    };
    // Checked locally, so a mistyped old password sends nothing. The order decides which reason is
    // given: if old and new are both empty and match the profile, the caller gets the
    // same-password reason, not the missing-field one.
    if (oldPass != p.profile.password)
        return refuse("RVG_PASSWORD_CHANGE_ERROR_AUTH_FAILED", "authUserPassIncorrect");
    if (oldPass == newPass) return refuse("RVG_PASSWORD_CHANGE_ERROR_SAME_PASSWORD", "authEqualToOldPass");
    if (newPass.empty()) return refuse("RVG_PASSWORD_CHANGE_ERROR_FIELD_REQUIRE", "authFieldRequired");

    auto req = ctx.client->NewRequest();
    req.SetFormData({{"fromQDV", "1"},
                     {"oldPass", oldPass},
                     {"newPass1", newPass},
                     {"newPass2", newPass},
                     {"domain", p.profile.domain},
                     {"username", p.profile.username}});
    auto resp = req.Post(kChangePass);
    if (!resp) {
        logger::Errorf("Send http request error when changing password: {}\n", resp.error().message);
        // Drops the "failure" status set at the start, so that a transport error is reported by
        // its code and message instead.
        ctx.result.data = Data{};
        return ctx.Fail(SendHttpRequestError, msg::kChangePassFailed);
    }
    if (resp->StatusCode() != 200) {
        logger::Errorf("Unhandled http response code: {}\n", resp->StatusCode());
        ctx.result.data = Data{};
        return ctx.Fail(InternalError, msg::kChangePassFailed);
    }
    bool present = false;
    for (const auto& [n, v] : resp->Header())
        if (equalsNoCase(n, "X-PWD-change")) present = true;
    // Success needs a first value that parses to 0. Text such as "abc" reads as -1 and leaves the
    // status at "failure".
    if (present && intValue(resp->Header(), "X-PWD-change", -1) == 0)
        ctx.EnsureData().status = std::string(kStatusSuccess);
}

// 1015: the RSA new PIN, system PIN and next code, and the RADIUS challenge.
void tfaCode(Context& ctx) {
    auto p = readProfile(ctx);
    if (!profileOk(ctx, p, msg::kParamInvalid)) return;
    // The caller sends back the status word that handleLogonHttpRespCGI gave for the previous
    // reply; the word selects the form fields.
    std::string status = ctx.Text("tfaStatus").value_or("");
    std::string code = ctx.Text("code").value_or("");
    // "pstate" returns the RSA state that the previous reply supplied in X-KR-Rsastate.
    std::map<std::string, std::string> form = {{"clientSupportPDA", "true"},
                                               {"username", p.profile.username},
                                               {"domain", p.profile.domain},
                                               {"pstate", ctx.Text("rsaState").value_or("")}};
    // The three RSA cases share one state value and differ by the field that holds the code. A new
    // PIN is sent twice, as entry and repetition.
    if (status == "needNewPin") {
        form["state"] = "RSANEWPIN";
        form["reply"] = code;
        form["rereply"] = code;
    } else if (status == "needSysPin") {
        form["state"] = "RSANEWPIN";
        form["sysreply"] = code;
    } else if (status == "needNextCode") {
        form["state"] = "RSANEWPIN";
        form["nextcode"] = code;
    } else if (status == "needChallenge") {
        form["state"] = "RADIUSCHALLENGE";
        form["radiusReply"] = code;
    } else {
        // Any other word, "failure" included, is refused before a request is made.
        logger::Errorf("TFA status {} is not correct\n", status);
        return ctx.Fail(ParamInvalid, msg::kParamInvalid);
    }
    // With an empty log line a failed request is not logged by readLoginReply, though it still
    // fails the action.
    postLoginForm(ctx, kUserLogin, form, true, {}, msg::kFailed);
}

}  // namespace

OtpMethods rememberedOtpMethods() {
    // Returns a copy made under the lock. The mutex is not recursive, so this must not be called
    // while otpMutex is held.
    std::lock_guard lock(otpMutex);
    return otpMethods;
}

void detail::forgetOtpMethodsForTest() {
    std::lock_guard lock(otpMutex);
    otpMethods = OtpMethods{};
}

Data handleLogonHttpRespCGI(const request::Response& response) {
    return handleLogonHttpRespCGI(response.Header());
}

Data handleLogonHttpRespCGI(const request::HeaderList& headers) {
    Data d;
    // Message and RSA state are taken before the status is decided, so they accompany every
    // outcome, failures too.
    std::string message = firstValue(headers, "X-KR-message");
    if (!message.empty()) d.defaultMessage = message;
    d.rsaState = firstValue(headers, "X-KR-Rsastate");
    std::string cookie = firstValue(headers, "Set-Cookie");
    // Only the first Set-Cookie counts, and "swap" may stand anywhere in it.
    bool sessionCookie = contains(cookie, "swap");

    // X-KR-tf is decided first; 1 to 5 are demands. Absent, unparsable or other values, such as 9,
    // go to the default branch.
    switch (intValue(headers, "X-KR-tf", 0)) {
        case 1: {
            // A demand without the session cookie is a failure and leaves the remembered methods
            // as they were.
            if (!sessionCookie) {
                d.status = std::string(kStatusFailure);
                break;
            }
            bool app = contains(message, "App");
            {
                // Both fields change under one lock, so a reader cannot see app and email both set
                // by halves of two demands.
                std::lock_guard lock(otpMutex);
                otpMethods.app = app ? 1 : 0;
                otpMethods.email = app ? 0 : 1;
            }
            d.status = app ? "needTotp" : "needOtp";
            break;
        }
        // Cases 2 to 5 do not look at the cookie, so a foreign one does not turn these demands
        // into failures.
        case 2:
            d.status = "needNewPin";
            d.messageToken = "RVG_AUTHENTICATION_NEED_NEW_PIN";
            break;
        case 3:
            d.status = "needSysPin";
            d.messageToken = "RVG_AUTHENTICATION_NEED_SYS_PIN";
            break;
        case 4:
            d.status = "needNextCode";
            d.messageToken = "RVG_AUTHENTICATION_NEED_NEXT_CODE";
            break;
        case 5:
            d.status = "needChallenge";
            d.messageToken = "RVG_AUTHENTICATION_NEED_CHALLENGE";
            break;
        default: {
            // The order of the tests matters: the code result outranks the PIN message, which
            // outranks the cookie, which outranks password expiry.
            auto tfresult = intValue(headers, "X-KR-tfresult", -1);
            if (tfresult == 2 || tfresult == 3) {
                d.status = std::string(kStatusFailure);
            } else if (tfresult == 1) {
                d.messageToken = "RVG_AUTHENTICATION_ERROR_OTP_PASSWORD_WRONG";
                // A wrong-code reply does not say which method was in use, so the last demand
                // supplies it. With neither remembered, the user cannot be asked again and the
                // status is failure.
                auto m = rememberedOtpMethods();
                d.status = m.email == 1 ? "needOtp" : m.app == 1 ? "needTotp" : std::string(kStatusFailure);
            } else if (contains(message, "PIN Accepted.")) {
                d.status = "needAuthenticate";
                d.messageToken = "RVG_AUTHENTICATION_NEW_PIN_ACCEPT";
            } else if (!cookie.empty() && !sessionCookie) {
                d.status = std::string(kStatusFailure);
            } else if (intValue(headers, "X-KR-pwdexpdays", 0) < 0) {
                logger::Debugf("User need change password\n");
                if (intValue(headers, "X-KR-maychangepwd", 0) == 1) {
                    d.status = "needPasswordChange";
                    d.messageToken = "RVG_AUTHENTICATION_NEED_PASSWORD_CHANGE";
                } else {
                    d.status = std::string(kStatusFailure);
                }
            } else {
                d.status = std::string(kStatusSuccess);
            }
        }
    }
    return d;
}

// Actions not entered here, such as 1004, have no CGI handler; the test expects them to be
// answered with InternalError and an "Unsupport CGI" message.
void addCgiHandlers(HandlerTable& table) {
    table[ActionAuthenticate] = authenticate;
    table[ActionLoadAvailableCert] = loadAvailableCert;
    table[ActionCertificateAuth] = certificateAuth;
    table[ActionSmartCardAuth] = smartCardAuth;
    table[ActionQueryOtpMethods] = queryOtpMethods;
    table[ActionTotpBind] = totpBind;
    table[ActionSendOtpCode] = sendOtpCode;
    table[ActionChangePassword] = changePassword;
    table[ActionTfaCode] = tfaCode;
}

}  // namespace auth
