/*
 * Takes a login or logout request as JSON text, carries it out against the server and returns the
 * outcome as JSON text. Authenticate() parses the request into a Context, picks the API or CGI
 * table by mode and calls the handler registered for the action; the handler leaves its code and
 * data in the Context, which is then serialised. Handlers rely on the helpers here: runExchange()
 * sends a request and decodes the reply, and Context::Fail() records a failure. Logout() uses
 * neither Context nor tables. A Context lives for one call, while the tables are built once and
 * then only read.
 */
#include "service/app/auth/auth.h"
#include "service/app/request/paths.h"

#include <charconv>
#include <climits>
#include <exception>

#include <fmt/format.h>

#include "common/kv/cut.h"
#include "service/app/auth/cgi.h"
#include "service/app/auth/context.h"
#include "service/app/auth/records.h"
#include "service/app/request/request.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace auth {
namespace {

// Both texts are formats for FormatMessage() with one %s, filled with the name of the action.
constexpr std::string_view kNotFoundApi = "Not found handle func that action is %s.";
constexpr std::string_view kNotFoundCgi = "Unsupport CGI for action '%s'.";

// "action" and "mode": a number (fraction dropped), or a text holding one; anything else is 0.
std::int64_t readInteger(const nlohmann::ordered_json* v) {
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    // The cast drops the fraction towards zero: 3.9 gives 3 and -3.9 gives -3.
    if (v->is_number_float()) {
        double d = v->get<double>();
        // Casting a double outside the 64-bit range is undefined, so large values are clamped
        // first. The limit lies a little inside the true bound of about 9.223e18, which a double
        // cannot hold exactly.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<std::int64_t>(d);
    }
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // from_chars() stops without an error at the first character it cannot use, so "12abc"
        // would read as 12. Only the comparison with the end of the text rejects it.
        if (ec == std::errc() && end == s.data() + s.size()) return n;
        // Second try for texts such as "2.7", which gives 2, or "1e3", which gives 1000. Here a
        // value beyond the limits is not clamped but ends as 0, and so do "nan" and "inf", which
        // fail the comparisons.
        double d = 0;
        auto [fend, fec] = std::from_chars(s.data(), s.data() + s.size(), d);
        if (fec == std::errc() && fend == s.data() + s.size() && d < 9.2e18 && d > -9.2e18)
            return static_cast<std::int64_t>(d);
    }
    return 0;
}

std::string actionText(std::int64_t action) {
    // The range is checked before the cast to the enum, so that a number too large for an int is
    // printed as sent and not as some other action. For example, 3000000000 is above INT_MAX
    // (2147483647) and gives "Unknown Action: 3000000000".
    if (action < INT_MIN || action > INT_MAX) return fmt::format("Unknown Action: {}", action);
    return String(static_cast<Action>(action));
}

// The logout answer for cases where the server gave no usable reply, built in the same JSON shape
// as a success.
std::string failureJson() {
    return ToJson(LogoutResult{std::string(kStatusFailure)});
}

// The CGI logout judges by the status alone. The body of the reply is not read; the JSON handed
// back is made here.
std::string logoutCGI(request::Client& client) {
    auto resp = client.NewRequest().Post(request::kCgiUserLogout);
    if (!resp) {
        logger::Errorf("User logout error when sending http request: {}\n", resp.error());
        return failureJson();
    }
    if (resp->StatusCode() == 200) return ToJson(LogoutResult{std::string(kStatusSuccess)});
    logger::Errorf("Unhandled http response status code '{}' during logout", resp->StatusCode());
    return failureJson();
}

}  // namespace

// Replies and requests can hold passwords and codes, so a body goes through here before it is
// written to the log, even one that could not be parsed.
std::string maskedOrEmpty(std::string_view json) {
    return mask::MaskForLog(json);
}

// Names for logs and for the "not found" messages. A value without a case here still yields a
// text, with its number.
std::string String(Action action) {
    switch (action) {
        case ActionFetchLogonId:
            return "ActionFetchLogonId";
        case ActionAuthenticate:
            return "ActionAuthenticate";
        case ActionLoadAvailableCert:
            return "ActionLoadAvailableCert";
        case ActionCertificateAuth:
            return "ActionCertificateAuth";
        case ActionQueryLoginStatus:
            return "ActionQueryLoginStatus";
        case ActionQueryOtpMethods:
            return "ActionQueryOtpMethods";
        case ActionTotpBind:
            return "ActionTotpBind";
        case ActionSelectOtpMethod:
            return "ActionSelectOtpMethod";
        case ActionSendOtpCode:
            return "ActionSendOtpCode";
        case ActionPdaRegister:
            return "ActionPdaRegister";
        case ActionPdaCheck:
            return "ActionPdaCheck";
        case ActionFetchEpcSetting:
            return "ActionFetchEpcSetting";
        case ActionEpcEvaluate:
            return "ActionEpcEvaluate";
        case ActionQuerySessionStatus:
            return "ActionQuerySessionStatus";
        case ActionChangePassword:
            return "ActionChangePassword";
        case ActionTfaCode:
            return "ActionTfaCode";
        case ActionSmartCardAuth:
            return "ActionSmartCardAuth";
        default:
            return fmt::format("Unknown Action: {}", static_cast<int>(action));
    }
}

