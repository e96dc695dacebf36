// Login scenarios driven through the real dispatcher with signed frames, against the real test
// appliance on 127.0.0.1 (self-signed; the profile trusts it by its thumbprint). Each scenario checks
// the exact login replies, the application state through the state query, and the requests the
// appliance saw. The log is written at debug level to a temp folder and checked for secrets.
#include "service/app/login/login.h"
#include "service/app/auth/test_world.h"
#include "service/app/login/manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/kv/files.h"
#include "common/tlv/tlv.h"
#include "service/app/ipc/dispatcher.h"
#include "service/app/kvapp/kvapp.h"
#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"
#include "tests/support/appliance.h"
#include "tests/support/squid.h"

namespace login {
namespace {

using constants::State;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Secrets the scenarios carry; none may reach the log.
constexpr const char* kSecrets[] = {"pw-Secret1", "pw-Typed2",   "otp-Wrong11", "otp-Right22",
                                    "pin-New33",  "pin-Next44",  "old-Secret2", "new-Secret3",
                                    "KEYSECRETX", "SCRATCH-5555"};

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The appliance and the client (the shared set-up), the dispatcher with the login behind it: made
// once for the binary.
class World {
  public:
    World() {
        manager_.UseClient(base_.Client());
        neighbours_.client = &base_.Client();
        neighbours_.manager = &manager_;

        // The wiring of the service's start-up.
        manager_.addStateHook(app_.MakeStateHook());
        manager_.addContentHook(app_.MakeContentHook());
        manager_.addEndHook(app_.MakeLoginEndHook());
        // A tunnel double: stopping it ends in DISCONNECTED, as the tunnel's stop does.
        neighbours_.stop = [this] {
            ++tunnelStops;
            app_.EnterState(State::DISCONNECTED);
        };
        dispatcher_ = std::make_unique<ipc::Dispatcher>(
            app_, ipc::Neighbours{.login = &neighbours_, .tunnel = &neighbours_, .client = &neighbours_});
    }
    bool Ready() const { return base_.Ready(); }
    int Port() const { return base_.Port(); }
    const std::string& Thumbprint() const { return base_.Thumbprint(); }
    std::string SettingFile() const { return base_.SettingFile(); }
    std::string LogPath() const { return base_.LogPath(); }
    std::string Log() const { return base_.Log(); }

    // One request frame through the dispatcher, from one member's client (the owner of the logins
    // it begins); the reply's JSON text.
    std::string Send(int code, const std::string& body) {
        return SendAs(ipc::Caller{.root = false, .uid = 1000, .gone = {}}, code, body);
    }
    std::string SendAs(const ipc::Caller& caller, int code, const std::string& body) {
        auto frame = tlv::Encode(static_cast<std::uint8_t>(code), body);
        if (!frame) return "encode failed: " + frame.error().message;
        auto decoded = tlv::Decode(dispatcher_->Manage(*frame, caller));
        if (!decoded.text) return "decode failed: " + decoded.text.error().message;
        return *decoded.text;
    }
    Json QueryState() { return Json::parse(Send(46, "{}")); }

    // Replaces the appliance's scenario; reply sequences start again and the record is cut here.
    bool Load(const std::string& name) { return base_.Load(name); }
    // The requests the appliance recorded since the last Load, as "METHOD path[?query]".
    std::vector<Json> Taken() { return base_.Taken(); }

    int tunnelStops = 0;
    kvapp::App& AppState() { return app_; }
    request::Client& Client() { return base_.Client(); }
    LoginManager& Manager() { return manager_; }

