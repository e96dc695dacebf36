// The CGI dialect: the reply-header table, and the actions that answer without a request.
#include "service/app/auth/cgi.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/pem.h>

#include "common/kv/files.h"
#include "service/app/cert/cert.h"
#include "service/app/request/request.h"
#include "service/app/request/test_peer.h"
#include "service/app/request/trust.h"
#include "service/pkg/info/info.h"
#include "tests/support/appliance.h"
#include "tests/support/testsupport.h"

namespace auth {
namespace {

using Json = nlohmann::ordered_json;

// One reply and what must be read from it. The token and message default to empty, so a row that
// leaves them out asserts that they are empty.
struct Step {
    request::HeaderList headers;
    std::string status;
    std::string messageToken = {};
    std::string defaultMessage = {};
};

// `after` is compared once, when the last step has been read.
struct Case {
    const char* name;
    std::vector<Step> steps;  // read in order in one process, the remembered methods carrying over
    OtpMethods after;
};

// Rows cover the branches of the header table together with their precedence. In the e-mail row,
// for example, the first reply has tf 1 and a "swap" cookie and gives "needOtp"; the second has
// tfresult 1 and a foreign cookie and still gives "needOtp", because the code result is tested
// before the cookie; the third has tfresult 3 and fails without clearing the remembered e-mail
// method.
const std::vector<Case> kCases = {
    {"no headers at all", {{{}, "success"}}, {}},
    {"tfresult 1 before any demand",
     {{{{"X-KR-tfresult", "1"}}, "failure", "RVG_AUTHENTICATION_ERROR_OTP_PASSWORD_WRONG"}},
     {}},
    {"tf 1 without a cookie", {{{{"X-KR-tf", "1"}}, "failure"}}, {}},
    {"tf 1 with a foreign cookie", {{{{"X-KR-tf", "1"}, {"Set-Cookie", "other=1"}}, "failure"}}, {}},
    {"tf 1 App then a wrong code",
     {{{{"X-KR-tf", "1"}, {"set-cookie", "swap=abc; path=/"}, {"X-KR-message", "Enter the App code"}},
       "needTotp",
       "",
       "Enter the App code"},
      {{{"X-KR-tfresult", "1"}}, "needTotp", "RVG_AUTHENTICATION_ERROR_OTP_PASSWORD_WRONG"}},
     {.app = 1}},
    {"tf 1 e-mail then a wrong code then failure",
     {{{{"X-KR-tf", "1"}, {"Set-Cookie", "swap=abc"}}, "needOtp"},
      {{{"X-KR-tfresult", "1"}, {"Set-Cookie", "other=1"}},
       "needOtp",
       "RVG_AUTHENTICATION_ERROR_OTP_PASSWORD_WRONG"},
      {{{"X-KR-tfresult", "3"}}, "failure"}},
     {.email = 1}},
    {"tf 2 to 5, foreign cookie ignored",
     {{{{"X-KR-tf", "2"}, {"X-KR-message", "New PIN"}, {"Set-Cookie", "other=1"}},
       "needNewPin",
       "RVG_AUTHENTICATION_NEED_NEW_PIN",
       "New PIN"},
      {{{"X-KR-tf", "3"}}, "needSysPin", "RVG_AUTHENTICATION_NEED_SYS_PIN"},
      {{{"X-KR-tf", "4"}}, "needNextCode", "RVG_AUTHENTICATION_NEED_NEXT_CODE"},
      {{{"X-KR-tf", "5"}}, "needChallenge", "RVG_AUTHENTICATION_NEED_CHALLENGE"}},
     {}},
    {"PIN Accepted. with a foreign cookie",
     {{{{"X-KR-message", "PIN Accepted. Log in again"}, {"Set-Cookie", "other=1"}},
       "needAuthenticate",
       "RVG_AUTHENTICATION_NEW_PIN_ACCEPT",
       "PIN Accepted. Log in again"}},
     {}},
    {"foreign cookie", {{{{"Set-Cookie", "other=1"}}, "failure"}}, {}},
    {"only the first value counts",
     {{{{"Set-Cookie", "swap=1"}, {"Set-Cookie", "other=1"}, {"X-KR-tf", "9"}, {"X-KR-tf", "2"}}, "success"}},
     {}},
    {"expired, may not change", {{{{"X-KR-pwdexpdays", "-1"}}, "failure"}}, {}},
    {"expired, may change",
     {{{{"X-KR-pwdexpdays", "-1"}, {"X-KR-maychangepwd", "1"}, {"Set-Cookie", "swap=1"}},
       "needPasswordChange",
       "RVG_AUTHENTICATION_NEED_PASSWORD_CHANGE"}},
     {}},
    {"numbers that do not parse read as defaults",
     {{{{"X-KR-tf", "one"}, {"X-KR-tfresult", "x"}, {"X-KR-pwdexpdays", "-1d"}}, "success"}},
     {}},
    {"a line break in the message",
     {{{{"X-KR-tf", "2"}, {"X-KR-message", "a\r\nb"}},
       "needNewPin",
       "RVG_AUTHENTICATION_NEED_NEW_PIN",
       "a  b"}},
     {}},
};

// Feeds header lists straight to the reader, so neither a client nor an appliance is involved.
TEST(CgiReplyHeaders, DecisionTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The remembered methods belong to the process; without this reset a row would inherit the
        // demand of the row before, and "tfresult 1 before any demand" would depend on the order.
        detail::forgetOtpMethodsForTest();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Adds the step's index to a failure message, as several steps of a row can expect the
            // same status.
            SCOPED_TRACE(i);
            const auto& s = c.steps[i];
            Data d = handleLogonHttpRespCGI(s.headers);
            EXPECT_EQ(d.status, s.status);
            EXPECT_EQ(d.messageToken, s.messageToken);
            EXPECT_EQ(d.defaultMessage, s.defaultMessage);
        }
        // Also proves that rows without a one-time-password demand leave the methods untouched.
        EXPECT_EQ(rememberedOtpMethods(), c.after);
    }
}

