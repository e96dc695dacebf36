// The authentication actions against the real test appliance on 127.0.0.1, with the process-wide
// HTTPS client trusting the appliance's self-signed certificate by its thumbprint. The log goes to a
// file in a temp folder at debug level, so the tests can assert that no secret reaches it.
#include "service/app/auth/auth.h"
#include "service/app/auth/test_world.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/kv/files.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"
#include "tests/support/appliance.h"

namespace auth {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Secrets the scenarios and requests carry; none may reach the log.
constexpr const char* kPassword = "pw-Secret1";
// Sent only by the ChangePassword row, as `oldPassword`. Each secret here is a distinctive text,
// so that a plain substring search of the log cannot hit it by chance.
constexpr const char* kOldPassword = "old-Secret2";
constexpr const char* kNewPassword = "new-Secret3";
constexpr const char* kOtpCode = "otp-123987";
constexpr const char* kTfaCode = "tfa-445566";
// This and the next two travel the other way: they come in the appliance's replies, not in a
// request. They must stay equal to the texts in the expected replies of `actionCases`, or the
// search of the log would look for something that never passed through.
constexpr const char* kTotpKey = "KEYSECRETX";
constexpr const char* kScratchCode = "SCRATCH-5555";
constexpr const char* kBackupCode = "BACKUP-7777";

// The appliance child, the temp folder and the client, made once for the binary.
ApplianceWorld& TheWorld() {
    // A function-local static is built on the first call and then shared by the tests of this
    // binary. The client's cookies, the loaded scenario and the log therefore outlive a single
    // test, which is why a test loads its own scenario before it sends anything.
    static ApplianceWorld world({.appliance = KV_APPLIANCE_BIN,
                                 .testdata = KV_AUTH_TESTDATA,
                                 .folderPrefix = "kv-auth-test",
                                 .logName = "auth.log"});
    return world;
}

// This is a macro because a failed `ASSERT_TRUE` only returns from the function it stands in.
// Inside a helper function the test itself would carry on without an appliance.
#define ASSERT_WORLD() ASSERT_TRUE(TheWorld().Ready()) << "the appliance did not start"

// The server address comes from the running world, so call this only after `ASSERT_WORLD`. The
// password is one of the secrets searched for in the log, and the empty `clientCert` means that no
// certificate is named.
Json profileJson() {
    return {{"name", "p"},     {"server", TheWorld().Server()},
            {"username", "u"}, {"password", kPassword},
            {"domain", "d"},   {"clientCert", ""}};
}

// Builds the request as JSON text, as a caller of the service does, and returns the reply text
// undecoded, so that tests also see member order and omitted members. A null `data` and a mode of
// 0 are left out of the request by `ToJson`. Neither a certificate store nor an evaluator is
// handed in.
std::string run(int action, const std::string& logonId, Json data = nullptr, int mode = 0) {
    return Authenticate(
        TheWorld().Client(),
        ToJson(AuthParams{.action = action, .mode = mode, .logonId = logonId, .data = std::move(data)}));
}

// ---- actions x appliance replies ----

struct ActionCase {
    const char* name;
    int action;
    // Null sends a request without a "data" member, which is different from an empty object.
    Json data;
    // What the appliance must see: method, path, query, body (null: none).
    const char* method;
    const char* path;
    // The query as sent, without the question mark. The two login status rows show the rule:
    // `duoEnable` given as the text "TRUE" goes out as `duoEnable=True`, while false leaves the
    // query empty.
    const char* query;
    Json body;
    // The reply to the answers of api.json; "{THUMB}" stands for the appliance's thumbprint.
    const char* ok;
    // The failure text of the action (translated), for the refused, HTML and closed replies.
    const char* failure;
};

// The table serves four tests: the good replies, the bad replies, the missing logon id and the
// search for secrets. FetchLogonId has to stay first, because its reply sets the cookie that the
// later rows are expected to carry. The login status rows have a null `failure`, since that action
// builds its own texts and is checked separately.
std::vector<ActionCase> actionCases() {
    Json profile = profileJson();
    return {
        {"FetchLogonId",
         ActionFetchLogonId,
         {{"profile", profile}},
         "GET",
         "/__api__/v1/logon",
         "",
         nullptr,
         R"({"code":0,"data":{"logonId":"L1","trustCert":"{THUMB}","serverIP":"127.0.0.1"}})",
         "Failed to get logon ID."},
        {"Authenticate",
         ActionAuthenticate,
         {{"profile", profile}},
         "POST",
         "/__api__/v1/logon/L1/authenticate",
         "",
         {{"userName", "u"}, {"password", kPassword}, {"domainName", "d"}, {"clientSupportPDA", "true"}},
         R"({"code":0,"data":{"status":"needOtp","messageToken":"T1","defaultMessage":"Enter the code %s","messageValues":"","location":"/__api__/v1/logon/L1/cert"}})",
         "Authentication failed."},
        {"QueryLoginStatusDuo",
         ActionQueryLoginStatus,
         {{"duoEnable", "TRUE"}},
         "GET",
         "/__api__/v1/logon/L1/status",
         "duoEnable=True",
         nullptr,
         R"({"code":0,"data":{"status":"success"}})",
         nullptr},
        {"QueryLoginStatus",
         ActionQueryLoginStatus,
         {{"duoEnable", false}},
         "GET",
         "/__api__/v1/logon/L1/status",
         "",
         nullptr,
         R"({"code":0,"data":{"status":"pending"}})",
         nullptr},
        {"QueryOtpMethods", ActionQueryOtpMethods, nullptr, "GET", "/__api__/v1/otp/L1/methods", "", nullptr,
         R"({"code":0,"data":{"methods":{"app":1,"backupcode":0,"email":1,"sms":1}}})",
         "Failed to query OTP methods."},
        {"TotpBind", ActionTotpBind, nullptr, "GET", "/__api__/v1/totp/L1/bind", "", nullptr,
         R"({"code":0,"data":{"bindinfo":{"label":"u@kv","key":"KEYSECRETX","digitsLength":6,"algorithm":"SHA1","period":30,"scratchCode":"SCRATCH-5555"}}})",
         "Failed to get information to bind TOTP."},
        {"SelectOtpMethod",
         ActionSelectOtpMethod,
         {{"method", "sms"}},
         "POST",
         "/__api__/v1/otp/L1/method",
         "",
         {{"method", "sms"}},
         R"({"code":0,"data":{"status":"otpFailure","defaultMessage":"no sms"}})",
         "Failed to select OTP method."},
        {"SendOtpCode",
         ActionSendOtpCode,
         {{"password", kOtpCode}},
         "POST",
         "/__api__/v1/otp/L1",
         "",
         {{"password", kOtpCode}},
         R"({"code":0,"data":{"status":"success","defaultMessage":"Your backup code is BACKUP-7777"}})",
         "OTP authentication failed."},
        {"TfaCode",
         ActionTfaCode,
         {{"code", kTfaCode}},
         "POST",
         "/__api__/v1/logon/L1/tfa",
         "",
         {{"code", kTfaCode}},
         R"({"code":0,"data":{"status":"needNextCode"}})",
         "Two-factor authentication failed."},
        {"PdaRegister",
         ActionPdaRegister,
         {{"action", "accept"}},
         "POST",
         "/__api__/v1/device/L1/confirm",
         "",
         {{"action", "accept"}},
         R"({"code":0,"data":{"status":"success"}})",
         "Failed to register the device."},
        {"PdaCheck",
         ActionPdaCheck,
         {{"deviceId", "dev1"}, {"os", "Linux"}, {"detail", "x86_64"}},
         "POST",
         "/__api__/v1/device/L1",
         "",
         {{"deviceId", "dev1"}, {"os", "Linux"}, {"detail", "x86_64"}},
         R"({"code":0,"data":{"status":"needPdaRegister"}})",
         "Failed to authorize the device."},
        {"FetchEpcSetting", ActionFetchEpcSetting, nullptr, "GET", "/__api__/v1/epc/L1/setting", "", nullptr,
         R"({"code":0,"data":{"epcSetting":{"recurringMode":1,"recurringPeriod":5,"logDetailMessage":0,"showCustomMessage":1}}})",
         "Failed to fetch EPC setting."},
        {"QuerySessionStatus", ActionQuerySessionStatus, nullptr, "GET", "/__api__/v1/client/sessionstatus",
         "", nullptr,
         R"({"code":0,"data":{"sessionStatus":{"domainName":"d","userName":"u","forceUserLogoutBySchedule":true,"idle":3,"kvActive":true,"pwdExpDays":10,"remaining":100,"status":"active"}}})",
         "Failed to query session status."},
        {"ChangePassword",
         ActionChangePassword,
         {{"oldPassword", kOldPassword}, {"newPassword", kNewPassword}, {"profile", profile}},
         "POST",
         "/__api__/v1/password",
         "",
         {{"oldPasswd", kOldPassword}, {"newPasswd", kNewPassword}, {"domainName", "d"}, {"userName", "u"}},
         R"({"code":0,"data":{"status":"success"}})",
         "Failed to change password."},
        {"ConnectNotice",
         ActionConnectNotice,
         {{"action", "decline"}},
         "POST",
         "/__api__/v1/logon/L1/connectnotice",
         "",
         {{"action", "decline"}},
         R"({"code":0,"data":{}})",
         "Authentication failed."},
    };
}

// The thumbprint is known only once the appliance runs, so the table holds a placeholder. Only the
// first occurrence is replaced, and a text without one comes back unchanged.
std::string withThumb(std::string text) {
    auto at = text.find("{THUMB}");
    // 7 is the length of "{THUMB}", braces included.
    if (at != std::string::npos) text.replace(at, 7, TheWorld().Thumbprint());
    return text;
}

// `Json` keeps insertion order and `dump()` adds no spaces, so the result can be compared with a
// reply as text. For example, code 4 with the text "x" gives
// {"code":4,"data":{"defaultMessage":"x"}}.
std::string failureReply(int code, const std::string& text) {
    return Json{{"code", code}, {"data", {{"defaultMessage", text}}}}.dump();
}

TEST(AuthActions, AnsweredAsTheApplianceRepliesAndSentAsItExpects) {
    ASSERT_WORLD();
    ASSERT_TRUE(TheWorld().Load("api.json"));
    for (const auto& c : actionCases()) {
        SCOPED_TRACE(c.name);
        // Compared as text, so the order of members and the omit rules are checked along with the
        // values. "L1" is also handed to FetchLogonId, whose expected path does not contain it.
        EXPECT_EQ(run(c.action, "L1", c.data), withThumb(c.ok));
        // Hands over the requests recorded since the last call, so each round has to take its own.
        // Otherwise the next round would count two.
        auto seen = TheWorld().Taken();
        // An ASSERT, because the lines below index `seen[0]`, which does not exist when nothing
        // was sent.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["method"], c.method);
        EXPECT_EQ(seen[0]["path"], c.path);
        EXPECT_EQ(seen[0]["query"], c.query);
        if (c.body.is_null()) {
            EXPECT_EQ(seen[0]["body"], "");
        } else {
            // Parsed first, so that spacing does not matter. The body is not always the request's
            // `data`: ChangePassword receives `oldPassword` and sends `oldPasswd`, and it takes
            // the user and domain names from the profile.
            EXPECT_EQ(Json::parse(seen[0]["body"].get<std::string>()), c.body);
            EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
        }
        // The logon id's reply set the session cookie; every later action carries it.
        if (c.action != ActionFetchLogonId) {
            EXPECT_EQ(seen[0]["cookies"]["swap"], "abc");
        }
    }
}

TEST(AuthActions, RefusedUnreadableAndMissingRepliesGiveTheFailureCodes) {
    ASSERT_WORLD();
    struct Reply {
        const char* scenario;
        // The usual code for the scenario. The branches below hold the actions that answer
        // differently, such as FetchLogonId, which gives `Failed` for a refusal where the other
        // rows with a failure text give `InternalError`.
        int code;
    } replies[] = {
        {"refuse.json", InternalError}, {"html.json", InternalError}, {"close.json", SendHttpRequestError}};
    for (const auto& r : replies) {
        // Loaded once for each scenario and not for each action, so the whole table runs against
        // the same kind of bad reply.
        ASSERT_TRUE(TheWorld().Load(r.scenario));
        for (const auto& c : actionCases()) {
            SCOPED_TRACE(fmt::format("{} / {}", r.scenario, c.name));
            std::string got = run(c.action, "L1", c.data);
            // Copied into a `std::string` so that the `==` tests below compare the characters and
            // not two pointers.
            std::string scenario = r.scenario;
            if (c.action == ActionFetchLogonId && scenario == "refuse.json") {
                // Its body is read whatever the status: a "failure" status is the appliance's refusal.
                EXPECT_EQ(got, failureReply(Failed, "Failed to get logon ID."));
            } else if (c.action == ActionFetchEpcSetting && scenario == "refuse.json") {
                // Read from the body of any status; unknown members are ignored.
                EXPECT_EQ(
                    got,
                    R"({"code":0,"data":{"epcSetting":{"recurringMode":0,"recurringPeriod":0,"logDetailMessage":0,"showCustomMessage":0}}})");
            } else if (c.action == ActionQueryLoginStatus) {
                // Fixed English texts with the cause.
                auto result = DecodeAuthResult(got);
                ASSERT_TRUE(result);
                EXPECT_EQ(result->code, r.code);
                std::string expected = scenario == "refuse.json" ? "Unhandled http response code: 500"
                                       : scenario == "html.json"
                                           ? "Parse query login status result failed: "
                                           : "Send http request error when querying login status: ";
                // Only a part is compared, because the text goes on with the cause, whose wording
                // comes from the parser or the transport.
                EXPECT_THAT(result->data->defaultMessage, HasSubstr(expected));
            } else if (c.action == ActionFetchLogonId && scenario == "close.json") {
                // A connection closed without a reply (the client says EOF) means "no JSON API".
                auto result = DecodeAuthResult(got);
                ASSERT_TRUE(result);
                // `NeedCGI` takes the place of the `SendHttpRequestError` that the same closed
                // connection gives the other actions. The reply is printed on a mismatch, since
                // the code alone would not tell which cause was reported.
                EXPECT_EQ(result->code, NeedCGI) << got;
            } else {
                // The general rule: the scenario's code with the action's own text. TfaCode on a
                // closed connection, for example, gives code 6 with "Two-factor authentication
                // failed."
                EXPECT_EQ(got, failureReply(r.code, c.failure));
            }
            // Exactly one request, even when the connection was closed without a reply: the action
            // does not send it again. Taking it here also clears the record for the next round.
            EXPECT_EQ(TheWorld().Taken().size(), 1u);
        }
    }
}

// ---- the request tests ----

TEST(AuthRequest, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
    ASSERT_WORLD();
    ASSERT_TRUE(TheWorld().Load("api.json"));
    struct Case {
        // Raw text, because `AuthParams` cannot express most of these shapes. An `action` of null
        // or "0" reads as 0 and finds no handler, which is code 2 and not 4. 4294968296 is 2^32 +
        // 1000: cut to 32 bits it would become 1000 and run FetchLogonId, so the reply must show
        // the full number. A mode given as the text "1" counts as 1.
        const char* request;
        const char* reply;
    } cases[] = {
        {"not json", R"({"code":4,"data":{"defaultMessage":"Invalid authentication parameters."}})"},
        {R"({"mode":0})", R"({"code":4,"data":{"defaultMessage":"Invalid authentication parameters."}})"},
        {R"({"action":1004,"logonId":"L1","data":null})",
         R"({"code":4,"data":{"defaultMessage":"Invalid authentication parameters."}})"},
        {R"({"action":1004,"logonId":"L1","data":7})",
         R"({"code":4,"data":{"defaultMessage":"Invalid authentication parameters."}})"},
        {R"({"action":1004,"logonId":"L1","data":[]})",
         R"({"code":4,"data":{"defaultMessage":"Invalid authentication parameters."}})"},
        {R"({"action":null})",
         R"({"code":2,"data":{"defaultMessage":"Not found handle func that action is Unknown Action: 0."}})"},
        {R"({"action":"0"})",
         R"({"code":2,"data":{"defaultMessage":"Not found handle func that action is Unknown Action: 0."}})"},
        {R"({"action":4294968296})",
         R"({"code":2,"data":{"defaultMessage":"Not found handle func that action is Unknown Action: 4294968296."}})"},
        {R"({"action":1000,"mode":2})", R"({"code":1,"data":{"defaultMessage":"Internal error."}})"},
        {R"({"action":1000,"mode":"1"})",
         R"({"code":2,"data":{"defaultMessage":"Unsupport CGI for action 'ActionFetchLogonId'."}})"},
        // The certificate actions check their members before any exchange; a card login without a card
        // (no module, no reader, or no token here) fails without reaching the appliance.
        {R"({"action":1002,"logonId":"L1"})",
         R"({"code":4,"data":{"defaultMessage":"Invalid authentication parameters."}})"},
        {R"({"action":1003,"logonId":"L1","data":{"location":"/__api__/v1/logon/L1/cert"}})",
         R"({"code":4,"data":{"defaultMessage":"Invalid authentication parameters."}})"},
        {R"({"action":1016,"logonId":"L1","data":{"location":"/__api__/v1/logon/L1/cert","profile":{}}})",
         R"({"code":4,"data":{"defaultMessage":"Invalid authentication parameters."}})"},
        {R"({"action":1016,"logonId":"L1","data":{"location":"/x","password":"1234","profile":{}}})",
         R"({"code":2,"data":{"defaultMessage":"Certificate authentication failed."}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Authenticate(TheWorld().Client(), c.request), c.reply);
    }
    // Tested once after the loop, so it covers all the cases: a single request from any of them
    // would show up here.
    EXPECT_TRUE(TheWorld().Taken().empty());
}

TEST(AuthRequest, MissingLogonIdAndMembersAreRefusedBeforeAnythingIsSent) {
    ASSERT_WORLD();
    ASSERT_TRUE(TheWorld().Load("api.json"));
    const std::string missingId = failureReply(ParamInvalid, "Logon ID is missing.");
    const std::string invalid = failureReply(ParamInvalid, "Invalid authentication parameters.");
    struct NeedsId {
        const char* name;
        int action;
        Json data;
    };
    std::vector<NeedsId> needId;
    // The three actions left out work without a logon id: their paths in the table do not contain
    // one.
    for (const auto& c : actionCases())
        if (c.action != ActionFetchLogonId && c.action != ActionQuerySessionStatus &&
            c.action != ActionChangePassword)
            needId.push_back({c.name, c.action, c.data});
    // The certificate logins and the endpoint check, with every member they read: the logon id is
    // still tested first (the check would otherwise post to a path without it).
    Json cert{{"location", "/__api__/v1/logon/L1/cert"}, {"profile", profileJson()}};
    // Copied before the PIN is added, so that `cert` stays without a password for the two
    // certificate logins.
    Json card = cert;
    card["password"] = "1234";
    // `run` hands in no certificate store, which by itself would end in code 2. Getting code 4
    // with the text for the missing id shows that the id is tested before the store.
    needId.push_back({"LoadAvailableCert", ActionLoadAvailableCert, cert});
    needId.push_back({"CertificateAuth", ActionCertificateAuth, cert});
    needId.push_back({"SmartCardAuth", ActionSmartCardAuth, card});
    // The same holds here: with an id, the absent evaluator would give code 2, so code 4 shows
    // which test comes first.
    needId.push_back({"EpcEvaluate", ActionEpcEvaluate, nullptr});
    for (const auto& c : needId) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.action, "", c.data), missingId);
    }
    // Checked before the second table starts, so that a request sent by mistake is blamed on the
    // right half.
    EXPECT_TRUE(TheWorld().Taken().empty());
    // These cases run with the logon id "L1", so the refusal can only come from the members. An
    // empty `method` has the same code as the others but its own text.
    struct Case {
        const char* name;
        int action;
        Json data;
        std::string reply;
    } cases[] = {
        {"no profile", ActionFetchLogonId, Json::object(), invalid},
        {"profile not an object", ActionAuthenticate, {{"profile", "p"}}, invalid},
        {"profile member of another type", ActionAuthenticate, {{"profile", {{"username", 5}}}}, invalid},
        {"change password without profile", ActionChangePassword, {{"newPassword", "x"}}, invalid},
        {"method missing",
         ActionSelectOtpMethod,
         {{"method", ""}},
         failureReply(ParamInvalid, "Failed to select OTP method.")},
        {"passcode not a text", ActionSendOtpCode, {{"password", 123}}, invalid},
        {"code missing", ActionTfaCode, nullptr, invalid},
        {"answer missing", ActionPdaRegister, Json::object(), invalid},
        {"os and detail missing", ActionPdaCheck, {{"deviceId", "dev1"}}, invalid},
        {"notice answer in other case", ActionConnectNotice, {{"action", "Accept"}}, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.action, "L1", c.data), c.reply);
    }
    EXPECT_TRUE(TheWorld().Taken().empty());
    // The first missing member of the device check is the only one named.
    std::string log = TheWorld().Log();
    EXPECT_THAT(log, HasSubstr("Pda check missing 'os' field."));
    // The case lacks both `os` and `detail`, and the check stops at `os`. The log belongs to the
    // shared world, so a case elsewhere that lacks only `detail` could make this line fail.
    EXPECT_THAT(log, Not(HasSubstr("Pda check missing 'detail' field.")));
}

