// The evaluation against the test appliance: the SDK update (download, unpacking, archive removed, no
// second download for the same version), the download folder's checks, the logon and recurring
// profiles and the submission.
#include "service/app/epc/epc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/kv/base64.h"
#include "common/kv/files.h"
#include "common/kv/owner.h"
#include "common/kv/process.h"
#include "service/app/epc/opswat.h"
#include "service/locale/locale.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"
#include "tests/support/appliance.h"

namespace epc {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class Evaluation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        locale::InitializeFrom("/nonexistent");
        logger::SetDebugMode(true);
    }

    testsupport::TempDir dir{"kv-epc-eval"};
    std::string sdkDir = dir.Path() + "/Opswat/";
    std::string downloadDir = dir.Path() + "/dl/";
    std::unique_ptr<testsupport::Appliance> appliance;
    std::unique_ptr<request::Client> client;
    std::unique_ptr<epcOpswatMgr> mgr;
    std::unique_ptr<Evaluator> evaluator;

    void SetUp() override {
        info::InitDeviceIdFile(dir.Path() + "/device/uuid");
        appliance = std::make_unique<testsupport::Appliance>(
            testsupport::ApplianceOptions{.program = KV_APPLIANCE_BIN, .args = {"--cert-mode", "self"}});
        ASSERT_TRUE(appliance->Ready());
        client = std::make_unique<request::Client>(request::ClientOptions{
            .settingFile = dir.Path() + "/setting.json", .certCacheDir = dir.Path() + "/certs", .rootsFile = ""});
        client->Init(true, "1.0.0", std::nullopt);
        beginLogin(kv::kRootUid);
        mgr = std::make_unique<epcOpswatMgr>(
            OpswatOptions{.libFile = sdkDir + "libwaapi.so", .logFile = dir.Path() + "/opswat.log"});
        evaluator = std::make_unique<Evaluator>(
            Options{.sdkDir = sdkDir, .downloadDir = downloadDir, .decisionLimit = std::chrono::seconds(30)}, *mgr);
    }
    void TearDown() override {
        evaluator.reset();  // joins its tasks before the client goes
    }

    // The client's state for a login of `owner`, pointed at the appliance.
    void beginLogin(std::int64_t owner) {
        client->Renew(setting::Config{}, owner);
        client->SetTrustServerCert(appliance->Server(), appliance->Thumbprint());
        client->SetServer(appliance->Server());
    }
    // The SDK folder's names and bytes, less the stand-in's record of its calls.
    std::map<std::string, std::string> sdkFolder() const {
        std::map<std::string, std::string> out;
        if (!fs::exists(sdkDir)) return out;
        for (const auto& e : fs::recursive_directory_iterator(sdkDir)) {
            const std::string name = e.path().lexically_relative(sdkDir).string();
            if (name == "waapi-calls.jsonl") continue;
            out[name] = e.is_regular_file() ? testsupport::ReadFile(e.path().string()) : std::string("<dir>");
        }
        return out;
    }

    // The SDK archive as the appliance serves it: a plain tar of the stand-in, its scenario and version.
    std::string archive(const std::string& version, const std::string& lib, const std::string& waapi) {
        const fs::path src = dir / "pack";
        fs::create_directories(src);
        fs::copy_file(lib, src / "libwaapi.so", fs::copy_options::overwrite_existing);
        testsupport::WriteFile((src / "waapi.json").string(), waapi);
        testsupport::WriteFile((src / "version").string(), version + "\n");
        const std::string out = (dir / "pack.tar").string();
        auto r = kv::Run({"tar", "-cf", out, "-C", src.string(), "libwaapi.so", "waapi.json", "version"});
        EXPECT_TRUE(r && r->exitStatus == 0);
        return kv::Base64Encode(testsupport::ReadFile(out));
    }

    // A plain tar of `count` empty files, as Base64.
    std::string emptyFilesArchive(int count) {
        const fs::path src = dir / "many";
        fs::create_directories(src);
        std::string list;
        for (int i = 0; i < count; ++i) {
            const std::string name = "e" + std::to_string(i);
            testsupport::WriteFile((src / name).string(), "");
            list += name + "\n";
        }
        testsupport::WriteFile((dir / "many.list").string(), list);
        const std::string out = (dir / "many.tar").string();
        auto r = kv::Run({"tar", "-cf", out, "-C", src.string(), "-T", (dir / "many.list").string()});
        EXPECT_TRUE(r && r->exitStatus == 0);
        return kv::Base64Encode(testsupport::ReadFile(out));
    }

    // The appliance's replies; `sdkArchive` (Base64) in place of the archive of the stand-in.
    void scenario(const std::string& serverVersion, const std::string& allow,
                  const std::string& lib = KV_WAAPI_LIB, const std::string& waapi = "{}",
                  const std::string& sdkArchive = "") {
        Json s = {{"routes", Json::array({
                       {{"method", "GET"}, {"path", "/__api__/v1/epc/L1/version"},
                        {"reply", {{"body", {{"opswatVersion", serverVersion}}}}}},
                       {{"method", "GET"}, {"path", "/__api__/v1/epc/L1/profile"},
                        {"reply", {{"body", {{"sslvpnnacAllow", allow}, {"sslvpnnacDeny", ""}}}}}},
                       {{"method", "GET"}, {"path", "/OPSWAT-Linux64.tgz"},
                        {"reply", {{"bodyBase64", sdkArchive.empty() ? archive(serverVersion, lib, waapi)
                                                                       : sdkArchive}}}},
                       {{"method", "POST"}, {"path", "/__api__/v1/epc/L1"},
                        {"reply", {{"body", {{"status", "success"}}}}}},
                       {{"method", "GET"}, {"path", "/__api__/v1/client/recurringepcprofile"},
                        {"reply", {{"status", 404}, {"bodyText", "no"}}}},
                       {{"method", "GET"}, {"path", "/cgi-bin/sslvpnclient"}, {"query", "getepcprofiles=true"},
                        {"reply", {{"bodyText", "X-KR-sslvpnnac-allow: " + allow +
                                                    "\r\nx-kr-sslvpnnac-deny: {D:[Literal=DIRECTORY,2,/]}\r\n"}}}},
                   })}};
        ASSERT_TRUE(appliance->ReplaceScenario(s.dump()));
    }
    int count(const std::string& path) const {
        int n = 0;
        for (const auto& r : appliance->Requests()) n += r.value("path", "") == path;
        return n;
    }
};