// Uses a next-code demand, where the state matters: tfaCode later sends it back as "pstate".
TEST(CgiReplyHeaders, RsaStateIsKept) {
    Data d = handleLogonHttpRespCGI(request::HeaderList{{"X-KR-tf", "4"}, {"X-KR-Rsastate", "st-1"}});
    EXPECT_EQ(d.rsaState, "st-1");
}

// Actions that answer before any request: the client has no appliance, so a request would fail with
// code 6.
TEST(CgiActions, AnswerWithoutRequest) {
    // Given no server on purpose: had a handler gone on to send its request, the code would differ
    // from the expected one.
    request::Client client;
    Json profile = {{"username", "u"}, {"password", "old"}, {"domain", "d"}};
    // An expected code of 0 with a token means that the action answered with a reason;
    // ParamInvalid means that the input was refused as a whole.
    struct Row {
        int action;
        Json data;
        int code;
        std::string token;
        std::string status;
    };
    // The profile's password is "old", so the first row passes the old-password check and stops at
    // the equality check, the second stops at the first check, and the third gets past both and
    // stops at the empty new password. The fourth names a status word that tfaCode has no form
    // for, and the last has no profile.
    const std::vector<Row> rows = {
        {ActionChangePassword,
         {{"oldPassword", "old"}, {"newPassword", "old"}, {"profile", profile}},
         0,
         "RVG_PASSWORD_CHANGE_ERROR_SAME_PASSWORD",
         "failure"},
        {ActionChangePassword,
         {{"oldPassword", "wrong"}, {"newPassword", "n"}, {"profile", profile}},
         0,
         "RVG_PASSWORD_CHANGE_ERROR_AUTH_FAILED",
         "failure"},
        {ActionChangePassword,
         {{"oldPassword", "old"}, {"newPassword", ""}, {"profile", profile}},
         0,
         "RVG_PASSWORD_CHANGE_ERROR_FIELD_REQUIRE",
         "failure"},
        {ActionTfaCode,
         {{"code", "1"}, {"tfaStatus", "failure"}, {"profile", profile}},
         ParamInvalid,
         "",
         ""},
        {ActionAuthenticate, Json::object(), ParamInvalid, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.data.dump());
        // Goes through the public entry point with JSON in and out, so the choice of the CGI
        // handlers by mode is covered too.
        auto got = DecodeAuthResult(Authenticate(
            client, ToJson(AuthParams{.action = r.action, .mode = LoginModeCgi, .data = r.data})));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->code, r.code);
        // The data has to be there even on an error, since its token and status are compared next.
        ASSERT_TRUE(got->data);
        EXPECT_EQ(got->data->messageToken, r.token);
        EXPECT_EQ(got->data->status, r.status);
    }
}