  private:
    // The login manager and the HTTPS client as the service joins them; a tunnel double.
    struct Neighbours final : ipc::Login, ipc::Tunnel, ipc::Client {
        std::function<void()> stop;
        request::Client* client = nullptr;
        LoginManager* manager = nullptr;
        std::optional<std::string> Handle(std::string_view r) override { return manager->Handle(r); }
        void Reset() override { manager->Reset(); }
        std::string GetProfile() override { return manager->HeldProfile(); }
        bool IsPasswordChanged() override { return manager->passwordChanged; }
        std::optional<std::string> Start(const std::string&) override { return std::nullopt; }
        std::optional<std::string> Stop(std::source_location) override {
            stop();
            return R"({"status":0})";
        }
        std::optional<std::string> Cancel(bool) override { return std::nullopt; }
        void StopForLogout(std::source_location) override {}
        Json Statistics() override { return Json::object(); }
        std::optional<Json> PostScriptsOption() override { return std::nullopt; }
        std::optional<std::string> GetSetting(std::string_view, const ipc::Caller&) override { return std::nullopt; }
        std::optional<std::string> SetSetting(std::string_view, const ipc::Caller&) override { return std::nullopt; }
        std::optional<std::string> ProxyAuth(std::string_view, const ipc::Caller&) override { return std::nullopt; }
        // The world's client keeps the trust its appliance needs: pointed at the server, not renewed.
        void BeginLogin(const std::string& server, const std::optional<setting::Config>&, std::int64_t) override {
            client->SetServer(server);
        }
        bool CheckBypassRule(const std::string&) override { return false; }
        kv::Result<setting::Config> GetConfig() override { return setting::Config{}; }
    };
    auth::ApplianceWorld base_{{.appliance = KV_APPLIANCE_BIN,
                                .testdata = KV_LOGIN_TESTDATA,
                                .folderPrefix = "kv-login-test",
                                .logName = "login.log"}};
    kvapp::App app_;
    LoginManager manager_;  // after the application state its hooks reach
    Neighbours neighbours_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

World& TheWorld() {
    static World world;
    return world;
}

// The world's login manager, as the scenarios act on it.
void Reset() {
    TheWorld().Manager().Reset();
}
std::string GetProfile() {
    return TheWorld().Manager().HeldProfile();
}
bool IsPasswordChanged() {
    return TheWorld().Manager().passwordChanged;
}
auth::LoginModeType LoginMode() {
    return static_cast<auth::LoginModeType>(TheWorld().Manager().Mode());
}
ServerType GetServerType() {
    return TheWorld().Manager().Kind();
}
State CurrentState() {
    return TheWorld().Manager().GetState();
}

std::vector<std::string> lines(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
        if (!r["query"].get<std::string>().empty()) line += "?" + r["query"].get<std::string>();
        out.push_back(line);
    }
    return out;
}

// Every test ends here: what it did went through the log at debug level.
void expectNoSecretInLog() {
    std::string log = TheWorld().Log();
    ASSERT_THAT(log, HasSubstr("Login state is updated from"));
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        for (const char* secret : kSecrets) {
            EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
        }
    }
}

class LoginDetails : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TheWorld().Ready());
        Reset();
    }
    void TearDown() override {
        Reset();
        TheWorld().AppState().EnterState(State::IDLE);
        expectNoSecretInLog();
    }
};

// One request of a scenario and what must come back.
struct Step {
    int code;
    std::string request;          // $SERVER and $THUMB are filled in
    std::string reply;            // the exact reply text
    State appState;               // the state query afterwards
    std::string appContent = "";  // the state query's content, when not empty
};

struct Scenario {
    const char* name;
    const char* file;
    std::vector<Step> steps;
    std::vector<std::string> requests;  // what the appliance saw, in order
};

// A profile of the LocalDomain with user name and password, trusting the appliance.
const char* kStart =
    R"({"profile":{"name":"p","server":"$SERVER","domain":"LocalDomain","username":"u","password":"pw-Secret1",)"
    R"("trustCert":"$THUMB"}})";

constexpr const char* kDomains = "GET /__api__/v1/config/domains";
constexpr const char* kLogon = "GET /__api__/v1/logon";
constexpr const char* kAuthenticate = "POST /__api__/v1/logon/L1/authenticate";
constexpr const char* kLogout = "POST /__api__/v1/logon/L1/logout";
constexpr const char* kNotice = "POST /__api__/v1/logon/L1/connectnotice";
constexpr const char* kNoticeReply =
    R"({"state":255,"status":0,"content":{"connectNotice":"Title: House rules\nContent: Be nice",)"
    R"("noticePolicy":"alwaysShow","connectNoticeMD5":"61adba440d844ccc4d22b39f9479d384"}})";