std::string String(ErrorCode code) {
    switch (code) {
        case Success:
            return "Success";
        case Failed:
            return "Failed";
        case InternalError:
            return "Internal Error";
        case LogonIdExpired:
            return "Logon ID Expired";
        case ParamInvalid:
            return "Authentication Parameter Invalid";
        case NeedCGI:
            return "Need CGI";
        case SendHttpRequestError:
            return "Send HTTP Request Error";
        case ServerCertificateIssue:
            return "Server Certificate Issue";
        case ProxyNeedAuthentication:
            return "Proxy Need Authentication";
        default:
            return fmt::format("Unknown ErrorCode: {}", static_cast<int>(code));
    }
}

// Fills printf-like placeholders from values, in order. For example, "%s of %d%%, %x" with "a" and
// 5 gives "a of 5%, %x": the doubled sign shrinks to one and the unknown %x stays. Surplus values
// are ignored.
std::string FormatMessage(std::string_view format, const std::vector<FormatValue>& values) {
    std::string out;
    std::size_t next = 0;
    // The type of the value decides how it is printed, not the letter after the percent sign, so
    // %s with a number is fine. The last line assumes that bool is the only alternative left; a
    // new one in FormatValue needs its own test above it.
    auto text = [](const FormatValue& v) -> std::string {
        if (auto s = std::get_if<std::string>(&v)) return *s;
        if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
        return std::get<bool>(v) ? "true" : "false";
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A percent sign at the very end has no letter after it and is copied as it is.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char verb = format[i + 1];
        std::size_t len = 2;
        // "%+v" is treated as "%v" but is three characters long, which matters for copying it and
        // for stepping over it.
        if (verb == '+' && i + 2 < format.size() && format[i + 2] == 'v') {
            verb = 'v';
            len = 3;
        }
        if (verb == '%') {
            out += '%';
            // Skips the second percent sign, so that it is not taken for the start of another
            // placeholder.
            ++i;
            continue;
        }
        bool known = verb == 's' || verb == 'v' || verb == 'd' || verb == 't';
        if (!known || next >= values.size()) {
            // Printed as it stands: an appliance text can never make us read a value it lacks.
            out += format.substr(i, len);
        } else {
            out += text(values[next++]);
        }
        // The loop adds the last step itself, so i moves on by one less than the length of the
        // placeholder.
        i += len - 1;
    }
    return out;
}

// Uses the server's location only if it is a path that contains the API base. An empty text or a
// full address starting with a scheme falls back to the default path built from the logon id.
std::string CertAuthLocation(std::string_view location, std::string_view logonId) {
    if (location.starts_with('/') && location.find(request::kApiBase) != std::string_view::npos)
        return std::string(location);
    return fmt::format("{}{}", request::kCertificateAuthPrefix, logonId);
}

// ---- Context ----

Data& Context::EnsureData() {
    // Creates the data on first use only, so repeated calls add to the same object and members set
    // earlier survive.
    if (!result.data) result.data.emplace();
    return *result.data;
}

void Context::SetDefaultMessage(std::string_view text, const std::vector<FormatValue>& values) {
    EnsureData().defaultMessage = FormatMessage(text, values);
}

// Changes the code and the default message only; data filled in before stays. Callers that need a
// clean result reset it first, as Authenticate() does.
void Context::Fail(ErrorCode code, std::string_view messageId) {
    result.code = code;
    SetDefaultMessage(locale::Translate(messageId));
}

// An empty text counts as missing, so handlers need one test for absent, non-text and empty
// fields.
std::optional<std::string> Context::Text(std::string_view name) const {
    auto v = member(data, name);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
    return v->get<std::string>();
}

// Records the failure itself; the caller just returns when it gets false.
bool requireLogonId(Context& ctx) {
    if (!ctx.logonId.empty()) return true;
    ctx.Fail(ParamInvalid, msg::kMissingLogonId);
    return false;
}

std::string apiPath(std::string_view prefix, std::string_view logonId, std::string_view suffix) {
    // Only one slash is inserted, after the base. Prefix and suffix must bring their own
    // separators: base B, prefix P, id 7 and suffix S give "B/P7S".
    return fmt::format("{}/{}{}{}", request::kApiBase, prefix, logonId, suffix);
}