TEST(CgiActions, UnsupportedActionsAnswerCode2) {
    request::Client client;
    // Numbers without an entry in addCgiHandlers, at both ends of the range and in its gaps.
    for (int action : {1000, 1004, 1007, 1009, 1013, 1017}) {
        auto got = DecodeAuthResult(
            Authenticate(client, ToJson(AuthParams{.action = action, .mode = LoginModeCgi})));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->code, InternalError);
        ASSERT_TRUE(got->data);
        // Compares the full text, spelling included, so a change of the message has to be made
        // here as well.
        EXPECT_EQ(got->data->defaultMessage,
                  "Unsupport CGI for action '" + String(static_cast<Action>(action)) + "'.");
    }
}


// ---- the actions against the test appliance's CGI routes ----

// The appliance routes match on the form fields, so a field sent wrong or encoded wrong gets the
// refusal of the route without fields.
class CgiAppliance : public ::testing::Test {
  protected:
    // Runs once for the suite: the cases share one appliance and one client, so state kept by
    // either carries over from case to case.
    static void SetUpTestSuite() {
        auto text = kv::ReadFile(std::string(KV_AUTH_TESTDATA) + "/cgi.json");
        ASSERT_TRUE(text);
        dir = new testsupport::TempDir("kv-cgi-test");
        // A case run alone (CTest runs each in its own process) never makes the world of
        // auth_test.cpp, so the device id the client reads must be pointed here too.
        info::InitDeviceIdFile(dir->Path() + "/device/uuid");
        // Started before the client is set up, since its address and thumbprint are needed below.
        appliance = new testsupport::Appliance(testsupport::ApplianceOptions{
            .program = KV_APPLIANCE_BIN, .args = {"--cert-mode", "self"}, .scenarioText = *text});
        client = new request::Client(request::ClientOptions{
            .settingFile = dir->Path() + "/setting.json", .certCacheDir = dir->Path() + "/certs", .rootsFile = ""});
        client->Init(true, "1.0.0", std::nullopt);
        // The appliance runs with "--cert-mode self", so its certificate is made known by
        // thumbprint before the first request.
        client->SetTrustServerCert(appliance->Server(), appliance->Thumbprint());
        client->SetServer(appliance->Server());
    }
    // The client goes before the appliance it talks to, and the directory goes last because the
    // settings and certificate cache lie in it.
    static void TearDownTestSuite() {
        delete client;
        delete appliance;
        delete dir;
    }
    static AuthResult run(int action, Json data) {
        auto got = DecodeAuthResult(
            Authenticate(*client, ToJson(AuthParams{.action = action, .mode = LoginModeCgi, .data = std::move(data)})));
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. An undecodable
        // answer yields an empty AuthResult, on which the caller's data checks then fail.
        EXPECT_TRUE(got);
        return got ? *got : AuthResult{};
    }
    // The user, domain and server are fixed; only the password varies, so a refusal can be traced
    // to it.
    static Json profile(const std::string& password) {
        return {{"name", "p"}, {"server", appliance->Server()}, {"username", "u"}, {"password", password},
                {"domain", "d"}, {"clientCert", ""}};
    }
    static inline testsupport::TempDir* dir = nullptr;
    static inline testsupport::Appliance* appliance = nullptr;
    static inline request::Client* client = nullptr;
};

// Holds characters that form encoding has to escape: "&" as %26, "=" as %3D, "+" as %2B, and the
// two UTF-8 bytes of ü as %C3%BC. The space after \xbc also ends the hex escape, and "%x" is no
// valid percent escape, so a password sent raw would not arrive intact.
constexpr const char* kOddPassword = "p&=+\xc3\xbc %x";

// The steps build on each other: the login's demand sets the remembered method, the query reads it
// back, and the wrong code relies on it to answer "needOtp" again.
TEST_F(CgiAppliance, PasswordThenEmailOtp) {
    ASSERT_TRUE(appliance->Ready());
    auto login = run(ActionAuthenticate, {{"profile", profile(kOddPassword)}});
    EXPECT_EQ(login.code, Success);
    ASSERT_TRUE(login.data);
    EXPECT_EQ(login.data->status, "needOtp");
    EXPECT_EQ(login.data->defaultMessage, "Enter the code sent by e-mail");

    auto methods = run(ActionQueryOtpMethods, Json::object());
    ASSERT_TRUE(methods.data && methods.data->methods);
    // Email alone is set because the demand's message does not contain "App".
    EXPECT_EQ(*methods.data->methods, (OtpMethods{.email = 1}));

    // The wrong code must keep the user at the code prompt, so the status is "needOtp" and not
    // "failure".
    auto wrong = run(ActionSendOtpCode, {{"password", "000000"}});
    ASSERT_TRUE(wrong.data);
    EXPECT_EQ(wrong.data->status, "needOtp");
    EXPECT_EQ(wrong.data->messageToken, "RVG_AUTHENTICATION_ERROR_OTP_PASSWORD_WRONG");
    auto right = run(ActionSendOtpCode, {{"password", "123456"}});
    ASSERT_TRUE(right.data);
    EXPECT_EQ(right.data->status, "success");
}