TEST(AuthActions, ChangePasswordWithoutLogonIdSendsAnEmptyNewPassword) {
    ASSERT_WORLD();
    ASSERT_TRUE(TheWorld().Load("api.json"));
    // The profile is the only member this action insists on: without it the request is refused as
    // invalid. Absent passwords do not stop it, and neither does an empty logon id.
    EXPECT_EQ(run(ActionChangePassword, "", {{"profile", profileJson()}}),
              R"({"code":0,"data":{"status":"success"}})");
    auto seen = TheWorld().Taken();
    ASSERT_EQ(seen.size(), 1u);
    // Both password members are written as empty texts and not left out, so the appliance always
    // sees the same four members.
    EXPECT_EQ(Json::parse(seen[0]["body"].get<std::string>()),
              (Json{{"oldPasswd", ""}, {"newPasswd", ""}, {"domainName", "d"}, {"userName", "u"}}));
}

TEST(AuthActions, SelectOtpMethodRenamesOnlyTheExactFailureWord) {
    ASSERT_WORLD();
    // Loading also starts the scenario's answers over. The two equal calls below rely on that:
    // they get different answers in turn, whatever earlier tests have already taken.
    ASSERT_TRUE(TheWorld().Load("api.json"));
    EXPECT_EQ(run(ActionSelectOtpMethod, "L1", {{"method", "sms"}}),
              R"({"code":0,"data":{"status":"otpFailure","defaultMessage":"no sms"}})");
    // The second answer's status is "Failure" with a capital F. It is not the exact word
    // "failure", so it passes through as it came and does not become "otpFailure".
    EXPECT_EQ(run(ActionSelectOtpMethod, "L1", {{"method", "sms"}}),
              R"({"code":0,"data":{"status":"Failure"}})");
}