TEST_F(Evaluation, LoginInstallsTheSdkOnceAndPasses) {
    const std::string allow = "{A:[Literal=DIRECTORY,1," + dir.Path() + "]}";
    scenario("4.3.10", allow);
    auto [result, err] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(result, R"({"epcStatus":"pass"})");
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 1);
    EXPECT_EQ(testsupport::Trimmed(testsupport::ReadFile(sdkDir + "version")), "4.3.10");
    EXPECT_TRUE(fs::exists(sdkDir + "libwaapi.so"));
    EXPECT_FALSE(fs::exists(downloadDir + "OPSWAT-Linux64.tgz"));  // removed after unpacking
    struct stat st {};
    ASSERT_EQ(::lstat(downloadDir.substr(0, downloadDir.size() - 1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Same version: no second download.
    auto again = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    EXPECT_EQ(again.first, R"({"epcStatus":"pass"})");
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 1);

    // A newer version on the appliance: "4.3.1" < "4.3.10".
    testsupport::WriteFile(sdkDir + "version", "4.3.1\n");
    evaluator->Evaluate(*client, nullptr, std::string("L1"));
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 2);
    // A reply without a version: no update.
    testsupport::WriteFile(sdkDir + "version", "4.3.1\n");
    scenario("", allow);
    evaluator->Evaluate(*client, nullptr, std::string("L1"));
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 2);

    // The submission: the result's members as a JSON body.
    auto resp = evaluator->EpcResultSubmit(*client, "L1", R"({"epcStatus":"pass"})");
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->StatusCode(), 200);
    auto posted = appliance->Requests().back();
    EXPECT_EQ(posted["path"], "/__api__/v1/epc/L1");
    EXPECT_EQ(Json::parse(posted["body"].get<std::string>()), Json::parse(R"({"epcStatus":"pass"})"));
    auto bad = evaluator->EpcResultSubmit(*client, "L1", "not json");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("parse epc result failed"));
}