// The password is the odd one without its " %x" ending, so a login that cut the password short at
// that point would be noticed.
TEST_F(CgiAppliance, WrongPasswordIsRefused) {
    ASSERT_TRUE(appliance->Ready());
    auto login = run(ActionAuthenticate, {{"profile", profile("p&=+ü")}});
    // A refused login is still a completed action: the code is Success and the refusal shows only
    // in the status and message.
    EXPECT_EQ(login.code, Success);
    ASSERT_TRUE(login.data);
    EXPECT_EQ(login.data->status, "failure");
    EXPECT_EQ(login.data->defaultMessage, "Wrong user name or password");
}

// Three independent actions, each with its own reply format: login headers, a JSON body and a
// single header.
TEST_F(CgiAppliance, RadiusChallengeTotpBindAndPasswordChange) {
    ASSERT_TRUE(appliance->Ready());
    // "needChallenge" makes tfaCode send state RADIUSCHALLENGE with the code in "radiusReply" and
    // "R1" in "pstate".
    auto challenge = run(ActionTfaCode, {{"code", "777"}, {"rsaState", "R1"}, {"tfaStatus", "needChallenge"},
                                         {"profile", profile(kOddPassword)}});
    ASSERT_TRUE(challenge.data);
    EXPECT_EQ(challenge.data->status, "success");

    auto bind = run(ActionTotpBind, {{"hostname", "h1"}});
    EXPECT_EQ(bind.code, Success);
    ASSERT_TRUE(bind.data && bind.data->bindinfo);
    // Compares the whole record, so it also checks the renamed members ("algo", "digits") and that
    // scratchCode stays empty.
    EXPECT_EQ(*bind.data->bindinfo,
              (TotpBindInfo{.label = "L", .key = "KEYSECRETX", .digitsLength = 6, .algorithm = "SHA1", .period = 30, .scratchCode = ""}));

    // The new password contains "+" and "&", so its encoding is tested as well as that of the old
    // one.
    auto changed = run(ActionChangePassword, {{"oldPassword", kOddPassword}, {"newPassword", "n+1&"},
                                              {"profile", profile(kOddPassword)}});
    ASSERT_TRUE(changed.data);
    EXPECT_EQ(changed.data->status, "success");
    // The old password matches and the new one differs and is not empty, so the local checks pass
    // and the appliance decides.
    auto refused = run(ActionChangePassword, {{"oldPassword", kOddPassword}, {"newPassword", "other"},
                                              {"profile", profile(kOddPassword)}});
    ASSERT_TRUE(refused.data);
    EXPECT_EQ(refused.data->status, "failure");
    // An empty token tells the appliance's refusal from the local ones, which each set a token.
    EXPECT_EQ(refused.data->messageToken, "");
}


// The demand comes up during the TLS handshake, so no reply exists and the status is derived from
// the failed request.
TEST_F(CgiAppliance, ClientCertificateDemandedDuringLogin) {
    ASSERT_TRUE(appliance->Ready());
    Json p = profile("pw");
    // Only the user name differs in kind from the ordinary logins; the route is expected to ask
    // this user for a certificate.
    p["username"] = "certuser";
    auto login = run(ActionAuthenticate, {{"profile", p}});
    EXPECT_EQ(login.code, Success);
    ASSERT_TRUE(login.data);
    EXPECT_EQ(login.data->status, "needCertificate");
    EXPECT_EQ(login.data->location, "/cgi-bin/userLogin");
    // The refusal ends with the login: the next request goes through with the default settings.
    auto again = run(ActionAuthenticate, {{"profile", profile("p&=+\xc3\xbc %x")}});
    // If the refusing callback were still installed, nothing would show it as plainly as a second
    // login; reaching "needOtp" shows that an ordinary login works straight afterwards.
    ASSERT_TRUE(again.data);
    EXPECT_EQ(again.data->status, "needOtp");
}