// The endpoint evaluation runs on the evaluator the caller hands in: without one it fails before
// anything reaches the appliance.
TEST(AuthActions, EpcEvaluateWithoutAnEvaluatorFails) {
    ASSERT_WORLD();
    ASSERT_TRUE(TheWorld().Load("api.json"));
    // "L1" is given so that the test for the logon id passes and the absent evaluator is what
    // fails.
    EXPECT_EQ(run(ActionEpcEvaluate, "L1"),
              R"({"code":2,"data":{"defaultMessage":"Error in EPC evaluation."}})");
    EXPECT_TRUE(TheWorld().Taken().empty());
}

// ---- the logon id ----

TEST(AuthLogonId, ReplyVariantsAndTheCookieReset) {
    ASSERT_WORLD();
    ASSERT_TRUE(TheWorld().Load("api.json"));
    Json data{{"profile", profileJson()}};
    // The cookie must really be set first, or the check at the end of the loop would hold without
    // proving anything. Loading the next scenario does not touch the client's cookies.
    ASSERT_THAT(run(ActionFetchLogonId, "", data), HasSubstr("\"logonId\":\"L1\""));  // sets swap=abc
    ASSERT_TRUE(TheWorld().Load("logon_variants.json"));
    // What the service adds itself whenever a logon id was read. Replies without an id, such as
    // code 5 for the 404, do not have it.
    const std::string tail =
        fmt::format(R"("trustCert":"{}","serverIP":"127.0.0.1")", TheWorld().Thumbprint());
    // One entry for each answer of logon_variants.json, in the same order. The second and third
    // ids differ only in the case of one letter: 55544d4c31 switches to the CGI dialect with code
    // 5, while 55544D4c31 counts as an ordinary id with code 0.
    const std::string expected[] = {
        R"({"code":5})",                                                            // 404: no JSON API
        fmt::format(R"({{"code":5,"data":{{"logonId":"55544d4c31",{}}}}})", tail),  // a UTM firewall
        fmt::format(R"({{"code":0,"data":{{"logonId":"55544D4c31",{}}}}})", tail),  // upper case: not one
        // The appliance's own text alone, not formatted; the rest of its reply is dropped.
        R"({"code":1,"data":{"defaultMessage":"Refused: 100%s"}})",
        fmt::format(R"({{"code":0,"data":{{"logonId":"L5",{}}}}})", tail),    // 500 with a logon id
        R"({"code":2,"data":{"defaultMessage":"Failed to get logon ID."}})",  // a member of another type
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        // The requests are identical, and the scenario moves on by one answer with each. A new
        // variant therefore needs its entry at the same place in both lists.
        EXPECT_EQ(run(ActionFetchLogonId, "", data), expected[i]);
        auto seen = TheWorld().Taken();
        ASSERT_EQ(seen.size(), 1u);
        // Every logon-id request starts without the cookies of an earlier login.
        EXPECT_FALSE(seen[0]["headers"].contains("cookie")) << seen[0].dump();
    }
}