// The version file comes out of the appliance's archive: one at its bound is read (padded with
// blanks, the same version: no download), one byte more counts as missing and the SDK is installed
// again, its own version file replacing the long one.
TEST_F(Evaluation, VersionFileIsReadUpToItsBound) {
    scenario("4.3.10", "{A:[Literal=DIRECTORY,1," + dir.Path() + "]}");
    evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_EQ(count("/OPSWAT-Linux64.tgz"), 1);
    const std::string version = "4.3.10";
    const std::string blanks(kMaxOpswatVersionBytes - version.size(), ' ');
    testsupport::WriteFile(sdkDir + "version", version + blanks);
    auto [atBound, err] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(atBound, R"({"epcStatus":"pass"})");
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 1);

    testsupport::WriteFile(sdkDir + "version", version + blanks + " ");
    auto [over, overErr] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_FALSE(overErr) << overErr->message;
    EXPECT_EQ(over, R"({"epcStatus":"pass"})");
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 2);
    EXPECT_EQ(testsupport::ReadFile(sdkDir + "version"), version + "\n");
}

// An update leaves the SDK folder holding the new archive's names alone, so that no version adds
// to what the earlier ones left; an archive of more entries than the bound is refused and leaves
// the installed SDK as it was.
TEST_F(Evaluation, UpdateReplacesTheSdkFolderAndRefusesTooManyEntries) {
    const std::string allow = "{A:[Literal=DIRECTORY,1," + dir.Path() + "]}";
    scenario("4.3.10", allow);
    ASSERT_FALSE(evaluator->Evaluate(*client, nullptr, std::string("L1")).second);
    ASSERT_EQ(count("/OPSWAT-Linux64.tgz"), 1);
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(sdkDir)) out.insert(e.path().filename().string());
        out.erase("waapi-calls.jsonl");  // the stand-in's record of its calls
        return out;
    };
    const std::set<std::string> installed{"libwaapi.so", "version", "waapi.json"};
    testsupport::WriteFile(sdkDir + "left-by-4.3.9", "");
    fs::create_directories(sdkDir + "cache/4.3.9");
    testsupport::WriteFile(sdkDir + "version", "4.3.9\n");
    auto [updated, err] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(updated, R"({"epcStatus":"pass"})");
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 2);
    EXPECT_EQ(names(), installed);

    testsupport::WriteFile(sdkDir + "version", "4.3.9\n");
    const std::string lib = testsupport::ReadFile(sdkDir + "libwaapi.so");
    scenario("4.3.11", allow, KV_WAAPI_LIB, "{}", emptyFilesArchive(10001));
    auto [refused, refusedErr] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    EXPECT_EQ(refused, R"({"epcStatus":""})");
    ASSERT_TRUE(refusedErr);
    EXPECT_EQ(refusedErr->message, "EPC check failed");
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 3);
    EXPECT_EQ(names(), installed);
    EXPECT_EQ(testsupport::ReadFile(sdkDir + "libwaapi.so"), lib);
    EXPECT_FALSE(fs::exists(downloadDir + "OPSWAT-Linux64.tgz"));
}

// An update that fails on the way (a leftover of an earlier version deeper than a removal goes)
// keeps the old version file, so the next login downloads again, and updates once it is gone.
TEST_F(Evaluation, AnUpdateThatFailsIsTriedAgainAtTheNextLogin) {
    const std::string allow = "{A:[Literal=DIRECTORY,1," + dir.Path() + "]}";
    scenario("4.3.10", allow);
    ASSERT_FALSE(evaluator->Evaluate(*client, nullptr, std::string("L1")).second);
    testsupport::WriteFile(sdkDir + "version", "4.3.9\n");
    std::string tooDeep = sdkDir + "cache-4.3.9";
    for (int i = 0; i < 32; ++i) tooDeep += "/d";
    fs::create_directories(tooDeep);
    for (int login = 2; login <= 3; ++login) {
        auto [failed, err] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
        EXPECT_EQ(failed, R"({"epcStatus":""})");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "EPC check failed");
        EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), login);
        EXPECT_EQ(testsupport::ReadFile(sdkDir + "version"), "4.3.9\n");
    }
    fs::remove_all(sdkDir + "cache-4.3.9");
    auto [updated, err] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(updated, R"({"epcStatus":"pass"})");
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 4);
    EXPECT_EQ(testsupport::Trimmed(testsupport::ReadFile(sdkDir + "version")), "4.3.10");
}