// Reports what is wrong but neither logs nor touches the result, so each caller can word its own
// log line. The profile is filled only when the fault is None, and the error text only for
// Undecodable.
ProfileRead readProfile(const Context& ctx) {
    ProfileRead r;
    auto v = member(ctx.data, "profile");
    if (!v) {
        r.fault = ProfileFault::Missing;
        return r;
    }
    if (!v->is_object()) {
        r.fault = ProfileFault::NotObject;
        return r;
    }
    auto p = connprofile::LoginProfileFromJson(*v);
    if (!p) {
        r.fault = ProfileFault::Undecodable;
        r.error = p.error().message;
        return r;
    }
    r.profile = std::move(*p);
    return r;
}

// Logs and records the fault of a readProfile() result. True means the profile can be used; after
// false the failure is already in ctx.
bool profileOk(Context& ctx, const ProfileRead& p, std::string_view messageId) {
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
            return true;
    }
    ctx.Fail(ParamInvalid, messageId);
    return false;
}

// "clientSupportPDA" is sent as the text "true", not as a JSON boolean.
nlohmann::ordered_json loginParams(const Profile& profile) {
    return {{"userName", profile.username},
            {"password", profile.password},
            {"domainName", profile.domain},
            {"clientSupportPDA", "true"}};
}

// Returns data and error side by side, and the data may be partly filled when there is an error,
// so callers must look at the error first. A body of null is accepted and gives empty data; any
// other non-object is an error.
std::pair<Data, std::optional<kv::Error>> parseHttpRespBody(std::string_view body,
                                                            std::span<const std::string_view> alsoMasked) {
    if (logger::DebugMode()) {
        std::string shown;
        if (alsoMasked.empty()) {
            shown = maskedOrEmpty(body);
        } else if (auto j = parseJson(body); j && j->is_object()) {
            // Blanks the extra members in a separate parse made for the log; the body is parsed
            // again below, so the decoded data is unaffected. If the body is not an object or
            // masking fails, shown stays empty and the line carries no content.
            for (auto name : alsoMasked)
                if (auto it = j->find(name); it != j->end() && !it->is_null()) *it = mask::kMaskText;
            auto masked = mask::Mask(*j);
            if (masked) shown = *masked;
        }
        logger::Debugf("Got authentication response: {}\n", mask::ForLog(shown));
    }
    Data data;
    auto j = parseJson(body);
    if (!j) return {data, j.error()};
    if (j->is_null()) return {data, std::nullopt};
    if (!j->is_object()) return {data, kv::Error("json: cannot decode a non-object reply into Data")};
    auto err = decodeData(*j, data);
    // A messageValues that is present but was left unset by decodeData() becomes an empty text,
    // which keeps it distinct from a reply without that member.
    if (j->contains("messageValues") && !data.messageValues) data.messageValues = "";
    return {data, err};
}

// One request and its decoding for the handlers that share the Data reply. Nothing returned means
// that the failure is already in ctx; on success ctx is untouched and the caller must store the
// data. A refusal inside a 200 reply is still a success here.
std::optional<Data> runExchange(Context& ctx, const Exchange& ex) {
    auto req = ctx.client->NewRequest();
    if (!ex.body.is_null()) req.SetBody(ex.body);
    auto resp = req.Execute(ex.method, ex.path);
    if (!resp) {
        // sendLine and parseLine are called without a test, so every Exchange has to set both.
        ex.sendLine(resp.error().message);
        ctx.Fail(SendHttpRequestError, ex.failureId);
        return std::nullopt;
    }
    if (resp->StatusCode() != 200) {
        logger::Errorf("Unhandled http response code: {}\n", resp->StatusCode());
        // Opt-in for each exchange, and masked, because these replies can carry sensitive members.
        if (ex.logBodyOnUnhandled && !resp->Body().empty() && logger::DebugMode())
            logger::Debugf("Response body: {}\n", maskedOrEmpty(resp->Body()));
        ctx.Fail(InternalError, ex.failureId);
        return std::nullopt;
    }
    auto [data, err] = parseHttpRespBody(resp->Body(), ex.alsoMasked);
    if (err) {
        ex.parseLine(err->message);
        ctx.Fail(InternalError, ex.failureId);
        return std::nullopt;
    }
    return data;
}

const HandlerTable& apiTable() {
    // Built on the first call and then shared. C++ guarantees that only one thread runs the
    // initialiser, and since the table is const afterwards, lookups need no lock.
    static const HandlerTable table = [] {
        HandlerTable t;
        addLogonHandlers(t);
        addFactorHandlers(t);
        addCertificateHandlers(t);
        addEpcHandlers(t);
        return t;
    }();
    return table;
}

// Kept apart from apiTable() so that the same action can have a different handler in each mode, or
// none in this one.
const HandlerTable& cgiTable() {
    static const HandlerTable table = [] {
        HandlerTable t;
        addCgiHandlers(t);
        return t;
    }();
    return table;
}