constexpr const char* kUndecodedReply =
    R"({"state":1281,"status":14,"content":{"defaultMessage":"Invalid json data."}})";

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"password only",
         "password.json",
         {{8, kStart, R"({"state":511,"status":0})", State::LOGON_SUCCESS}},
         {kDomains, kLogon, kAuthenticate}},
        {"password asked",
         "password.json",
         {{8,
           R"({"profile":{"name":"p","server":"$SERVER","domain":"LocalDomain","username":"u","trustCert":"$THUMB"}})",
           R"({"state":256,"status":0,"content":{"profile":{"name":"p","server":"$SERVER","host":"127.0.0.1",)"
           R"("username":"u","domain":"LocalDomain","domainType":"local","clientCert":"","trustCert":"$THUMB"},)"
           R"("domains":[{"domainType":"local","domainName":"LocalDomain"},)"
           R"({"domainType":"saml","domainName":"SSO"}]}})",
           State::LOGGING,
           R"({"profile":{"name":"p","server":"$SERVER","host":"127.0.0.1","username":"u","domain":"LocalDomain",)"
           R"("domainType":"local","clientCert":"","trustCert":"$THUMB"},)"
           R"("domains":[{"domainType":"local","domainName":"LocalDomain"},)"
           R"({"domainType":"saml","domainName":"SSO"}]})"},
          {10,
           R"({"profile":{"domain":"LocalDomain","domainType":"local","username":"u","password":"pw-Typed2"}})",
           R"({"state":511,"status":0})", State::LOGON_SUCCESS}},
         {kDomains, kLogon, kAuthenticate}},
        {"otp retry then success",
         "otp.json",
         {{8, kStart,
           R"({"state":264,"status":0,"content":{"messageToken":"RVG_NEED_OTP","defaultMessage":"Enter the code"}})",
           State::NEED_OTP, R"({"messageToken":"RVG_NEED_OTP","defaultMessage":"Enter the code"})"},
          {30, R"({"password":"otp-Wrong11"})",
           R"({"state":264,"status":576,"content":{"messageToken":"KORAVEL_TWOFACTOR_RETRY","defaultMessage":"Wrong code"}})",
           State::NEED_OTP},
          {30, R"({"password":"otp-Right22"})", R"({"state":511,"status":0})", State::LOGON_SUCCESS}},
         {kDomains, kLogon, kAuthenticate, "POST /__api__/v1/otp/L1", "POST /__api__/v1/otp/L1"}},
        {"otp methods and sms",
         "otp_sms.json",
         {{8, kStart, R"({"state":264,"status":0,"content":{"defaultMessage":"Enter the code"}})",
           State::NEED_OTP},
          {28, "{}", R"({"state":264,"status":0,"methods":{"app":1,"backupcode":0,"email":1,"sms":1}})",
           State::NEED_OTP},
          {26, R"({"otpMethod":"sms"})",
           R"({"state":268,"status":0,"content":{"defaultMessage":"Code sent"}})", State::NEED_SMS},
          {30, R"({"password":"otp-Right22"})", R"({"state":511,"status":0})", State::LOGON_SUCCESS}},
         {kDomains, kLogon, kAuthenticate, "GET /__api__/v1/otp/L1/methods", "POST /__api__/v1/otp/L1/method",
          "POST /__api__/v1/otp/L1"}},
        {"totp binding with backup code",
         "totp.json",
         {{8, kStart,
           R"({"state":266,"status":0,"content":{"defaultMessage":"Get a verification code from the two-factor )"
           R"(authentication app and verify your identity."}})",
           State::NEED_TOTP_BIND},
          {24, "{}",
           R"({"state":266,"status":0,"bindinfo":{"label":"u@kv","key":"KEYSECRETX","digitsLength":6,)"
           R"("algorithm":"SHA1","period":30,"scratchCode":"SCRATCH-5555"}})",
           State::NEED_TOTP_BIND},
          {30, R"({"password":"otp-Right22"})",
           R"({"state":511,"status":0,"content":{"totpBinded":true,"defaultMessage":"Your emergency scratch code )"
           R"(is 'SCRATCH-5555'. Please store the emergency scratch code safely (print it and keep it in a safe )"
           R"(location)."}})",
           State::LOGON_SUCCESS}},
         {kDomains, kLogon, kAuthenticate, "GET /__api__/v1/totp/L1/bind", "POST /__api__/v1/otp/L1"}},
        {"rsa new pin and challenge",
         "rsa.json",
         {{8, kStart, R"({"state":260,"status":0,"content":{"defaultMessage":"Enter a new PIN"}})",
           State::NEED_NEW_PIN},
          {56, R"({"password":"pin-New33"})",
           R"({"state":259,"status":0,"content":{"messageToken":"RVG_AUTHENTICATION_NEED_CHALLENGE",)"
           R"("defaultMessage":"Answer the challenge"}})",
           State::NEED_CHALLENGE},
          {56, R"({"password":"pin-Next44"})", R"({"state":511,"status":0})", State::LOGON_SUCCESS}},
         {kDomains, kLogon, kAuthenticate, "POST /__api__/v1/logon/L1/tfa", "POST /__api__/v1/logon/L1/tfa"}},
        {"duo",
         "duo.json",
         {{8, kStart,
           // serverreply: unpadded URL-safe Base64 of the script with its tags.
           R"({"state":277,"status":0,"content":{"location":"https://$SERVER/__api__/v1/logon/L1/duoveltrane?)"
           R"(serverreply=PHNjcmlwdD5kdW8oIj8_Iik8L3NjcmlwdD4","defaultMessage":"<script>duo(\"??\")</script>"}})",
           State::DUO},
          {32, "{}", R"({"state":277,"status":0})", State::DUO},
          {32, "{}", R"({"state":511,"status":0})", State::LOGON_SUCCESS}},
         {kDomains, kLogon, kAuthenticate, "GET /__api__/v1/logon/L1/status?duoEnable=True",
          "GET /__api__/v1/logon/L1/status?duoEnable=True"}},
        {"saml",
         "saml.json",
         {{8, R"({"profile":{"name":"p","server":"$SERVER","domain":"SSO","trustCert":"$THUMB"}})",
           R"({"state":272,"status":0,"content":{"location":"aHR0cHM6Ly9pZHAvc3Nv"}})", State::NEED_SAML,
           R"({"location":"aHR0cHM6Ly9pZHAvc3Nv"})"},
          // Every reply in NEED_SAML carries the SAML content, here with the poll's empty location.
          {32, "{}", R"({"state":272,"status":0,"content":{"location":""}})", State::NEED_SAML},
          {32, "{}", R"({"state":280,"status":0})", State::NEED_SAML_INFO},
          {32, "{}", R"({"state":511,"status":0})", State::LOGON_SUCCESS}},
         {kDomains, kLogon, kAuthenticate, "GET /__api__/v1/logon/L1/status",
          "GET /__api__/v1/logon/L1/status", "GET /__api__/v1/logon/L1/status"}},
        {"device registration accepted",
         "pda.json",
         {{8, kStart, R"({"state":271,"status":0,"content":{"defaultMessage":"Register this device?"}})",
           State::NEED_PDA_REG},
          {36, R"({"action":"accept"})", R"({"state":270,"status":0,"content":{}})", State::NEED_PDA},
          {38, "{}", R"({"state":511,"status":0})", State::LOGON_SUCCESS}},
         {kDomains, kLogon, kAuthenticate, "POST /__api__/v1/device/L1/confirm",
          "POST /__api__/v1/device/L1"}},
        {"device registration declined",
         "pda_decline.json",
         {{8, kStart, R"({"state":271,"status":0,"content":{"defaultMessage":"Register this device?"}})",
           State::NEED_PDA_REG},
          {36, R"({"action":"decline"})",
           R"({"state":0,"status":0,"content":{"messageToken":"RVG_AUTHENTICATION_ERROR_PDA_DECLINE",)"
           R"("defaultMessage":"Declined","showCustomMessage":0}})",
           State::IDLE}},
         {kDomains, kLogon, kAuthenticate, "POST /__api__/v1/device/L1/confirm", kLogout}},
        // A declined notice ends the login even when the appliance answers the decline with success
        // (and would go on): the login is logged out of, as a reset logs out; no password is sent.
        {"connect notice declined, the appliance going on",
         "notice.json",
         {{8, kStart, kNoticeReply, State::CONNECT_NOTICE},
          {12, R"({"action":"decline"})", R"({"state":0,"status":0})", State::IDLE}},
         {kDomains, kLogon, kNotice, kLogout}},
        {"connect notice accepted",
         "notice.json",
         {{8, kStart, kNoticeReply, State::CONNECT_NOTICE},
          {12, R"({"action":"accept"})", R"({"state":511,"status":0})", State::LOGON_SUCCESS}},
         {kDomains, kLogon, kNotice, kAuthenticate}},
        {"password change required",
         "change_password.json",
         {{8, kStart, R"({"state":257,"status":0})", State::NEED_CHANGE_PASS},
          {42, R"({"oldPassword":"old-Secret2","newPassword":"new-Secret3","confirmation":"new-Secret3"})",
           R"({"state":257,"status":576,"content":{"messageToken":"RVG_PASSWORD_CHANGE_ERROR_SAME_PASSWORD",)"
           R"("defaultMessage":"Same password"}})",
           State::NEED_CHANGE_PASS},
          {42, R"({"oldPassword":"old-Secret2","newPassword":"new-Secret3","confirmation":"new-Secret3"})",
           R"({"state":276,"status":0,"content":{"defaultMessage":"Password changed"}})", State::IDLE}},
         {kDomains, kLogon, kAuthenticate, "POST /__api__/v1/password", "POST /__api__/v1/password"}},
        {"refusal with logout and failure content",
         "refuse.json",
         {{8, kStart,
           R"({"state":1281,"status":0,"content":{"messageToken":"RVG_AUTHENTICATION_ERROR_GEO_BOT_REMEDIATION_REQUIRED",)"
           R"("defaultMessage":"Denied {0}","messageValues":["u"],"showCustomMessage":0,)"
           R"("geobotRemediationLocation":"https://$SERVER/cgi-bin/geoBotCaptcha"}})",
           State::IDLE}},
         {kDomains, kLogon, kAuthenticate, kLogout}},
        // A logout reply that does not decode (empty 200, non-JSON 400, a member of another type): the
        // internal-error status with its message instead of the appliance's failure content; the
        // dispatcher resets the login after each, so the next start runs from IDLE.
        {"refusal whose logout reply does not decode",
         "refuse_logout_unreadable.json",
         {{8, kStart, kUndecodedReply, State::IDLE},
          {8, kStart, kUndecodedReply, State::IDLE},
          {8, kStart, kUndecodedReply, State::IDLE}},
         {kDomains, kLogon, kAuthenticate, kLogout, kDomains, kLogon, kAuthenticate, kLogout, kDomains,
          kLogon, kAuthenticate, kLogout}},
        {"needlogout",
         "needlogout.json",
         {{8, kStart, R"({"state":1281,"status":0,"content":{"defaultMessage":"Session ended"}})",
           State::IDLE}},
         {kDomains, kLogon, kAuthenticate, kLogout}},
        {"needSendSLO",
         "needslo.json",
         {{8, kStart,
           R"({"state":1281,"status":0,"content":{"samlLogoutURL":"https://idp/slo","defaultMessage":"Bye"}})",
           State::IDLE}},
         {kDomains, kLogon, kAuthenticate, kLogout}},
        {"cancellation",
         "otp.json",
         {{8, kStart,
           R"({"state":264,"status":0,"content":{"messageToken":"RVG_NEED_OTP","defaultMessage":"Enter the code"}})",
           State::NEED_OTP},
          {16, "{}", R"({"state":0,"status":0,"content":{"samlLogoutURL":"https://idp/slo"}})", State::IDLE}},
         {kDomains, kLogon, kAuthenticate, kLogout}},
    };
    return all;
}

