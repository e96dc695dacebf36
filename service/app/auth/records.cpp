#include "service/app/auth/records.h"

#include <exception>

#include <fmt/format.h>

namespace auth {
namespace {

using Json = nlohmann::ordered_json;

// Reads members of one object into fields; the first type mismatch is kept, the others skipped.
class Reader {
  public:
    explicit Reader(const Json& obj) : obj_(obj) {}

    const Json* Find(std::string_view name) const {
        auto it = obj_.find(name);
        if (it == obj_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void Text(std::string_view name, std::string& out) {
        if (auto v = Find(name)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                Mismatch(name, *v, "string");
        }
    }
    void Int(std::string_view name, std::int64_t& out) {
        if (auto v = Find(name)) {
            if (v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX))
                out = v->get<std::int64_t>();
            else
                Mismatch(name, *v, "int");
        }
    }
    void Bool(std::string_view name, bool& out) {
        if (auto v = Find(name)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                Mismatch(name, *v, "bool");
        }
    }
    template <class T, class F>
    void Record(std::string_view name, std::optional<T>& out, F decode) {
        if (auto v = Find(name)) {
            auto r = decode(*v);
            if (r)
                out = std::move(*r);
            else
                Keep(r.error());
        }
    }
    void Keep(const kv::Error& e) {
        if (!err_) err_ = e;
    }
    void Mismatch(std::string_view name, const Json& v, std::string_view want) {
        Keep(kv::Error(
            fmt::format("json: cannot unmarshal {} into field '{}' of type {}", v.type_name(), name, want)));
    }
    const std::optional<kv::Error>& Err() const { return err_; }

  private:
    const Json& obj_;
    std::optional<kv::Error> err_;
};

template <class T, class F>
kv::Result<T> decodeRecord(const Json& j, std::string_view type, F fill) {
    T out{};
    if (j.is_null()) return out;
    if (!j.is_object())
        return kv::Fail(fmt::format("json: cannot unmarshal {} into {}", j.type_name(), type));
    Reader r(j);
    fill(r, out);
    if (r.Err()) return std::unexpected(*r.Err());
    return out;
}

kv::Result<certTool::Description> descriptionFromJson(const Json& j) {
    return decodeRecord<certTool::Description>(j, "serverCertificateInfo", [](Reader& r, auto& d) {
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
    return decodeRecord<ExtendData>(j, "ExtendData",
                                    [](Reader& r, auto& d) { r.Text("samlLogoutURL", d.samlLogoutURL); });
}

kv::Result<CertInfo> certInfoFromJson(const Json& j) {
    return decodeRecord<CertInfo>(j, "CertInfo", [](Reader& r, auto& c) {
        r.Text("subject", c.subject);
        r.Text("issuer", c.issuer);
        r.Text("thumbprint", c.thumbprint);
        r.Int("id", c.id);
    });
}

void putText(Json& j, const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
}

}  // namespace

kv::Result<Json> parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        return kv::Fail(fmt::format("invalid JSON at byte {}", e.byte));
    } catch (const std::exception&) {
        return kv::Fail("invalid JSON");
    }
}

std::optional<kv::Error> decodeData(const Json& obj, Data& d) {
    Reader r(obj);
    r.Text("status", d.status);
    r.Text("messageToken", d.messageToken);
    r.Text("defaultMessage", d.defaultMessage);
    if (auto v = r.Find("messageValues")) d.messageValues = *v;
    r.Text("message", d.message);
    r.Text("location", d.location);
    r.Text("failDetailMessage", d.failDetailMessage);
    r.Text("logonId", d.logonId);
    r.Record("serverCertificateInfo", d.serverCertificateInfo, descriptionFromJson);
    r.Record("bindinfo", d.bindinfo, totpBindInfoFromJson);
    r.Record("methods", d.methods, otpMethodsFromJson);
    if (auto v = r.Find("certificates")) {
        if (!v->is_array()) {
            r.Mismatch("certificates", *v, "list");
        } else {
            for (const auto& item : *v) {
                auto c = certInfoFromJson(item);
                if (!c) {
                    r.Keep(c.error());
                    continue;
                }
                d.certificates.push_back(std::move(*c));
            }
        }
    }
    r.Record("sessionStatus", d.sessionStatus, sessionStatusFromJson);
    r.Record("epcSetting", d.epcSetting, epcSettingFromJson);
    r.Text("rsaState", d.rsaState);
    r.Record("extendData", d.extendData, extendDataFromJson);
    r.Text("trustCert", d.trustCert);
    r.Text("serverIP", d.serverIP);
    r.Text("connectNotice", d.connectNotice);
    r.Text("noticePolicy", d.noticePolicy);
    return r.Err();
}

kv::Result<Data> DataFromJson(const Json& json) {
    Data d;
    if (json.is_null()) return d;
    if (!json.is_object())
        return kv::Fail(fmt::format("json: cannot unmarshal {} into Data", json.type_name()));
    if (auto err = decodeData(json, d)) return std::unexpected(*err);
    return d;
}

kv::Result<TotpBindInfo> totpBindInfoFromJson(const Json& j) {
    return decodeRecord<TotpBindInfo>(j, "TotpBindInfo", [](Reader& r, auto& t) {
        r.Text("label", t.label);
        r.Text("key", t.key);
        r.Int("digitsLength", t.digitsLength);
        r.Text("algorithm", t.algorithm);
        r.Int("period", t.period);
        r.Text("scratchCode", t.scratchCode);
    });
}

kv::Result<OtpMethods> otpMethodsFromJson(const Json& j) {
    return decodeRecord<OtpMethods>(j, "OtpMethods", [](Reader& r, auto& m) {
        r.Int("app", m.app);
        r.Int("backupcode", m.backupcode);
        r.Int("email", m.email);
        r.Int("sms", m.sms);
    });
}

kv::Result<SessionStatus> sessionStatusFromJson(const Json& j) {
    return decodeRecord<SessionStatus>(j, "sessionStatus", [](Reader& r, auto& s) {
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
    return decodeRecord<EPCSetting>(j, "EPCSetting", [](Reader& r, auto& e) {
        r.Int("recurringMode", e.recurringMode);
        r.Int("recurringPeriod", e.recurringPeriod);
        r.Int("logDetailMessage", e.logDetailMessage);
        r.Int("showCustomMessage", e.showCustomMessage);
    });
}

kv::Result<LoginProfile> profileFromJson(const Json& j) {
    return decodeRecord<LoginProfile>(j, "Profile", [](Reader& r, auto& p) {
        r.Text("id", p.id);
        r.Text("default", p.isDefault);
        r.Text("name", p.name);
        r.Text("server", p.server);
        r.Text("host", p.host);
        r.Text("port", p.port);
        r.Text("username", p.username);
        r.Text("password", p.password);
        r.Text("protocol", p.protocol);
        r.Text("domain", p.domain);
        r.Text("domainType", p.domainType);
        r.Text("clientCert", p.clientCert);
        r.Text("trustCert", p.trustCert);
        r.Text("connectNoticeMD5", p.connectNoticeMD5);
    });
}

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
    Json j = Json::object();
    putText(j, "samlLogoutURL", v.samlLogoutURL);
    return j;
}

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
    if (d.serverCertificateInfo) j["serverCertificateInfo"] = certTool::ToJson(*d.serverCertificateInfo);
    if (d.bindinfo) j["bindinfo"] = ToJson(*d.bindinfo);
    if (d.methods) j["methods"] = ToJson(*d.methods);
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

}  // namespace auth