// ---- entries ----

std::string Authenticate(request::Client& client, std::string_view request, cert::Store* certificates,
                         epc::Evaluator* evaluator) {
    // The pointers in the Context are borrowed for this call only; nothing here takes ownership.
    Context ctx;
    ctx.client = &client;
    ctx.certificates = certificates;
    ctx.evaluator = evaluator;
    // For requests refused before a handler is chosen. The result is reset so that the answer
    // holds the parameter failure alone.
    auto fail = [&]() {
        ctx.result = AuthResult{};
        ctx.Fail(ParamInvalid, msg::kParamInvalid);
        return ToJson(ctx.result);
    };
    auto parsed = parseJson(request);
    if (!parsed) {
        logger::Errorf("Authentication param '{}' is invalid\n", maskedOrEmpty(request));
        return fail();
    }
    const auto& req = *parsed;
    // The members found here point into parsed, which therefore has to outlive them. The data
    // object is copied into ctx further down.
    auto action = member(req, "action");
    if (!action) {
        logger::Errorf("Missing 'action' field\n");
        return fail();
    }
    auto data = member(req, "data");
    // Missing data is allowed, because some actions need none; ctx.data then keeps its initial
    // value and handlers must check before they read it.
    if (data && !data->is_object()) {
        logger::Errorf("The 'data' field is invalid\n");
        return fail();
    }

    // A missing or unreadable mode, and an unreadable action, become 0 and are judged by the
    // lookups below.
    ctx.action = readInteger(action);
    ctx.mode = readInteger(member(req, "mode"));
    // A logon id that is not a text is ignored, not refused here. Handlers that need one find it
    // empty and fail in requireLogonId().
    if (auto id = member(req, "logonId"); id && id->is_string()) ctx.logonId = id->get<std::string>();
    if (data) ctx.data = *data;

    const HandlerTable* table = nullptr;
    std::string_view notFound;
    if (ctx.mode == LoginModeApi) {
        table = &apiTable();
        notFound = kNotFoundApi;
    } else if (ctx.mode == LoginModeCgi) {
        table = &cgiTable();
        notFound = kNotFoundCgi;
    } else {
        ctx.Fail(Failed, msg::kInternalError);
        return ToJson(ctx.result);
    }
    auto it = table->find(ctx.action);
    if (it == table->end()) {
        // The action text replaces the %s, giving for example "Unsupport CGI for action
        // 'ActionTotpBind'." when the CGI table has no such entry.
        ctx.result.code = InternalError;
        ctx.SetDefaultMessage(notFound, {actionText(ctx.action)});
    } else {
        try {
            it->second(ctx);
        } catch (const std::exception& e) {
            // Handlers catch library errors where they call; this is the last guard of the boundary.
            logger::Errorf("Authentication action {} failed: {}\n", actionText(ctx.action), e.what());
            // The handler may have stored part of a result before it threw, so everything is
            // discarded before the failure is recorded.
            ctx.result = AuthResult{};
            ctx.Fail(InternalError, msg::kInternalError);
        }
    }
    return ToJson(ctx.result);
}

std::string Logout(request::Client& client, std::string_view requestText) {
    // A clean-up: it runs to its own end even when the request that logs out is cut short.
    kv::CutScope cleanUp{std::stop_token()};
    logger::Debugln("User logout");
    std::int64_t mode = 0;
    std::string logonId;
    // A request that does not parse is not refused: the mode stays 0 and the id empty, and the
    // path chosen below is then the general logout.
    if (auto parsed = parseJson(requestText)) {
        mode = readInteger(member(*parsed, "mode"));
        if (auto id = member(*parsed, "logonId"); id && id->is_string()) logonId = id->get<std::string>();
    }
    std::string path = logonId.empty() ? std::string(request::kApiLogout) : apiPath(request::kLogonPrefix, logonId, request::kLogoutSuffix);
    // The CGI logout has a fixed path of its own, so the path built above is not used for it.
    if (mode == LoginModeCgi) {
        logger::Infoln("User use cgi to log out.");
        return logoutCGI(client);
    }
    auto resp = client.NewRequest().Post(path);
    if (!resp) {
        logger::Errorf("User logout error when sending http request: {}\n", resp.error());
        return failureJson();
    }
    // A 400 is taken to mean that the session is already gone, so the server's own body is passed
    // back instead of the failure made here.
    if (resp->StatusCode() == 400) {
        logger::Debugf("Logout failed. Maybe session has been killed by server.\n");
        return resp->Body();
    }
    // The reply is not decoded here: its reader (the login) tells an empty or broken one apart.
    if (resp->StatusCode() == 200) return resp->Body();
    logger::Errorf("Unhandled http response status code '{}' during logout\n", resp->StatusCode());
    return failureJson();
}

}  // namespace auth