class Login : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TheWorld().Ready());
        Reset();
    }
    void TearDown() override {
        Reset();
        TheWorld().AppState().EnterState(State::IDLE);
        expectNoSecretInLog();
    }
    std::string Fill(std::string text) {
        replaceAll(text, "$SERVER", fmt::format("127.0.0.1:{}", TheWorld().Port()));
        replaceAll(text, "$THUMB", TheWorld().Thumbprint());
        return text;
    }
};

TEST_P(Login, Scenario) {
    World& w = TheWorld();
    const Scenario& s = GetParam();
    ASSERT_TRUE(w.Load(s.file)) << s.file;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& step = s.steps[i];
        SCOPED_TRACE(fmt::format("step {} (code {})", i, step.code));
        EXPECT_EQ(w.Send(step.code, Fill(step.request)), Fill(step.reply));
        Json state = w.QueryState();
        EXPECT_EQ(state["state"], static_cast<std::uint64_t>(step.appState));
        if (!step.appContent.empty()) {
            EXPECT_EQ(state["content"].dump(), Fill(step.appContent));
        }
    }
    auto taken = w.Taken();
    EXPECT_EQ(lines(taken), s.requests);
    // Each login, second factors included, goes over one kept connection; a new login (a start
    // request) connects anew.
    std::set<int> connections;
    for (const auto& r : taken) connections.insert(r["connection"].get<int>());
    const auto logins =
        std::count_if(s.steps.begin(), s.steps.end(), [](const Step& st) { return st.code == 8; });
    EXPECT_EQ(connections.size(), static_cast<std::size_t>(logins));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Login, ::testing::ValuesIn(scenarios()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// What the appliance received carries the secrets in clear, and the session's data flows from one
// step to the next (rsa state and two-factor status, the password typed in LOGGING).
TEST_F(LoginDetails, RequestsCarryTheSessionData) {
    World& w = TheWorld();
    Reset();
    ASSERT_TRUE(w.Load("rsa.json"));
    std::string server = fmt::format("127.0.0.1:{}", w.Port());
    std::string start = kStart;
    replaceAll(start, "$SERVER", server);
    replaceAll(start, "$THUMB", w.Thumbprint());
    w.Send(8, start);
    w.Send(56, R"({"password":"pin-New33"})");
    w.Send(56, R"({"password":"pin-Next44"})");
    auto seen = w.Taken();
    ASSERT_EQ(seen.size(), 5u);
    Json auth = Json::parse(seen[2]["body"].get<std::string>());
    EXPECT_EQ(auth.dump().find("pw-Secret1") != std::string::npos, true) << auth.dump();
    Json tfa1 = Json::parse(seen[3]["body"].get<std::string>());
    Json tfa2 = Json::parse(seen[4]["body"].get<std::string>());
    EXPECT_EQ(tfa1.dump(), R"({"code":"pin-New33"})");
    EXPECT_EQ(tfa2.dump(), R"({"code":"pin-Next44"})");

    // The profile handed to the tunnel: password in clear, the appliance's thumbprint and address.
    EXPECT_EQ(GetProfile(),
              fmt::format(R"({{"name":"p","server":"{}","host":"127.0.0.1","username":"u",)"
                          R"("password":"pw-Secret1","domain":"LocalDomain","domainType":"local",)"
                          R"("clientCert":"","trustCert":"{}"}})",
                          server, w.Thumbprint()));
    EXPECT_EQ(LoginMode(), auth::LoginModeApi);
    EXPECT_EQ(GetServerType(), ServerType::RVG);
    Reset();
    EXPECT_EQ(GetProfile(), "");
}

// The States whose content carries a secret of the login: the owner's state query shows it, another
// member's and root's show the State ("own": false) and none of it.
TEST_F(LoginDetails, AStatesSecretsReachOnlyTheLoginsOwner) {
    World& w = TheWorld();
    const std::string server = fmt::format("127.0.0.1:{}", w.Port());
    struct Case {
        const char* file;
        const char* domain;
        State state;
        std::vector<std::string> secrets;  // in the owner's view, in no other
    };
    const Case cases[] = {
        // The domain is not the appliance's: the login waits for the choice, its profile in clear.
        {"password.json", "NoSuchDomain", State::LOGGING, {"pw-Secret1"}},
        {"duo.json", "LocalDomain", State::DUO, {"serverreply=", "duo("}},
        {"saml.json", "SSO", State::NEED_SAML, {"aHR0cHM6Ly9pZHAvc3Nv"}},
        {"otp.json", "LocalDomain", State::NEED_OTP, {"Enter the code"}},
    };
    const ipc::Caller others[] = {{.root = false, .uid = 1001, .gone = {}}, {.root = true, .uid = 0, .gone = {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Reset();
        ASSERT_TRUE(w.Load(c.file));
        std::string start = kStart;
        replaceAll(start, "$SERVER", server);
        replaceAll(start, "$THUMB", w.Thumbprint());
        replaceAll(start, "LocalDomain", c.domain);
        w.Send(8, start);
        Json owner = w.QueryState();
        ASSERT_EQ(owner["state"], static_cast<std::uint64_t>(c.state)) << owner.dump();
        for (const auto& secret : c.secrets) EXPECT_THAT(owner.dump(), HasSubstr(secret));
        EXPECT_FALSE(owner.contains("own"));
        for (const auto& other : others) {
            Json seen = Json::parse(w.SendAs(other, 46, "{}"));
            EXPECT_EQ(seen["state"], static_cast<std::uint64_t>(c.state));
            EXPECT_EQ(seen["own"], false);
            for (const auto& secret : c.secrets)
                EXPECT_EQ(seen.dump().find(secret), std::string::npos) << secret << " in " << seen.dump();
        }
    }
    // What others see of the login's profile: all of it but its secrets.
    Reset();
    ASSERT_TRUE(w.Load("password.json"));
    std::string start = kStart;
    replaceAll(start, "$SERVER", server);
    replaceAll(start, "$THUMB", w.Thumbprint());
    replaceAll(start, "LocalDomain", "NoSuchDomain");
    w.Send(8, start);
    Json seen = Json::parse(w.SendAs(others[0], 46, "{}"));
    EXPECT_EQ(seen["content"]["profile"]["username"], "u");
    EXPECT_FALSE(seen["content"]["profile"].contains("password"));
    EXPECT_FALSE(seen["content"]["profile"].contains("trustCert"));
    EXPECT_EQ(seen["content"]["domains"].size(), 2u);
}

// A tunnel double holds the application state in CONNECTED while the login stays LOGON_SUCCESS.
TEST_F(LoginDetails, WhileConnected) {
    World& w = TheWorld();
    Reset();
    ASSERT_TRUE(w.Load("connected.json"));
    std::string server = fmt::format("127.0.0.1:{}", w.Port());
    std::string start = kStart;
    replaceAll(start, "$SERVER", server);
    replaceAll(start, "$THUMB", w.Thumbprint());
    ASSERT_EQ(w.Send(8, start), R"({"state":511,"status":0})");
    TheWorld().AppState().EnterState(State::CONNECTED);

    EXPECT_EQ(w.Send(40, "{}"),
              R"({"state":511,"status":0,"content":{"domainName":"LocalDomain","userName":"u",)"
              R"("forceUserLogoutBySchedule":false,"idle":3,"kvActive":true,"pwdExpDays":10,"remaining":100,)"
              R"("status":"active"}})");
    EXPECT_EQ(w.QueryState()["state"], static_cast<std::uint64_t>(State::CONNECTED));

    // A request that names a member twice is refused before any handler reads it: the dispatcher
    // would stamp the first "tag" and a reader of the last would run the reset step of code 16
    // (the appliance's record at the end shows that no request went out for them).
    int stops = w.tunnelStops;
    for (const char* twice : {R"({"tag":0,"tag":16})", R"({"profile":{"name":"a","name":"b"}})"}) {
        Json reply = Json::parse(w.Send(40, twice));
        EXPECT_EQ(reply["status"], 1) << twice;
        EXPECT_EQ(reply["content"]["defaultMessage"], "Invalid json data.") << twice;
    }
    EXPECT_EQ(w.tunnelStops, stops);
    EXPECT_EQ(CurrentState(), State::LOGON_SUCCESS);
    EXPECT_EQ(w.QueryState()["state"], static_cast<std::uint64_t>(State::CONNECTED));

    EXPECT_EQ(w.Send(42, R"({"oldPassword":"old-Secret2","newPassword":"new-Secret3"})"),
              R"({"state":511,"status":0,"content":{"defaultMessage":"Password changed"}})");
    // The changed password stops the tunnel; its DISCONNECTED ends the login.
    EXPECT_EQ(w.tunnelStops, stops + 1);
    EXPECT_EQ(w.QueryState()["state"], static_cast<std::uint64_t>(State::IDLE));
    EXPECT_EQ(CurrentState(), State::IDLE);
    EXPECT_FALSE(IsPasswordChanged());

    // A forced logout by the appliance's schedule: DISCONNECTED once, then IDLE.
    ASSERT_EQ(w.Send(8, start), R"({"state":511,"status":0})");
    TheWorld().AppState().EnterState(State::CONNECTED);
    EXPECT_EQ(w.Send(40, "{}"), R"({"state":1285,"status":0})");
    EXPECT_EQ(w.QueryState()["state"], static_cast<std::uint64_t>(State::IDLE));

    auto seen = lines(w.Taken());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        kDomains, kLogon, kAuthenticate, "GET /__api__/v1/client/sessionstatus",
                        "POST /__api__/v1/password", kDomains, kLogon, kAuthenticate,
                        "GET /__api__/v1/client/sessionstatus", "POST /__api__/v1/logon/logout"}));
}