TEST(AuthLogonId, UntrustedCertificateIsDescribed) {
    ASSERT_WORLD();
    ASSERT_TRUE(TheWorld().Load("api.json"));
    // The thumbprint is trusted for "127.0.0.1:<port>" only; "localhost:<port>" is another server.
    TheWorld().Client().SetServer(TheWorld().Server("localhost"));
    auto result = DecodeAuthResult(run(ActionFetchLogonId, "", {{"profile", profileJson()}}));
    // Put back before the first ASSERT. A failed ASSERT leaves the test at once, and the shared
    // client would then keep pointing at "localhost" for the tests that follow.
    TheWorld().Client().SetServer(TheWorld().Server());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, ServerCertificateIssue);
    // Both optionals are tested before the reference below is bound to the inner one.
    ASSERT_TRUE(result->data && result->data->serverCertificateInfo);
    const auto& info = *result->data->serverCertificateInfo;
    EXPECT_EQ(info.thumbprint, TheWorld().Thumbprint());
    EXPECT_EQ(info.issueTo, "localhost");
    EXPECT_THAT(info.rawCert, HasSubstr("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(result->data->defaultMessage.empty());
    // The connection ends during the TLS handshake, before any HTTP request is written, so the
    // appliance has nothing to record.
    EXPECT_TRUE(TheWorld().Taken().empty());
}

// ---- logout ----

TEST(AuthLogout, RepliesPassedOnUnchangedOrFailure) {
    ASSERT_WORLD();
    ASSERT_TRUE(TheWorld().Load("logout.json"));
    const std::string withId = ToJson(LogoutParams{.logonId = "L1"});
    const char* failure = R"({"status":"failure"})";
    struct Case {
        const char* name;
        // The answers of logout.json in order. The first has a space after its comma, which
        // decoding and writing it again would lose, so it shows that the body is passed on byte
        // for byte.
        std::string reply;
    } cases[] = {
        {"200 as it came", R"({"status":"success", "location":"/saml/out"})"},
        {"400 as it came", R"({"status":"failure","errorMsg":"session killed"})"},
        // Not decoded here: the login reads an empty or broken reply as a logout it cannot read.
        {"400 without a body", ""},
        {"200 without a body", ""},
        {"400 not JSON", "<html>gone</html>"},
        {"another status", failure},
        {"no reply", failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Logout(TheWorld().Client(), withId), c.reply);
        auto seen = TheWorld().Taken();
        // This holds for the "no reply" case as well: the request arrived and was not repeated.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["method"], "POST");
        EXPECT_EQ(seen[0]["path"], "/__api__/v1/logon/L1/logout");
        // The logon id travels in the path alone; the POST has no body.
        EXPECT_EQ(seen[0]["body"], "");
    }
    // Without an id the path simply loses that segment, and the logout is still sent.
    EXPECT_EQ(Logout(TheWorld().Client(), ToJson(LogoutParams{})), R"({"status":"success"})");
    EXPECT_EQ(TheWorld().Taken().at(0)["path"], "/__api__/v1/logon/logout");
    EXPECT_EQ(Logout(TheWorld().Client(), ToJson(LogoutParams{.mode = LoginModeCgi, .logonId = "L1"})),
              R"({"status":"success"})");
    // The CGI page has a fixed path, so the logon id in the request does not appear in it.
    EXPECT_EQ(TheWorld().Taken().at(0)["path"], "/cgi-bin/userLogout");
}

// ---- secrets ----

TEST(AuthSecrets, NoSecretReachesTheDebugLog) {
    ASSERT_WORLD();
    // The scenarios lead through different log lines: replies that hold secrets, replies that do
    // not parse, and refusals. The request after the inner loop ends in a stray "x", which makes
    // it invalid JSON, so masking must also work on text that cannot be parsed.
    for (const char* scenario : {"api.json", "html.json", "refuse.json"}) {
        ASSERT_TRUE(TheWorld().Load(scenario));
        // The replies are ignored on purpose, since only what the calls leave in the log counts
        // here.
        for (const auto& c : actionCases()) run(c.action, "L1", c.data);
        // An invalid request is logged too (masked).
        Authenticate(
            TheWorld().Client(),
            fmt::format(R"({{"action":1001,"data":{{"profile":{{"password":"{}"}}}}}})", kPassword) + "x");
    }
    std::string log = TheWorld().Log();
    // Without this line the test would also pass with an empty log or a higher log level, because
    // a secret cannot be found where nothing was written.
    ASSERT_THAT(log, HasSubstr("Got authentication response"));  // the debug lines are there
    for (const char* secret :
         {kPassword, kOldPassword, kNewPassword, kOtpCode, kTfaCode, kTotpKey, kScratchCode, kBackupCode}) {
        EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
    }
}

// ---- texts and records ----

TEST(AuthFormat, PrintfStyleTextsAreReadSafely) {
    struct Case {
        const char* format;
        // The types are spelled out because they choose the variant's alternative, and with it the
        // printed form: an integer prints its digits, a bool prints true or false.
        std::vector<FormatValue> values;
        const char* out;
    } cases[] = {
        {"a %s b %d c %t %v %+v",
         {std::string("x"), std::int64_t{42}, true, std::string("e"), std::string("f")},
         "a x b 42 c true e f"},
        {"100%% sure", {}, "100% sure"},
        {"missing %s and %d", {std::string("one")}, "missing one and %d"},
        {"width %5s, hex %x, end %", {std::string("v")}, "width %5s, hex %x, end %"},
        {"%s", {std::string("%s%d")}, "%s%d"},  // a value is never read as a format
        {"extra", {std::string("dropped")}, "extra"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatMessage(c.format, c.values), c.out) << c.format;
}

TEST(AuthRecords, OmitRulesAndNames) {
    EXPECT_EQ(ToJson(AuthResult{}), R"({"code":0})");
    Data d;
    EXPECT_EQ(ToJson(d).dump(), "{}");
    // An empty text that is set is still written, unlike the other text members: here presence
    // counts, not content.
    d.messageValues = "";
    // `id` stays 0 and so must be missing from the written certificate.
    d.certificates = {{.subject = "s", .issuer = "i", .thumbprint = "t"}};
    // A record that is present but has nothing to write appears as {}, so a reader can tell it
    // from an absent one.
    d.extendData = ExtendData{};
    d.serverIP = "::1";
    EXPECT_EQ(
        ToJson(d).dump(),
        R"({"messageValues":"","certificates":[{"subject":"s","issuer":"i","thumbprint":"t"}],"extendData":{},"serverIP":"::1"})");
    const std::string text = ToJson(AuthResult{.code = 7, .data = d});
    auto back = DecodeAuthResult(text);
    ASSERT_TRUE(back);
    // The texts are compared because `Data` has no equality operator. This also shows that the
    // empty `messageValues` and the empty `extendData` survive decoding.
    EXPECT_EQ(ToJson(*back), text);

    EXPECT_EQ(ToJson(AuthParams{.action = ActionAuthenticate}), R"({"action":1001})");
    EXPECT_EQ(ToJson(AuthParams{.action = 1000, .mode = 1, .logonId = "L", .data = {{"a", 1}}}),
              R"({"action":1000,"mode":1,"logonId":"L","data":{"a":1}})");
    // Unlike `AuthParams`, the logout request writes its mode even when it is 0.
    EXPECT_EQ(ToJson(LogoutParams{}), R"({"mode":0})");

    EXPECT_EQ(String(ActionTfaCode), "ActionTfaCode");
    EXPECT_EQ(String(ActionConnectNotice), "Unknown Action: 1017");
    EXPECT_EQ(String(ActionSmartCardAuth), "ActionSmartCardAuth");
    EXPECT_EQ(String(PinIncorrect), "Unknown ErrorCode: 10");
    EXPECT_EQ(String(ProxyNeedAuthentication), "Proxy Need Authentication");
}

TEST(AuthLocation, OnlyAppliancePathsAreUsed) {
    struct Case {
        const char* location;
        const char* out;
    } cases[] = {
        {"/__api__/v1/logon/L1/cert", "/__api__/v1/logon/L1/cert"},
        {"/other/path", "/authenticate/certificate/L1"},
        {"https://evil.example/__api__/v1/x", "/authenticate/certificate/L1"},
        {"@evil.example/__api__/v1/x", "/authenticate/certificate/L1"},
        {"", "/authenticate/certificate/L1"},
    };
    for (const auto& c : cases) EXPECT_EQ(CertAuthLocation(c.location, "L1"), c.out) << c.location;
}

}  // namespace
}  // namespace auth