TEST_F(Evaluation, FailingAllowProfileAndBrokenReplies) {
    scenario("1.0", "{A:[Literal=DIRECTORY,1," + dir.Path() + "/absent;Literal=DIRECTORY,2,/]}");
    auto [result, err] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_FALSE(err);
    EXPECT_EQ(result, "{\"epcStatus\":\"failed\",\"epcAllowProfiles\":\"{A:[Literal=DIRECTORY,1," + dir.Path() +
                          "/absent]}\"}");
    // An unknown logon id: the profile reply is the default 404 text, no JSON.
    auto broken = evaluator->Evaluate(*client, nullptr, std::string("L2"));
    EXPECT_EQ(broken.first, R"({"epcStatus":""})");
    ASSERT_TRUE(broken.second);
    EXPECT_TRUE(broken.second->message.starts_with("failed to unmarshal epc profile: ")) << broken.second->message;
}

TEST_F(Evaluation, TheDownloadFolderMustBeTheServicesOwn) {
    const std::string folder = downloadDir.substr(0, downloadDir.size() - 1);
    scenario("2.0", "");
    // A link in its place is refused, never followed, and the evaluation fails.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_symlink(elsewhere, folder);
    auto [r1, e1] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    EXPECT_EQ(r1, R"({"epcStatus":""})");
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->message, "EPC check failed");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(sdkDir + "libwaapi.so"));
    // A folder others may write is refused too.
    fs::remove(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    auto [r2, e2] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    EXPECT_EQ(r2, R"({"epcStatus":""})");
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->message, "EPC check failed");
    EXPECT_FALSE(fs::exists(sdkDir + "libwaapi.so"));
    // A folder of another user is refused too.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(evaluator->Evaluate(*client, nullptr, std::string("L1")).second);
        EXPECT_FALSE(fs::exists(sdkDir + "libwaapi.so"));
    }
}

