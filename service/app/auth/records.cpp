/*
 * Converts the authentication records to and from JSON by hand-written member lists, one decoder
 * and one encoder for most record types. Decoding runs from text through parseJson and
 * DecodeAuthResult to DataFromJson and decodeData, which hands nested objects to the per-record
 * decoders; errors come back as values. Encoding runs the other way: the overloads for nested
 * records return a JSON value, those for whole requests and replies return text. LogText is a
 * separate route that masks a reply for the log. A new member has to be added to both its decoder
 * and its encoder to survive a round trip.
 */
#include "service/app/auth/records.h"


#include <fmt/format.h>

#include "common/jsontext/members.h"
#include "service/pkg/mask/mask.h"

namespace auth {
namespace {

using Json = nlohmann::ordered_json;

using Reader = jsontext::Members;
using jsontext::DecodeRecord;

kv::Result<certtext::Description> descriptionFromJson(const Json& j) {
    return DecodeRecord<certtext::Description>(j, "serverCertificateInfo", [](Reader& r, auto& d) {
        r.Text("thumbprint", d.thumbprint);
        r.Text("issueTo", d.issueTo);
        r.Text("issueBy", d.issueBy);
        r.Text("validFrom", d.validFrom);
        r.Text("validTo", d.validTo);
        r.Text("certInfo", d.certInfo);
        r.Text("rawCert", d.rawCert);
    });
}

kv::Result<ExtendData> extendDataFromJson(const Json& j) {
    return DecodeRecord<ExtendData>(j, "ExtendData",
                                    [](Reader& r, auto& d) { r.Text("samlLogoutURL", d.samlLogoutURL); });
}

kv::Result<CertInfo> certInfoFromJson(const Json& j) {
    return DecodeRecord<CertInfo>(j, "CertInfo", [](Reader& r, auto& c) {
        r.Text("subject", c.subject);
        r.Text("issuer", c.issuer);
        r.Text("thumbprint", c.thumbprint);
        r.Int("id", c.id);
    });
}

// Leaves an empty text out altogether, so a reader of the output cannot tell an empty member from
// one never set.
void putText(Json& j, const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
}

// Writes one line without indentation. The replace handler puts U+FFFD in place of invalid UTF-8;
// the library's default handler would throw on such bytes, which can arrive in texts taken from
// elsewhere.
std::string dumpJson(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The pointer refers into `obj` and holds only while `obj` lives unchanged. Null means absent or
// not an object; a member whose value is JSON null still yields a pointer, so callers test
// is_null() themselves.
const Json* member(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

kv::Result<Json> parseJson(std::string_view text) {
    return jsontext::Parse(text);
}

// Fills the caller's record in place and asks for the error only at the end, so on failure the
// caller still holds whatever members were stored in `d`.
std::optional<kv::Error> decodeData(const Json& obj, Data& d) {
    Reader r(obj, "Data");
    r.Text("status", d.status);
    r.Text("messageToken", d.messageToken);
    r.Text("defaultMessage", d.defaultMessage);
    // Kept as raw JSON with no check of its shape, so ToJson can write it back as it came.
    if (auto v = r.Find("messageValues")) d.messageValues = *v;
    r.Text("message", d.message);
    r.Text("location", d.location);
    r.Text("failDetailMessage", d.failDetailMessage);
    r.Text("logonId", d.logonId);
    r.Record("serverCertificateInfo", d.serverCertificateInfo, descriptionFromJson);
    r.Record("bindinfo", d.bindinfo, totpBindInfoFromJson);
    r.Record("methods", d.methods, otpMethodsFromJson);
    r.List("certificates", d.certificates, certInfoFromJson);
    r.Record("sessionStatus", d.sessionStatus, sessionStatusFromJson);
    r.Record("epcSetting", d.epcSetting, epcSettingFromJson);
    r.Text("rsaState", d.rsaState);
    r.Record("extendData", d.extendData, extendDataFromJson);
    r.Text("trustCert", d.trustCert);
    r.Text("serverIP", d.serverIP);
    r.Text("connectNotice", d.connectNotice);
    r.Text("noticePolicy", d.noticePolicy);
    return r.Error();
}

// JSON null counts as an empty record, not a failure. Other non-objects are refused by type: an
// array gives "json: cannot unmarshal array into Data". Unlike decodeData, a failure here drops
// the partly filled record.
kv::Result<Data> DataFromJson(const Json& json) {
    Data d;
    if (json.is_null()) return d;
    if (!json.is_object())
        return kv::Fail(fmt::format("json: cannot unmarshal {} into Data", json.type_name()));
    if (auto err = decodeData(json, d)) return std::unexpected(*err);
    return d;
}

kv::Result<TotpBindInfo> totpBindInfoFromJson(const Json& j) {
    return DecodeRecord<TotpBindInfo>(j, "TotpBindInfo", [](Reader& r, auto& t) {
        r.Text("label", t.label);
        r.Text("key", t.key);
        r.Int("digitsLength", t.digitsLength);
        r.Text("algorithm", t.algorithm);
        r.Int("period", t.period);
        r.Text("scratchCode", t.scratchCode);
    });
}

kv::Result<OtpMethods> otpMethodsFromJson(const Json& j) {
    return DecodeRecord<OtpMethods>(j, "OtpMethods", [](Reader& r, auto& m) {
        r.Int("app", m.app);
        r.Int("backupcode", m.backupcode);
        r.Int("email", m.email);
        r.Int("sms", m.sms);
    });
}

kv::Result<SessionStatus> sessionStatusFromJson(const Json& j) {
    return DecodeRecord<SessionStatus>(j, "sessionStatus", [](Reader& r, auto& s) {
        r.Text("domainName", s.domainName);
        r.Text("userName", s.userName);
        r.Bool("forceUserLogoutBySchedule", s.forceUserLogoutBySchedule);
        r.Int("idle", s.idle);
        r.Bool("kvActive", s.kvActive);
        r.Int("pwdExpDays", s.pwdExpDays);
        r.Int("remaining", s.remaining);
        r.Text("status", s.status);
    });
}

kv::Result<EPCSetting> epcSettingFromJson(const Json& j) {
    return DecodeRecord<EPCSetting>(j, "EPCSetting", [](Reader& r, auto& e) {
        r.Int("recurringMode", e.recurringMode);
        r.Int("recurringPeriod", e.recurringPeriod);
        r.Int("logDetailMessage", e.logDetailMessage);
        r.Int("showCustomMessage", e.showCustomMessage);
    });
}

// The first five members are written even when empty or zero; only scratchCode is optional.
Json ToJson(const TotpBindInfo& v) {
    Json j{{"label", v.label},
           {"key", v.key},
           {"digitsLength", v.digitsLength},
           {"algorithm", v.algorithm},
           {"period", v.period}};
    putText(j, "scratchCode", v.scratchCode);
    return j;
}

Json ToJson(const OtpMethods& v) {
    return {{"app", v.app}, {"backupcode", v.backupcode}, {"email", v.email}, {"sms", v.sms}};
}

Json ToJson(const CertInfo& v) {
    Json j{{"subject", v.subject}, {"issuer", v.issuer}, {"thumbprint", v.thumbprint}};
    // An id of 0 stands for no id and is left out.
    if (v.id != 0) j["id"] = v.id;
    return j;
}

Json ToJson(const SessionStatus& v) {
    return {{"domainName", v.domainName},
            {"userName", v.userName},
            {"forceUserLogoutBySchedule", v.forceUserLogoutBySchedule},
            {"idle", v.idle},
            {"kvActive", v.kvActive},
            {"pwdExpDays", v.pwdExpDays},
            {"remaining", v.remaining},
            {"status", v.status}};
}

Json ToJson(const EPCSetting& v) {
    return {{"recurringMode", v.recurringMode},
            {"recurringPeriod", v.recurringPeriod},
            {"logDetailMessage", v.logDetailMessage},
            {"showCustomMessage", v.showCustomMessage}};
}

Json ToJson(const ExtendData& v) {
    // Starts as an explicit object so that a record with nothing set becomes {}; a
    // default-constructed value would be written as null.
    Json j = Json::object();
    putText(j, "samlLogoutURL", v.samlLogoutURL);
    return j;
}

// Members appear in the order assigned here, because ordered_json keeps insertion order. Optional
// records are written when present, even if all their texts are empty: an extendData without a URL
// gives "extendData":{}.
Json ToJson(const Data& d) {
    Json j = Json::object();
    putText(j, "status", d.status);
    putText(j, "messageToken", d.messageToken);
    putText(j, "defaultMessage", d.defaultMessage);
    if (d.messageValues) j["messageValues"] = *d.messageValues;
    putText(j, "message", d.message);
    putText(j, "location", d.location);
    putText(j, "failDetailMessage", d.failDetailMessage);
    putText(j, "logonId", d.logonId);
    if (d.serverCertificateInfo) j["serverCertificateInfo"] = certtext::ToJson(*d.serverCertificateInfo);
    if (d.bindinfo) j["bindinfo"] = ToJson(*d.bindinfo);
    if (d.methods) j["methods"] = ToJson(*d.methods);
    // An empty list is omitted rather than written as [].
    if (!d.certificates.empty()) {
        Json list = Json::array();
        for (const auto& c : d.certificates) list.push_back(ToJson(c));
        j["certificates"] = std::move(list);
    }
    if (d.sessionStatus) j["sessionStatus"] = ToJson(*d.sessionStatus);
    if (d.epcSetting) j["epcSetting"] = ToJson(*d.epcSetting);
    putText(j, "rsaState", d.rsaState);
    if (d.extendData) j["extendData"] = ToJson(*d.extendData);
    putText(j, "trustCert", d.trustCert);
    putText(j, "serverIP", d.serverIP);
    putText(j, "connectNotice", d.connectNotice);
    putText(j, "noticePolicy", d.noticePolicy);
    return j;
}

// ---- request and reply texts ----

std::string ToJson(const AuthParams& p) {
    // Begins as null and turns into an object at the first assignment. The action is written even
    // when 0, the rest only when set: action 1002 with mode 0, no logon id and null data gives
    // {"action":1002}.
    Json j;
    j["action"] = p.action;
    if (p.mode != 0) j["mode"] = p.mode;
    if (!p.logonId.empty()) j["logonId"] = p.logonId;
    if (!p.data.is_null()) j["data"] = p.data;
    return dumpJson(j);
}

// Code 6 without data gives {"code":6}, while present but empty data gives "data":{} as well. The
// text is unmasked and may carry the binding key and backup code, so log lines take LogText
// instead.
std::string ToJson(const AuthResult& r) {
    Json j;
    j["code"] = r.code;
    if (r.data) j["data"] = ToJson(*r.data);
    return dumpJson(j);
}

// Works on a JSON copy, leaving `r` as it is. The result is empty when masking fails, so nothing
// unmasked is returned in its place.
std::string LogText(int action, const AuthResult& r) {
    Json j;
    j["code"] = r.code;
    if (r.data) {
        auto data = ToJson(*r.data);
        if (action == ActionSendOtpCode && data.is_object()) {
            // Must run before the general masking below, since the backup code sits inside
            // ordinary message texts. Each member found is replaced whole, so a messageValues
            // array becomes a single mask text; absent or null ones stay as they are.
            for (auto name : kOtpReplyMessageMembers)
                if (auto it = data.find(name); it != data.end() && !it->is_null()) *it = mask::kMaskText;
        }
        j["data"] = std::move(data);
    }
    auto masked = mask::Mask(j);
    return masked ? *masked : std::string();
}

kv::Result<AuthResult> DecodeAuthResult(std::string_view text) {
    auto j = parseJson(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return kv::Fail("authentication result is not a JSON object");
    AuthResult r;
    auto code = member(*j, "code");
    // A missing code keeps the default of AuthResult, but a present one must be an integer: null,
    // "4" and 4.0 are all refused.
    if (code && !code->is_number_integer())
        return kv::Fail("authentication result: 'code' is not an integer");
    if (code) r.code = code->get<int>();
    // Here null is treated like an absent member, leaving r.data unset, whereas {} produces a
    // present but empty Data.
    if (auto d = member(*j, "data"); d && !d->is_null()) {
        auto data = DataFromJson(*d);
        if (!data) return std::unexpected(data.error());
        r.data = std::move(*data);
    }
    return r;
}

// The mode is written even when 0, unlike in the AuthParams text.
std::string ToJson(const LogoutParams& p) {
    Json j;
    j["mode"] = p.mode;
    if (!p.logonId.empty()) j["logonId"] = p.logonId;
    return dumpJson(j);
}

std::string ToJson(const LogoutResult& r) {
    Json j;
    j["status"] = r.status;
    return dumpJson(j);
}

}  // namespace auth