// ---- the certificate actions against an appliance that names its client CA ----

std::string keyPem(EVP_PKEY* key) {
    // Writes the key unencrypted to a memory BIO. The pointer from BIO_get_mem_data belongs to the
    // BIO, so the text is copied before BIO_free.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

// The appliance asks for a client certificate of "Client CA" on its login page and answers with a
// session cookie. The store holds a certificate of that CA and one of another; a smart card holds a
// third.
class CgiCertificates : public ::testing::Test {
  protected:
    using KeyCert = request::testpeer::KeyCert;
    static void SetUpTestSuite() {
        using request::testpeer::MakeCert;
        dir = new testsupport::TempDir("kv-cgi-cert-test");
        info::InitDeviceIdFile(dir->Path() + "/device/uuid");
        // `mine` and `card` are issued by this CA and `other` is not, which is the difference the
        // listing has to detect.
        ca = new KeyCert(MakeCert({.commonName = "Client CA", .ca = true}));
        mine = new KeyCert(MakeCert({.commonName = "user-of-ca"}, ca));
        other = new KeyCert(MakeCert({.commonName = "user-other"}));
        card = new KeyCert(MakeCert({.commonName = "user-card"}, ca));
        // Written before the appliance starts, because its path is among the start arguments.
        testsupport::WriteFile(dir->Path() + "/client-ca.pem", ca->Pem());
        // The route demands a certificate and replies with a "swap" cookie and no X-KR headers,
        // which handleLogonHttpRespCGI reads as success.
        appliance = new testsupport::Appliance(testsupport::ApplianceOptions{
            .program = KV_APPLIANCE_BIN,
            .args = {"--cert-mode", "self", "--client-ca", dir->Path() + "/client-ca.pem"},
            .scenarioText =
                R"({"routes": [{"method": "POST", "path": "/cgi-bin/userLogin", "requireClientCert": true,
                                 "reply": {"headers": {"Set-Cookie": "swap=C1; path=/"}}}]})"});
        client = new request::Client(request::ClientOptions{.settingFile = dir->Path() + "/setting.json",
                                                            .certCacheDir = dir->Path() + "/certs",
                                                            .rootsFile = ""});
        client->Init(true, "1.0.0", std::nullopt);
        client->SetTrustServerCert(appliance->Server(), appliance->Thumbprint());
        // The card reader is replaced by a function returning a single certificate. X509_dup gives
        // the store a copy of its own to free, while the fixture keeps `card`.
        store = new cert::Store(cert::Options{
            .folder = dir->Path() + "/store/", .file = dir->Path() + "/store/clientCerts", .cards = [] {
                std::vector<cert::X509Ptr> out;
                out.emplace_back(X509_dup(card->cert.get()));
                return kv::Result<std::vector<cert::X509Ptr>>(std::move(out));
            }});
        // The foreign certificate is added first, so a listing that merely took the first entry
        // would fail.
        for (const KeyCert* c : {other, mine})
            ASSERT_TRUE(store->AddClientCert(c->Pem(), keyPem(c->key.get())));
    }
    static void TearDownTestSuite() {
        // The store goes first: its card function reads `card`, and its files lie in the directory
        // that is removed last.
        delete store;
        delete client;
        delete appliance;
        for (auto* c : {ca, mine, other, card}) delete c;
        delete dir;
    }
    // Passes the store as well, which the certificate actions need to find certificates and their
    // keys.
    static AuthResult run(int action, Json data) {
        auto got = DecodeAuthResult(Authenticate(
            *client, ToJson(AuthParams{.action = action, .mode = LoginModeCgi, .data = std::move(data)}),
            store));
        EXPECT_TRUE(got);
        return got ? *got : AuthResult{};
    }
    // The argument goes into "clientCert", which names the certificate to log in with; the listing
    // passes it empty.
    static Json profile(const std::string& thumbprint) {
        return {{"name", "p"},     {"server", appliance->Server()},
                {"username", "u"}, {"password", kOddPassword},
                {"domain", "d"},   {"clientCert", thumbprint}};
    }
    // Requests accumulate over the suite's cases, so the cases compare counts before and after
    // instead of expecting fixed totals.
    static std::vector<nlohmann::json> logins() {
        std::vector<nlohmann::json> out;
        for (auto& r : appliance->Requests())
            if (r["path"] == "/cgi-bin/userLogin") out.push_back(r);
        return out;
    }
    static inline testsupport::TempDir* dir = nullptr;
    static inline KeyCert *ca = nullptr, *mine = nullptr, *other = nullptr, *card = nullptr;
    static inline testsupport::Appliance* appliance = nullptr;
    static inline request::Client* client = nullptr;
    static inline cert::Store* store = nullptr;
};

