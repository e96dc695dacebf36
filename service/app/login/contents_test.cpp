/*
 * Pins down the texts clients depend on: the State each appliance status word gives, and the exact
 * JSON of the contents and of the whole reply. The first two tests fill a table of cases and run
 * one loop over it. The last compares an empty and a filled LoginResult directly.
 */
#include "service/app/login/contents.h"

#include <gtest/gtest.h>

namespace login {
namespace {

TEST(AuthStatusToState, WholeWordCaseSensitive) {
    struct Case {
        const char* word;
        State state;
    };
    // The rows repeat the lookup table by hand, so a word or State changed on one side alone makes
    // the test fail.
    const Case cases[] = {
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
        // Anything else is IDLE: other letter case, parts of words, the empty word.
        {"Success", State::IDLE},
        {"needLogout", State::IDLE},
        {"needOtp ", State::IDLE},
        {"need", State::IDLE},
        {"", State::IDLE},
    };
    // The quotes make a trailing space, as in 'needOtp ', or the empty word visible in a failure;
    // EXPECT_EQ lets the loop go on to the other rows.
    for (const auto& c : cases) EXPECT_EQ(authStatusToState(c.word), c.state) << "'" << c.word << "'";
}

// The exact JSON text of each content: members in their order, the omit rules of each.
TEST(Contents, MemberOrderAndOmitRules) {
    // All five members are set, each to a different value, so a swapped or misplaced one shows up
    // in the expected text.
    MessageFields full;
    full.messageToken = "T";
    full.defaultMessage = "D";
    full.messageValues = json::array({"v"});
    full.message = "M";
    full.failDetailMessage = "F";
    // Tells presence from content: the saml row expects {"location":"","messageValues":""}, while
    // the four unset strings vanish.
    MessageFields onlyValues;
    onlyValues.messageValues = "";  // an appliance's null arrives as "" and is still written

    auto success = std::make_shared<SuccessContent>();
    auto notice = std::make_shared<ConnectNoticeContent>();
    notice->connectNotice = "N";
    notice->noticePolicy = "alwaysShow";
    notice->connectNoticeMD5 = "5";
    // Neither part is set, which must give two nulls and not an empty object.
    auto profileEmpty = std::make_shared<ProfileContent>();
    auto profileFull = std::make_shared<ProfileContent>();
    // The expected text shows what happens to members not set here: "domain" and "clientCert" are
    // still written, as empty strings.
    profile::Profile p;
    p.name = "n";
    p.server = "s";
    p.password = "pw";
    p.managed = true;  // never written in a login profile
    profileFull->profile = p;
    // Empty "domainId" and "portalName" are left out.
    profileFull->domains = std::vector<Domain>{{"1", "local", "LocalDomain", ""}, {"", "local", "Corp", "staff"}, {}};
    auto certs = std::make_shared<CertificatesContent>();
    // One id is 0 and one is 7, to show that only the second certificate gets an "id" member.
    certs->certificates = {{"sub", "iss", "tp", 0}, {"sub2", "iss2", "tp2", 7}};
    certs->msg = full;
    // Gives {}, while the equally untouched failureEmpty below gives {"showCustomMessage":0}: the
    // two contents treat a 0 differently.
    auto samlLogoutEmpty = std::make_shared<SamlLogoutContent>();
    auto samlLogout = std::make_shared<SamlLogoutContent>();
    samlLogout->samlLogoutURL = "U";
    samlLogout->msg = MessageFields::Text("D");
    samlLogout->showCustomMessage = 1;
    samlLogout->epcCustomMessageLocation = "Q";
    auto saml = std::make_shared<SamlContent>();
    saml->msg = onlyValues;
    auto duo = std::make_shared<DuoContent>();
    duo->location = "L";
    duo->msg = full;
    auto session = std::make_shared<SessionStatusContent>();
    // Filled by position, so the values follow the declaration order of auth::SessionStatus: 3 is
    // idle, 10 is pwdExpDays and 100 is remaining.
    session->status = {"d", "u", true, 3, false, 10, 100, "active"};
    auto failureEmpty = std::make_shared<FailureContent>();
    auto failure = std::make_shared<FailureContent>();
    failure->msg = full;
    failure->epcCustomMessageLocation = "Q";
    failure->geobotRemediationLocation = "G";
    auto cert = std::make_shared<ServerCertContent>();
    // Seven strings by position: the compiler would accept them in any order, and only the
    // expected text ties "to" to issueTo and "by" to issueBy.
    cert->cert = {"tp", "to", "by", "01/01/2026", "02/01/2026", "info", "raw"};
    auto message = std::make_shared<MessageContent>(full);

    struct Case {
        const char* name;
        // Held through the base class, so ToJson is reached by virtual dispatch, as it is from
        // LoginResult.
        std::shared_ptr<const ResultContent> content;
        const char* json;
    };
    const Case cases[] = {
        {"success", success, R"({"totpBinded":false,"defaultMessage":""})"},
        {"notice", notice, R"({"connectNotice":"N","noticePolicy":"alwaysShow","connectNoticeMD5":"5"})"},
        {"profile absent", profileEmpty, R"({"profile":null,"domains":null})"},
        {"profile", profileFull,
         R"({"profile":{"name":"n","server":"s","password":"pw","domain":"","clientCert":""},)"
         R"("domains":[{"domainId":"1","domainType":"local","domainName":"LocalDomain"},)"
         R"({"domainType":"local","domainName":"Corp","portalName":"staff"},{"domainType":"","domainName":""}]})"},
        {"certificates", certs,
         R"({"certificates":[{"subject":"sub","issuer":"iss","thumbprint":"tp"},)"
         R"({"subject":"sub2","issuer":"iss2","thumbprint":"tp2","id":7}],)"
         R"("messageToken":"T","defaultMessage":"D","messageValues":["v"],"message":"M","failDetailMessage":"F"})"},
        {"saml logout empty", samlLogoutEmpty, R"({})"},
        {"saml logout", samlLogout,
         R"({"samlLogoutURL":"U","defaultMessage":"D","showCustomMessage":1,"epcCustomMessageLocation":"Q"})"},
        {"saml", saml, R"({"location":"","messageValues":""})"},
        {"duo", duo,
         R"({"location":"L","messageToken":"T","defaultMessage":"D","messageValues":["v"],"message":"M",)"
         R"("failDetailMessage":"F"})"},
        {"session", session,
         R"({"domainName":"d","userName":"u","forceUserLogoutBySchedule":true,"idle":3,"kvActive":false,)"
         R"("pwdExpDays":10,"remaining":100,"status":"active"})"},
        {"failure empty", failureEmpty, R"({"showCustomMessage":0})"},
        {"failure", failure,
         R"({"messageToken":"T","defaultMessage":"D","messageValues":["v"],"message":"M","failDetailMessage":"F",)"
         R"("showCustomMessage":0,"epcCustomMessageLocation":"Q","geobotRemediationLocation":"G"})"},
        {"server cert", cert,
         R"({"thumbprint":"tp","issueTo":"to","issueBy":"by","validFrom":"01/01/2026","validTo":"02/01/2026",)"
         R"("certInfo":"info","rawCert":"raw"})"},
        {"message", message,
         R"({"messageToken":"T","defaultMessage":"D","messageValues":["v"],"message":"M","failDetailMessage":"F"})"},
    };
    // dump() without arguments writes no whitespace between members and keeps their order, so
    // comparing the text checks order and omissions together.
    for (const auto& c : cases) EXPECT_EQ(c.content->ToJson().dump(), c.json) << c.name;
}

TEST(LoginResult, MemberOrder) {
    LoginResult empty;
    // Status::API_OK is 0 and is written even so; the four optional parts vanish.
    EXPECT_EQ(empty.ToJson().dump(), R"({"status":0})");

    LoginResult full;
    full.state = State::NEED_TOTP_BIND;
    full.status = Status::API_LOGON_ERR;
    full.content = std::make_shared<MessageContent>(MessageFields::Text("D"));
    // Flags of 0 stay in the text, unlike the empty last member of the bind info below, which is
    // dropped.
    full.methods = auth::OtpMethods{1, 0, 1, 0};
    full.bindinfo = auth::TotpBindInfo{"l", "k", 6, "SHA1", 30, ""};
    // 266 and 576 are the numeric values of the State and the Status set above, so renumbering
    // either constant breaks this check.
    EXPECT_EQ(full.ToJson().dump(),
              R"({"state":266,"status":576,"content":{"defaultMessage":"D"},)"
              R"("methods":{"app":1,"backupcode":0,"email":1,"sms":0},)"
              R"("bindinfo":{"label":"l","key":"k","digitsLength":6,"algorithm":"SHA1","period":30}})");
}

}  // namespace
}  // namespace login