// The domain query answers an untrusted certificate and a proxy asking for credentials in IDLE, so
// the client can settle them and start again.
TEST_F(LoginDetails, UntrustedCertificateThenTrusted) {
    World& w = TheWorld();
    Reset();
    ASSERT_TRUE(w.Load("password.json"));
    // A server text never trusted in this process.
    std::string server = fmt::format("localhost:{}", w.Port());
    std::string start = fmt::format(
        R"({{"profile":{{"name":"p","server":"{}","domain":"LocalDomain","username":"u","password":"pw-Secret1"}}}})",
        server);
    Json reply = Json::parse(w.Send(8, start));
    EXPECT_EQ(reply["state"], 0);
    EXPECT_EQ(reply["status"], 786);
    EXPECT_EQ(reply["content"]["thumbprint"], w.Thumbprint());
    std::vector<std::string> members;
    for (const auto& [k, v] : reply["content"].items()) members.push_back(k);
    EXPECT_THAT(members, ::testing::UnorderedElementsAre("thumbprint", "issueTo", "issueBy", "validFrom",
                                                         "validTo", "certInfo", "rawCert"));
    EXPECT_EQ(w.QueryState()["state"], 0);
    EXPECT_EQ(CurrentState(), State::IDLE);

    std::string trusted = fmt::format(
        R"({{"profile":{{"name":"p","server":"{}","domain":"LocalDomain","username":"u","password":"pw-Secret1",)"
        R"("trustCert":"{}"}}}})",
        server, w.Thumbprint());
    EXPECT_EQ(w.Send(8, trusted), R"({"state":511,"status":0})");
    EXPECT_THAT(GetProfile(), HasSubstr(fmt::format(R"("trustCert":"{}")", w.Thumbprint())));
    Reset();
}