// Walks the usual order of use: list the acceptable certificates, then log in with the thumbprint
// of one of them.
TEST_F(CgiCertificates, TheAcceptedStoredCertificateIsListedAndLogsIn) {
    ASSERT_TRUE(appliance->Ready());
    const std::string thumbprint = request::Thumbprint(mine->cert.get());
    auto listed = run(ActionLoadAvailableCert, {{"profile", profile("")}});
    EXPECT_EQ(listed.code, Success);
    ASSERT_TRUE(listed.data);
    // The card's certificate of the same CA follows the stored one; the other CA's is left out.
    ASSERT_EQ(listed.data->certificates.size(), 2u);
    EXPECT_EQ(listed.data->certificates[0].subject, "user-of-ca");
    EXPECT_EQ(listed.data->certificates[0].issuer, "Client CA");
    EXPECT_EQ(listed.data->certificates[0].thumbprint, thumbprint);
    EXPECT_EQ(listed.data->certificates[1].subject, "user-card");
    // Learning the authorities presents no certificate. The list comes from the handshake and the POST
    // is cut short then, so the appliance may or may not have recorded that request.
    const auto learned = logins();
    ASSERT_LE(learned.size(), 1u);
    for (const auto& r : learned) EXPECT_TRUE(r["clientCert"].is_null());

    auto login = run(ActionCertificateAuth, {{"profile", profile(thumbprint)}});
    EXPECT_EQ(login.code, Success);
    ASSERT_TRUE(login.data);
    EXPECT_EQ(login.data->status, "success");
    const auto all = logins();
    // Makes sure that the login added a request, so that the last entry is the login and not the
    // earlier listing, and that back() is not called on an empty vector.
    ASSERT_GT(all.size(), learned.size());
    const auto& sent = all.back();
    EXPECT_EQ(sent["clientCert"]["thumbprint"], thumbprint);
    EXPECT_EQ(sent["headers"]["content-type"], "application/json");
    // Parsed before comparing, so the order of members does not matter. The names differ from the
    // form login's: "userName" and "domainName" here, "username" and "domain" there.
    EXPECT_EQ(nlohmann::json::parse(sent["body"].get<std::string>()),
              (nlohmann::json{{"userName", "u"},
                              {"password", kOddPassword},
                              {"domainName", "d"},
                              {"clientSupportPDA", "true"}}));
}

// Each of these requests must end before the login page is reached, for four different reasons.
TEST_F(CgiCertificates, CardAndUnknownCertificatesAndAMissingPinSendNothing) {
    ASSERT_TRUE(appliance->Ready());
    const auto before = logins().size();
    // The certificate exists but lies on the card, so the plain certificate login succeeds as an
    // action and asks for the PIN.
    auto onCard = run(ActionCertificateAuth, {{"profile", profile(request::Thumbprint(card->cert.get()))}});
    EXPECT_EQ(onCard.code, Success);
    ASSERT_TRUE(onCard.data);
    EXPECT_EQ(onCard.data->status, "needCertPin");
    EXPECT_EQ(onCard.data->messageToken, "RVG_AUTHENTICATION_SMARTCARD_NEED_PIN");

    // Sixty-four "a" characters match none of the certificates made for the suite.
    auto unknown = run(ActionCertificateAuth, {{"profile", profile(std::string(64, 'a'))}});
    EXPECT_EQ(unknown.code, InternalError);

    // The profile is complete, so the missing "password" member alone causes the refusal.
    auto noPin = run(ActionSmartCardAuth, {{"profile", profile(request::Thumbprint(card->cert.get()))}});
    EXPECT_EQ(noPin.code, ParamInvalid);
    auto noProfile = run(ActionLoadAvailableCert, Json::object());
    EXPECT_EQ(noProfile.code, ParamInvalid);
    // One comparison covers all four calls, since the count was taken before the first.
    EXPECT_EQ(logins().size(), before);
}

}  // namespace
}  // namespace auth
