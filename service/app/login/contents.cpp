/*
 * Turns the outcome of a login step into the JSON a client reads. The appliance's status word is
 * looked up as a State, its reply data is copied into MessageFields, and several contents append
 * those fields to members of their own. LoginResult::ToJson puts the whole reply together by
 * calling the virtual ToJson of the content it holds. ForOthers gives the view for anyone but the
 * login's owner, either by reusing ToJson or by building a reduced object. The JSON type keeps
 * insertion order, so the order of the statements is the order of the members.
 */
#include "service/app/login/contents.h"

#include <array>
#include <utility>

namespace login {

State authStatusToState(std::string_view status) {
    // The size has to equal the number of rows: with a larger one the spare rows would hold an
    // empty word, and an empty status would match them instead of falling through to IDLE.
    static const std::array<std::pair<std::string_view, State>, 23> table{{
        {"needPasswordChange", State::NEED_CHANGE_PASS},
        {"needCertificate", State::NEED_CERT},
        {"needChallenge", State::NEED_CHALLENGE},
        {"needNewPin", State::NEED_NEW_PIN},
        {"needSysPin", State::NEED_SYS_PIN},
        {"needNextCode", State::NEED_NEXT_PIN},
        {"needOtp", State::NEED_OTP},
        {"needTotp", State::NEED_TOTP},
        {"needTotpBind", State::NEED_TOTP_BIND},
        {"needBackupcode", State::NEED_BACKUPCODE},
        {"needOtpsms", State::NEED_SMS},
        {"needEpc", State::NEED_EPC},
        {"needPda", State::NEED_PDA},
        {"needPdaRegister", State::NEED_PDA_REG},
        {"needSAML", State::NEED_SAML},
        {"needSendSLO", State::NEED_SEND_SLO},
        {"noTotpBind", State::NO_TOTP_BIND},
        {"otpFailure", State::OTP_FAILED},
        {"needAuthenticate", State::NEED_AUTH},
        {"needCertPin", State::NEED_CERT_PIN},
        {"needlogout", State::NEED_LOGOUT},
        {"success", State::LOGON_SUCCESS},
        {"failure", State::CONNECTING_FAILED},
    }};
    for (const auto& [word, state] : table)
        if (word == status) return state;
    // No row maps to IDLE, so from here it means that the word was not listed; "needLogout" ends
    // here because the row is spelled "needlogout".
    return State::IDLE;
}

MessageFields MessageFields::From(const std::optional<auth::Data>& data) {
    MessageFields m;
    if (!data) return m;
    m.messageToken = data->messageToken;
    m.defaultMessage = data->defaultMessage;
    m.messageValues = data->messageValues;
    m.message = data->message;
    m.failDetailMessage = data->failDetailMessage;
    return m;
}

MessageFields MessageFields::Text(std::string defaultMessage) {
    MessageFields m;
    m.defaultMessage = std::move(defaultMessage);
    return m;
}

// Adds its members behind those already in the object, so the place of this call in a ToJson fixes
// where the message members appear.
void MessageFields::AppendTo(json& out) const {
    if (!messageToken.empty()) out["messageToken"] = messageToken;
    if (!defaultMessage.empty()) out["defaultMessage"] = defaultMessage;
    // Tested for presence, not for content: an empty string or an empty array is still written.
    if (messageValues) out["messageValues"] = *messageValues;
    if (!message.empty()) out["message"] = message;
    if (!failDetailMessage.empty()) out["failDetailMessage"] = failDetailMessage;
}

json SuccessContent::ToJson() const {
    return json{{"totpBinded", totpBinded}, {"defaultMessage", defaultMessage}};
}

json ConnectNoticeContent::ToJson() const {
    return json{{"connectNotice", connectNotice},
                {"noticePolicy", noticePolicy},
                {"connectNoticeMD5", connectNoticeMD5}};
}

json ProfileContent::ToJson() const {
    json out = json::object();
    if (profile) {
        // Works on a copy, since the method is const and the stored profile keeps its flag.
        profile::Profile p = *profile;
        p.managed = false;  // the login profile has no managed flag
        out["profile"] = profile::ToJson(p);
    } else {
        // An absent part is written as null, not left out, so both keys are there in either case.
        out["profile"] = nullptr;
    }
    if (domains) {
        out["domains"] = profile::ToJson(*domains);
    } else {
        out["domains"] = nullptr;
    }
    return out;
}

json CertificatesContent::ToJson() const {
    json list = json::array();
    // The qualifier is needed: inside the class the plain name finds the member ToJson(), which
    // takes no argument and hides the free functions.
    for (const auto& c : certificates) list.push_back(login::ToJson(c));
    json out{{"certificates", std::move(list)}};
    msg.AppendTo(out);
    return out;
}

json SamlLogoutContent::ToJson() const {
    json out = json::object();
    if (!samlLogoutURL.empty()) out["samlLogoutURL"] = samlLogoutURL;
    msg.AppendTo(out);
    // A 0 is left out here, whereas FailureContent writes it.
    if (showCustomMessage != 0) out["showCustomMessage"] = showCustomMessage;
    if (!epcCustomMessageLocation.empty()) out["epcCustomMessageLocation"] = epcCustomMessageLocation;
    return out;
}

json SamlContent::ToJson() const {
    json out{{"location", location}};
    msg.AppendTo(out);
    return out;
}

json DuoContent::ToJson() const {
    json out{{"location", location}};
    msg.AppendTo(out);
    return out;
}

json SessionStatusContent::ToJson() const {
    return json{{"domainName", status.domainName},
                {"userName", status.userName},
                {"forceUserLogoutBySchedule", status.forceUserLogoutBySchedule},
                {"idle", status.idle},
                {"kvActive", status.kvActive},
                {"pwdExpDays", status.pwdExpDays},
                {"remaining", status.remaining},
                {"status", status.status}};
}

json FailureContent::ToJson() const {
    json out = json::object();
    msg.AppendTo(out);
    out["showCustomMessage"] = showCustomMessage;
    if (!epcCustomMessageLocation.empty()) out["epcCustomMessageLocation"] = epcCustomMessageLocation;
    if (!geobotRemediationLocation.empty()) out["geobotRemediationLocation"] = geobotRemediationLocation;
    return out;
}

json ServerCertContent::ToJson() const {
    return certtext::ToJson(cert);
}

json MessageContent::ToJson() const {
    // Without json::object() a content with no message would come out as null instead of {}.
    json out = json::object();
    msg.AppendTo(out);
    return out;
}

// What others see: the owner's content less its secrets.
std::optional<json> SuccessContent::ForOthers() const {
    return json{{"totpBinded", totpBinded}};  // the message holds the backup code
}

std::optional<json> ConnectNoticeContent::ForOthers() const {
    return ToJson();  // the appliance's notice to whoever logs in
}

// Blanks a copy and writes that, so the owner's content keeps its password; the domains pass
// unchanged and an absent profile stays null.
std::optional<json> ProfileContent::ForOthers() const {
    ProfileContent shown = *this;
    if (shown.profile) {
        shown.profile->password.clear();
        shown.profile->trustCert.clear();
    }
    return shown.ToJson();
}

std::optional<json> CertificatesContent::ForOthers() const {
    return ToJson();  // descriptions of the certificates of the shared store
}

std::optional<json> SamlLogoutContent::ForOthers() const {
    SamlLogoutContent shown = *this;
    // Emptying it is enough to drop the key, because ToJson skips an empty URL.
    shown.samlLogoutURL.clear();  // the logout request of the owner's session
    return shown.ToJson();
}

std::optional<json> SamlContent::ForOthers() const {
    // Built by hand because ToJson writes "location" even when it is empty, so clearing it in a
    // copy would leave the key behind.
    json out = json::object();  // no "location": the page that logs the owner's session in
    msg.AppendTo(out);
    return out;
}

std::optional<json> FailureContent::ForOthers() const {
    return ToJson();  // texts and the appliance's own pages, no session
}

std::optional<json> ServerCertContent::ForOthers() const {
    return ToJson();  // the server's certificate, which it shows to anyone
}

json ToJson(const auth::OtpMethods& methods) {
    // All four flags are written, also when 0.
    return json{{"app", methods.app},
                {"backupcode", methods.backupcode},
                {"email", methods.email},
                {"sms", methods.sms}};
}

json ToJson(const auth::TotpBindInfo& b) {
    json out{{"label", b.label},
             {"key", b.key},
             {"digitsLength", b.digitsLength},
             {"algorithm", b.algorithm},
             {"period", b.period}};
    if (!b.scratchCode.empty()) out["scratchCode"] = b.scratchCode;
    return out;
}

json ToJson(const auth::CertInfo& c) {
    json out{{"subject", c.subject}, {"issuer", c.issuer}, {"thumbprint", c.thumbprint}};
    // An id of 0 counts as none and gives no member, while 7 gives "id":7.
    if (c.id != 0) out["id"] = c.id;
    return out;
}

json LoginResult::ToJson() const {
    json out = json::object();
    if (state) out["state"] = static_cast<std::uint64_t>(*state);
    // The one member written unconditionally, so a default result is {"status":0}.
    out["status"] = static_cast<std::uint64_t>(status);
    if (content) out["content"] = content->ToJson();
    if (methods) out["methods"] = login::ToJson(*methods);
    if (bindinfo) out["bindinfo"] = login::ToJson(*bindinfo);
    return out;
}

}  // namespace login