// A decision that overran its limit is still inside the SDK when the next login installs a newer
// one, whose code lies elsewhere in the file: the installed files are replaced, never rewritten, so
// the overran call returns into the library it was in, and the next decision loads the new one.
TEST_F(Evaluation, UpdateWhileAnOverranCallIsInsideTheSdk) {
    evaluator = std::make_unique<Evaluator>(
        Options{
            .sdkDir = sdkDir, .downloadDir = downloadDir, .decisionLimit = std::chrono::milliseconds(300)},
        *mgr);
    const std::string release = dir.Path() + "/release";
    const std::string waapi = Json{{"waitFor", {{"0", release}}}}.dump();
    // An anti-malware rule: the decision asks the SDK for products (method 0), which waits.
    const std::string allow = "{A:[Literal=OPSWATAV,3,,Example,,,,,,,,false]}";
    scenario("4.3.10", allow, KV_WAAPI_LIB, waapi);
    auto [r1, e1] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_FALSE(e1) << e1->message;
    EXPECT_EQ(r1, R"({"epcStatus":"failed"})");  // past its limit
    const std::string lib = sdkDir + "libwaapi.so";
    struct stat before {};
    ASSERT_EQ(::stat(lib.c_str(), &before), 0);

    // The next login while the call still waits: the update is installed, the decision finds the SDK
    // busy.
    scenario("4.3.11", allow, KV_WAAPI_V2_LIB, "{}");
    auto [r2, e2] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_FALSE(e2) << e2->message;
    EXPECT_EQ(r2, R"({"epcStatus":"failed"})");
    EXPECT_EQ(testsupport::Trimmed(testsupport::ReadFile(sdkDir + "version")), "4.3.11");
    EXPECT_EQ(testsupport::ReadFile(lib), testsupport::ReadFile(KV_WAAPI_V2_LIB));
    struct stat after {};
    ASSERT_EQ(::stat(lib.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    for (const auto& e : fs::directory_iterator(sdkDir))  // nothing half-unpacked left beside them
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

    // The overran call returns into the old library and its decision unloads it; the next decision
    // loads the new one.
    testsupport::WriteFile(release, "");
    std::string r3;
    for (int i = 0; i < 200; ++i) {
        r3 = evaluator->Evaluate(*client, nullptr, std::nullopt).first;
        if (testsupport::ReadFile(sdkDir + "waapi-calls.jsonl").find(R"("variant":2)") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(testsupport::ReadFile(sdkDir + "waapi-calls.jsonl").find(R"("variant":2)"), std::string::npos);
    EXPECT_EQ(r3, R"({"epcStatus":"failed","epcAllowProfiles":")" + allow + R"("})");  // no such product here
}

TEST_F(Evaluation, RecurringUsesTheCgiFormAndNeverUpdates) {
    scenario("9.9", "{A:[Literal=DIRECTORY,1," + dir.Path() + "]}");
    // No SDK installed yet: the recurring path does not download it and fails.
    auto [r1, e1] = evaluator->Evaluate(*client, nullptr, std::nullopt);
    EXPECT_FALSE(e1);
    EXPECT_EQ(r1, R"({"epcStatus":"failed"})");
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 0);
    EXPECT_EQ(count("/__api__/v1/epc/L1/version"), 0);
    // Installed by a login, it passes: the deny line in other letter case is ignored.
    evaluator->Evaluate(*client, nullptr, std::string("L1"));
    auto [r2, e2] = evaluator->Evaluate(*client, nullptr, std::nullopt);
    EXPECT_FALSE(e2);
    EXPECT_EQ(r2, R"({"epcStatus":"pass"})");
    EXPECT_EQ(count("/cgi-bin/sslvpnclient"), 2);

    auto cgi = fetchRecurringEpcCgi(*client);
    ASSERT_TRUE(cgi);
    EXPECT_EQ(*cgi, "{\n\t\"sslvpnnacAllow\": \"{A:[Literal=DIRECTORY,1," + dir.Path() +
                        "]}\",\n\t\"sslvpnnacDeny\": \"\"\n}\n");
}

// The recurring check of another user's login (its client state is that user's) reads the host as
// that user could: a folder inside a root-only one is missing for it, and there for root's login.
TEST_F(Evaluation, RecurringCheckOfAnotherUsersLoginReadsAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    fs::create_directories(dir / "closed" / "inner");
    fs::permissions(dir / "closed", fs::perms::owner_all);
    const std::string allow = "{A:[Literal=DIRECTORY,1," + dir.Path() + "/closed/inner]}";
    scenario("9.9", allow);
    // Root's login installs the SDK.
    ASSERT_FALSE(evaluator->Evaluate(*client, nullptr, std::string("L1")).second);
    EXPECT_EQ(evaluator->Evaluate(*client, nullptr, std::nullopt).first, R"({"epcStatus":"pass"})");
    client->Renew(std::nullopt, 65534);  // the next login is nobody's
    client->SetTrustServerCert(appliance->Server(), appliance->Thumbprint());
    client->SetServer(appliance->Server());
    EXPECT_EQ(evaluator->Evaluate(*client, nullptr, std::nullopt).first,
              R"({"epcStatus":"failed","epcAllowProfiles":")" + allow + R"("})");
}

// A CGI page with a byte that is not UTF-8 (a Latin-1 path): the rebuilt profile carries the
// replacement character, and the recurring evaluation returns its decision instead of throwing.
TEST_F(Evaluation, RecurringCgiPageThatIsNotUtf8) {
    scenario("9.9", "");
    evaluator->Evaluate(*client, nullptr, std::string("L1"));  // installs the SDK
    const std::string page = "X-KR-sslvpnnac-allow: {A:[Literal=DIRECTORY,1,/opt/caf\xe9]}\r\n";
    Json s = {{"routes", Json::array({
                             {{"method", "GET"},
                              {"path", "/__api__/v1/client/recurringepcprofile"},
                              {"reply", {{"status", 404}, {"bodyText", "no"}}}},
                             {{"method", "GET"},
                              {"path", "/cgi-bin/sslvpnclient"},
                              {"query", "getepcprofiles=true"},
                              {"reply", {{"bodyBase64", kv::Base64Encode(page)}}}},
                         })}};
    ASSERT_TRUE(appliance->ReplaceScenario(s.dump()));

    kv::Result<std::string> cgi;
    ASSERT_NO_THROW(cgi = fetchRecurringEpcCgi(*client));
    ASSERT_TRUE(cgi) << cgi.error().message;
    EXPECT_EQ(*cgi,
              "{\n\t\"sslvpnnacAllow\": \"{A:[Literal=DIRECTORY,1,/opt/caf\xef\xbf\xbd]}\",\n"
              "\t\"sslvpnnacDeny\": \"\"\n}\n");
    std::pair<std::string, std::optional<kv::Error>> r;
    ASSERT_NO_THROW(r = evaluator->Evaluate(*client, nullptr, std::nullopt));
    EXPECT_FALSE(r.second);
    EXPECT_EQ(
        r.first,
        "{\"epcStatus\":\"failed\",\"epcAllowProfiles\":\"{A:[Literal=DIRECTORY,1,/opt/caf\xef\xbf\xbd]}\"}");
}

// The SDK runs inside the service: a login that root did not begin neither installs nor updates it
// from its appliance, whatever version that offers. Without an SDK installed its login's and its
// recurring check fail naming the library and make no folder; with root's SDK installed they run
// with it as it is. Root's next login updates it.
TEST_F(Evaluation, OnlyRootsLoginInstallsOrUpdatesTheSdk) {
    const std::string allow = "{A:[Literal=DIRECTORY,1," + dir.Path() + "]}";
    scenario("4.3.10", allow, KV_WAAPI_V2_LIB);
    beginLogin(1000);
    for (const auto& logonId : {std::optional<std::string>("L1"), std::optional<std::string>()}) {
        SCOPED_TRACE(logonId ? "login" : "recurring");
        auto [result, err] = evaluator->Evaluate(*client, nullptr, logonId);
        EXPECT_EQ(result, R"({"epcStatus":""})");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message,
                  "EPC check failed: the endpoint SDK " + sdkDir + "libwaapi.so is not installed");
        EXPECT_FALSE(fs::exists(sdkDir));
        EXPECT_FALSE(fs::exists(downloadDir));
    }

    // Root's SDK, an older version than offered: used as it is.
    fs::create_directories(sdkDir);
    fs::copy_file(KV_WAAPI_LIB, sdkDir + "libwaapi.so");
    testsupport::WriteFile(sdkDir + "waapi.json", "{}");
    testsupport::WriteFile(sdkDir + "version", "4.3.9\n");
    const auto installed = sdkFolder();
    for (const auto& logonId : {std::optional<std::string>("L1"), std::optional<std::string>()}) {
        SCOPED_TRACE(logonId ? "login" : "recurring");
        auto [result, err] = evaluator->Evaluate(*client, nullptr, logonId);
        ASSERT_FALSE(err) << err->message;
        EXPECT_EQ(result, R"({"epcStatus":"pass"})");
        EXPECT_EQ(sdkFolder(), installed);
    }
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 0);
    EXPECT_EQ(testsupport::ReadFile(sdkDir + "waapi-calls.jsonl").find(R"("variant":2)"), std::string::npos);

    beginLogin(kv::kRootUid);
    auto [result, err] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(result, R"({"epcStatus":"pass"})");
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 1);
    EXPECT_EQ(testsupport::Trimmed(testsupport::ReadFile(sdkDir + "version")), "4.3.10");
    EXPECT_EQ(testsupport::ReadFile(sdkDir + "libwaapi.so"), testsupport::ReadFile(KV_WAAPI_V2_LIB));
    EXPECT_NE(testsupport::ReadFile(sdkDir + "waapi-calls.jsonl").find(R"("variant":2)"), std::string::npos);
}