// The endpoint-check setting read at NEED_EPC. The appliance's refusal (here a request that gets no
// reply) ends the login as CONNECTING_FAILED; a result without a setting, or one that does not
// decode, leaves the reply at NEED_EPC with the internal-error status. Those two come from a stand-in
// for the authentication actions, as no appliance reply can cause them.
TEST_F(LoginDetails, EpcSettingAtNeedEpc) {
    World& w = TheWorld();
    static std::optional<std::string> settingAnswer;  // what the stand-in answers for action 1011
    w.Manager().UseAuthenticate([](request::Client& client, std::string_view request,
                                   cert::Store* certificates, epc::Evaluator* evaluator) {
        if (settingAnswer && Json::parse(request).value("action", 0) == auth::ActionFetchEpcSetting)
            return *settingAnswer;
        return auth::Authenticate(client, request, certificates, evaluator);
    });
    std::string start = kStart;
    replaceAll(start, "$SERVER", fmt::format("127.0.0.1:{}", w.Port()));
    replaceAll(start, "$THUMB", w.Thumbprint());
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // none: the appliance's own reply
        const char* reply;
        State appState;
    } cases[] = {
        {"setting read", std::nullopt, R"({"state":269,"status":0})", State::NEED_EPC},
        {"refused", std::nullopt,
         R"({"state":1281,"status":1,"content":{"defaultMessage":"Failed to fetch EPC setting."}})",
         State::IDLE},
        {"no setting", R"({"code":0,"data":{}})",
         R"({"state":269,"status":14,"content":{"defaultMessage":"Invalid json data."}})", State::IDLE},
        {"result does not decode", R"({"code":"0"})",
         R"({"state":269,"status":14,"content":{"defaultMessage":"Invalid json data."}})", State::IDLE},
    };
    ASSERT_TRUE(w.Load("epc.json"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settingAnswer = c.answer;
        EXPECT_EQ(w.Send(8, start), c.reply);
        EXPECT_EQ(w.QueryState()["state"], static_cast<std::uint64_t>(c.appState));
        Reset();
    }
    w.Manager().UseAuthenticate(nullptr);
    settingAnswer.reset();
    auto seen = lines(w.Taken());
    std::vector<std::string> want;
    for (int i = 0; i < 4; ++i) {
        want.insert(want.end(), {kDomains, kLogon, kAuthenticate});
        if (i < 2) want.push_back("GET /__api__/v1/epc/L1/setting");
    }
    EXPECT_EQ(seen, want);
}