// The update task ends with its evaluation: when the profile cannot be had, the evaluation returns
// only once the task's stalled download was cut and its file removed.
TEST_F(Evaluation, TheUpdateTaskEndsWithItsEvaluation) {
    Json s = {
        {"routes", Json::array({
                       {{"method", "GET"},
                        {"path", "/__api__/v1/epc/L1/version"},
                        {"reply", {{"body", {{"opswatVersion", "4.3.10"}}}}}},
                       {{"method", "GET"},
                        {"path", "/__api__/v1/epc/L1/profile"},
                        {"reply", {{"delayMs", 300}, {"status", 500}, {"bodyText", "no"}}}},
                       {{"method", "GET"}, {"path", "/OPSWAT-Linux64.tgz"}, {"reply", {{"fault", "stall"}}}},
                   })}};
    ASSERT_TRUE(appliance->ReplaceScenario(s.dump()));
    const auto t0 = std::chrono::steady_clock::now();
    auto [result, err] = evaluator->Evaluate(*client, nullptr, std::string("L1"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(result, R"({"epcStatus":""})");
    ASSERT_TRUE(err);
    EXPECT_EQ(count("/OPSWAT-Linux64.tgz"), 1);
    EXPECT_FALSE(fs::exists(downloadDir + "OPSWAT-Linux64.tgz")) << "the update task outlived its evaluation";
    EXPECT_FALSE(fs::exists(sdkDir + "version"));
}

}  // namespace
}  // namespace epc