// A real squid asking for credentials (no credentials are given).
TEST_F(LoginDetails, ProxyAsksForCredentials) {
    World& w = TheWorld();
    if (!testsupport::Squid::Installed()) GTEST_SKIP() << "squid is not installed";
    Reset();
    ASSERT_TRUE(w.Load("password.json"));
    testsupport::Squid squid;  // user "ann" with password "right"
    ASSERT_TRUE(squid.Ready()) << squid.Log();
    int port = squid.Port();

    kv::WriteFileAtomic(
        w.SettingFile(),
        fmt::format(R"({{"proxy":{{"enabled":true,"server":"127.0.0.1","port":"{}","username":"",)"
                    R"("password":"","bypass":""}}}})",
                    port),
        0600);
    w.Client().RefreshProxy();
    // Loopback addresses never go through a proxy: a name that only the proxy would resolve.
    std::string proxied = kStart;
    replaceAll(proxied, "$SERVER", fmt::format("appliance.invalid:{}", w.Port()));
    replaceAll(proxied, "$THUMB", w.Thumbprint());
    EXPECT_EQ(w.Send(8, proxied), R"({"state":0,"status":562})");
    EXPECT_EQ(w.QueryState()["state"], 0);

    kv::WriteFileAtomic(
        w.SettingFile(),
        R"({"proxy":{"enabled":false,"server":"","port":"","username":"","password":"","bypass":""}})", 0600);
    w.Client().RefreshProxy();
    squid.Stop();
    std::string start = kStart;
    replaceAll(start, "$SERVER", fmt::format("127.0.0.1:{}", w.Port()));
    replaceAll(start, "$THUMB", w.Thumbprint());
    EXPECT_EQ(w.Send(8, start), R"({"state":511,"status":0})");
    Reset();
}

}  // namespace
}  // namespace login
