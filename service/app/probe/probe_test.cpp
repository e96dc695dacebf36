#include "service/app/probe/probe.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/kv/files.h"
#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/locale/locale.h"
#include "service/pkg/info/info.h"
#include "tests/support/appliance.h"
#include "tests/support/squid.h"

namespace probe {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kEmptyStore = "{\n\t\"profiles\": []\n}";

void writeText(const std::string& path, std::string_view text) {
    ASSERT_TRUE(kv::WriteFileAtomic(path, text, 0644)) << path;
}

using testsupport::FreePort;
using testsupport::TempDir;

// The process-wide parts, made once per test binary: translations, the HTTPS client with its files
// in a temp folder, the profiles file and the probe hook.
struct World {
    TempDir dir;
    std::string settingFile;
    std::string profileFile;
    std::unique_ptr<request::Client> client;
    profile::ProfileStore store;  // with the probe over `client` installed
};

World& TheWorld() {
    static World world;
    static bool built = [] {
        locale::InitializeFrom("/nonexistent");
        world.settingFile = world.dir.Path() + "/setting.json";
        world.profileFile = world.dir.Path() + "/config/profile.json";
        writeText(world.settingFile, "{}");
        info::InitDeviceIdFile(world.dir.Path() + "/device/uuid");
        world.client = std::make_unique<request::Client>(request::ClientOptions{
            .settingFile = world.settingFile, .certCacheDir = world.dir.Path() + "/cache", .rootsFile = ""});
        world.client->Init(false, "1.0.0", setting::Config{});
        world.store.Init(world.profileFile);
        InstallProbe(world.store, *world.client);
        return true;
    }();
    (void)built;
    return world;
}

// The test appliance with a scenario of testdata/, self-signed, on a free loopback port.
class Appliance : public testsupport::Appliance {
  public:
    explicit Appliance(const std::string& scenario)
        : testsupport::Appliance({.program = KV_APPLIANCE_BIN,
                                  .args = {"--cert-mode", "self"},
                                  .scenarioFile = std::string(KV_PROBE_TESTDATA) + "/" + scenario,
                                  .startLimit = 20s}) {}
    std::string LeafPem() const { return File("leaf.pem"); }
    // "METHOD path" of every recorded request, in order.
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        for (const auto& rec : Records())
            out.push_back(rec["method"].get<std::string>() + " " + rec["path"].get<std::string>());
        return out;
    }
};

const std::string kApi = std::string("GET ").append(kDomainsPath);
const std::string kPage = std::string("GET ").append(kLoginPagePath);

// A probe through the store's Load, as the dispatcher calls it for `asker`.
Json probe(const Json& profile, uid_t asker = kv::kRootUid) {
    std::string reply = TheWorld().store.Load(Json{{"profile", profile}}.dump(), asker);
    EXPECT_FALSE(reply.empty());
    return reply.empty() ? Json() : Json::parse(reply);
}

std::vector<std::string> keys(const Json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) out.push_back(k);
    return out;
}

class Probe : public ::testing::Test {
  protected:
    void SetUp() override {
        TheWorld();
        writeText(TheWorld().profileFile, kEmptyStore);
        TheWorld().client->ResetProxyAuthFailedCount();
    }
    std::string storeText() const { return kv::ReadFile(TheWorld().profileFile).value_or(""); }
};

TEST(ProbeParsing, LoginPage) {
    struct Case {
        const char* name;
        std::string page;
        std::vector<std::string> domains;
    };
    const Case cases[] = {
        {"options of the first select only, value not text",
         "<option value=\"Outside\">x</option><select name='domain' id='d'>\n"
         "  <option value=\"LocalDomain\">Local users</option>\n"
         "  <option value=\"Corp\">Corporate</option>\n</select>\n"
         "<select name='domain'><option value=\"Second\">y</option></select>",
         {"LocalDomain", "Corp"}},
        {"no domain select", "<select name='realm'><option value=\"A\">A</option></select>", {}},
        {"select never closed", "<select name='domain'><option value=\"A\">A</option>", {}},
        {"an option broken over lines is no option",
         "<select name='domain'><option value=\"A\">A\n</option><option value=\"B\">B</option></select>",
         {"B"}},
        {"empty value", "<select name='domain'><option value=\"\">none</option></select>", {""}},
    };
    for (const auto& c : cases) {
        std::vector<profile::Domain> want;
        for (const auto& n : c.domains) want.push_back(profile::Domain{"", "local", n, ""});
        EXPECT_EQ(ParseLoginPage(c.page), want) << c.name;
    }
}

TEST(ProbeParsing, DomainList) {
    auto list = profile::ParseDomainList(
        R"([{"domainId":"7","domainType":"ldap","domainName":"Corp","portalName":"staff","x":1},)"
        R"({"domainType":"local","domainName":"LocalDomain","portalName":null}, null])");
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(*list, (std::vector<profile::Domain>{
                         {"7", "ldap", "Corp", "staff"}, {"", "local", "LocalDomain", ""}, {}}));
    EXPECT_EQ(profile::ToJson(*list).dump(),
              R"([{"domainId":"7","domainType":"ldap","domainName":"Corp","portalName":"staff"},)"
              R"({"domainType":"local","domainName":"LocalDomain"},{"domainType":"","domainName":""}])");

    for (const char* empty : {"[]", "null", " [ ] \n"}) {
        auto r = profile::ParseDomainList(empty);
        ASSERT_TRUE(r) << empty;
        EXPECT_TRUE(r->empty()) << empty;
    }
    for (const char* bad : {R"({"error":"internal"})", "not found", "", R"([{"domainName":5}])", "[1]"}) {
        auto r = profile::ParseDomainList(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message.starts_with("unmarshal domain list failed: ")) << r.error().message;
    }
}

TEST(ProbeParsing, FailureReplies) {
    TheWorld();
    struct Case {
        const char* text;
        bool certificateError;
        const char* reply;
    };
    const Case cases[] = {
        {"Proxy Authentication Required", false,
         R"({"status":562,"content":{"defaultMessage":"Please enter proxy credential."}})"},
        {"Proxy Authentication Required", true,  // the exact refusal wins over the certificate
         R"({"status":562,"content":{"defaultMessage":"Please enter proxy credential."}})"},
        {"GET \"https://a/\": Proxy Authentication Required", false, R"({"status":562,"content":{}})"},
        {"GET \"https://a/\": self-signed certificate", true,
         R"({"status":544,"content":{"defaultMessage":"Failed to query domain."}})"},
        {"GET \"https://a/\": Proxy authentication failed", false,
         R"({"status":560,"content":{"defaultMessage":"Proxy authentication failed."}})"},
        {"GET \"https://a/\": proxy authentication failed", false,
         R"({"status":549,"content":{"defaultMessage":"Server is unreachable."}})"},
        {"unmarshal domain list failed: x", false,
         R"({"status":549,"content":{"defaultMessage":"Server is unreachable."}})"},
    };
    for (const auto& c : cases) {
        DomainsReply r = detail::MapQueryFailure({kv::Error(c.text), c.certificateError, nullptr});
        EXPECT_EQ(EncodeReply(r.status, r.content), c.reply) << c.text;
    }
}

TEST_F(Probe, RefusedBeforeAnyRequest) {
    EXPECT_EQ(probe({{"name", "Office"}}).dump(),
              R"({"status":548,"content":{"defaultMessage":"Invalid server address."}})");
    EXPECT_EQ(probe({{"name", "Office"}, {"server", "2001:db8::1"}})["status"], 548);

    writeText(TheWorld().profileFile, "not a store");
    EXPECT_EQ(probe({{"server", "127.0.0.1"}}).dump(),
              R"({"status":544,"content":{"defaultMessage":"Failed to load profiles."}})");
}

// An untrusted certificate is described; the same probe with its thumbprint trusted gets the
// domains. The client's own appliance address stays as it was throughout.
TEST_F(Probe, SelfSignedCertificateThenTrustedThumbprint) {
    Appliance appliance("api_domains.json");
    ASSERT_TRUE(appliance.Ready());
    TheWorld().client->SetServer("login.example:4433");

    Json untrusted = probe({{"name", "Lab"}, {"server", appliance.Server()}});
    EXPECT_EQ(untrusted["status"], 786);
    const Json& d = untrusted["content"];
    EXPECT_EQ(keys(d), (std::vector<std::string>{"thumbprint", "issueTo", "issueBy", "validFrom", "validTo",
                                                 "certInfo", "rawCert"}));
    EXPECT_EQ(d["thumbprint"], appliance.Thumbprint());
    EXPECT_EQ(d["issueTo"], "localhost");
    EXPECT_EQ(d["issueBy"], "localhost");
    EXPECT_EQ(d["rawCert"], appliance.LeafPem());
    EXPECT_EQ(d["validFrom"].get<std::string>().size(), 10u);
    EXPECT_FALSE(d["certInfo"].get<std::string>().empty());

    Json trusted = probe({{"name", "Lab"}, {"server", appliance.Server()}, {"trustCert", d["thumbprint"]}});
    EXPECT_EQ(
        trusted.dump(),
        Json(
            {{"status", 0},
             {"content",
              {{"profile",
                {{"id", "1"},
                 {"default", "true"},
                 {"name", "Lab"},
                 {"server", appliance.Server()},
                 {"host", "127.0.0.1"},
                 {"port", std::to_string(appliance.Port())},
                 {"domain", ""},
                 {"clientCert", ""},
                 {"trustCert", appliance.Thumbprint()}}},
               {"domains",
                Json::parse(R"([{"domainId":"7","domainType":"ldap","domainName":"Corp","portalName":"staff"},
                                       {"domainType":"local","domainName":"LocalDomain"}])")}}}})
            .dump());
    // The refused handshake sent no request; the API answered, so the login page was not asked.
    EXPECT_EQ(appliance.Requests(), std::vector<std::string>{kApi});
    EXPECT_EQ(storeText(), kEmptyStore);  // nothing saved
    EXPECT_EQ(TheWorld().client->NewRequest().BaseUrl(), "https://login.example:4433");
    TheWorld().client->SetServer("");
}

// A probe's trust decision is its own: the login's client, trusting the appliance, goes on trusting
// it after a probe named another thumbprint for that server, and a probe that trusts it leaves the
// client trusting nothing it did not trust before.
TEST_F(Probe, ItsTrustNeverReachesTheLoginsClient) {
    Appliance appliance("api_domains.json");
    ASSERT_TRUE(appliance.Ready());
    request::Client& login = *TheWorld().client;
    login.SetServer(appliance.Server());
    login.DropConnections();
    const std::string wrong(64, 'a');

    EXPECT_EQ(probe({{"name", "Lab"}, {"server", appliance.Server()}, {"trustCert", appliance.Thumbprint()}})["status"],
              0);
    auto untrusted = login.NewRequest().Get(kDomainsPath);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().code, request::kCertificateErrorCode);

    login.SetTrustServerCert(appliance.Server(), appliance.Thumbprint());
    EXPECT_EQ(probe({{"name", "Lab"}, {"server", appliance.Server()}, {"trustCert", wrong}})["status"], 786);
    login.DropConnections();
    auto trusted = login.NewRequest().Get(kDomainsPath);
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->StatusCode(), 200);

    // What a login trusted is its owner's: the next login of another user does not trust it, the
    // owner's own next login does.
    login.Renew(std::nullopt, 1001);
    login.SetServer(appliance.Server());
    auto others = login.NewRequest().Get(kDomainsPath);
    ASSERT_FALSE(others);
    EXPECT_EQ(others.error().code, request::kCertificateErrorCode);
    login.Renew(std::nullopt, -1);
    login.SetServer(appliance.Server());
    EXPECT_TRUE(login.NewRequest().Get(kDomainsPath));

    // A probe's trust decision is kept for its prober's next login, and for no one else's.
    EXPECT_EQ(
        probe({{"name", "Lab"}, {"server", appliance.Server()}, {"trustCert", appliance.Thumbprint()}}, 1002)["status"],
        0);
    login.Renew(std::nullopt, 1001);
    login.SetServer(appliance.Server());
    EXPECT_FALSE(login.NewRequest().Get(kDomainsPath));
    login.Renew(std::nullopt, 1002);
    login.SetServer(appliance.Server());
    EXPECT_TRUE(login.NewRequest().Get(kDomainsPath));

    // A user's table keeps at most kMaxTrustedServers servers: the probe that names one more is
    // trusted in itself only.
    // Loopback addresses where nothing listens on the appliance's port: each refused at once.
    for (std::size_t n = 0; n < request::kMaxTrustedServers; ++n)
        probe({{"name", "Lab"},
               {"server", fmt::format("127.0.{}.{}:{}", 1 + n / 250, 1 + n % 250, appliance.Port())},
               {"trustCert", wrong}},
              1003);
    EXPECT_EQ(
        probe({{"name", "Lab"}, {"server", appliance.Server()}, {"trustCert", appliance.Thumbprint()}}, 1003)["status"],
        0);
    login.Renew(std::nullopt, 1003);
    login.SetServer(appliance.Server());
    EXPECT_FALSE(login.NewRequest().Get(kDomainsPath));
    login.SetServer("");
}

TEST_F(Probe, DomainQueryOutcomes) {
    struct Case {
        const char* scenario;
        int status;
        Json domains;  // null: none in the reply
        std::vector<std::string> requests;
    };
    const Json corp = Json::parse(R"([{"domainType":"local","domainName":"Corp"}])");
    const Case cases[] = {
        {"login_page.json",
         0,
         Json::parse(R"([{"domainType":"local","domainName":"LocalDomain"},
                         {"domainType":"local","domainName":"Corp"}])"),
         {kApi, kPage}},
        {"page_without_select.json", 0, nullptr, {kApi, kPage}},
        {"page_error_status.json", 0, corp, {kApi, kPage}},
        {"api_empty.json", 0, nullptr, {kApi}},
        {"api_closes.json", 0, corp, {kApi, kPage}},  // a failed exchange falls back to the page
        {"api_error.json", 549, nullptr, {kApi}},     // any status but 404 is decoded, no fallback
    };
    for (const auto& c : cases) {
        Appliance appliance(c.scenario);
        ASSERT_TRUE(appliance.Ready()) << c.scenario;
        Json reply =
            probe({{"name", "New"}, {"server", appliance.Server()}, {"trustCert", appliance.Thumbprint()}});
        EXPECT_EQ(reply["status"], c.status) << c.scenario;
        const Json& content = reply["content"];
        if (c.domains.is_null())
            EXPECT_FALSE(content.contains("domains")) << c.scenario;
        else
            EXPECT_EQ(content["domains"], c.domains) << c.scenario;
        if (c.status == 0) {
            EXPECT_EQ(content["profile"]["id"], "1") << c.scenario;
        } else {
            EXPECT_EQ(content.dump(), R"({"defaultMessage":"Server is unreachable."})") << c.scenario;
        }
        EXPECT_EQ(appliance.Requests(), c.requests) << c.scenario;
    }
}

TEST_F(Probe, StoredProfileAndUnreachableServer) {
    ASSERT_EQ(TheWorld().store.Add(R"({"profile":{"name":"Home","server":"127.0.0.1:1"}})", kv::kRootUid),
              R"({"status":0,"content":{"id":"1"}})");
    ASSERT_EQ(TheWorld().store.Add(
                  R"({"profile":{"name":"Office","server":"127.0.0.1:2","username":"ann","domain":"Corp"}})", kv::kRootUid),
              R"({"status":0,"content":{"id":"2"}})");
    ASSERT_EQ(TheWorld().store.Delete(R"({"profile":{"id":"1"}})", kv::kRootUid), R"({"status":0,"content":{}})");
    const std::string before = storeText();
    Appliance appliance("api_domains.json");
    ASSERT_TRUE(appliance.Ready());
    TheWorld().client->SetServer("login.example:4433");

    // Matched by name: the stored profile with the probed server; the file keeps the old one.
    Json office =
        probe({{"name", "Office"}, {"server", appliance.Server()}, {"trustCert", appliance.Thumbprint()}});
    EXPECT_EQ(office["status"], 0);
    EXPECT_EQ(office["content"]["profile"].dump(), Json({{"id", "2"},
                                                         {"default", "true"},
                                                         {"name", "Office"},
                                                         {"server", appliance.Server()},
                                                         {"host", "127.0.0.1"},
                                                         {"port", std::to_string(appliance.Port())},
                                                         {"username", "ann"},
                                                         {"domain", "Corp"},
                                                         {"clientCert", ""},
                                                         {"trustCert", appliance.Thumbprint()}})
                                                       .dump());
    EXPECT_EQ(office["content"]["domains"].size(), 2u);

    // A new name: id is the count plus one even though id 1 is free and 2 is taken.
    Json fresh =
        probe({{"name", "Other"}, {"server", appliance.Server()}, {"trustCert", appliance.Thumbprint()}});
    EXPECT_EQ(fresh["content"]["profile"]["id"], "2");
    EXPECT_EQ(fresh["content"]["profile"]["default"], "true");

    // Unreachable: no failure for the stored profile, 549 for a new one.
    const std::string closed = fmt::format("127.0.0.1:{}", FreePort());
    Json storedDown = probe({{"name", "Office"}, {"server", closed}});
    EXPECT_EQ(storedDown["status"], 0);
    EXPECT_EQ(keys(storedDown["content"]), (std::vector<std::string>{"profile", "defaultMessage"}));
    EXPECT_EQ(storedDown["content"]["profile"]["server"], closed);
    EXPECT_EQ(storedDown["content"]["defaultMessage"], "Server is unreachable.");
    EXPECT_EQ(probe({{"name", "Other"}, {"server", closed}}).dump(),
              R"({"status":549,"content":{"defaultMessage":"Server is unreachable."}})");

    EXPECT_EQ(storeText(), before);
    EXPECT_EQ(TheWorld().client->NewRequest().BaseUrl(), "https://login.example:4433");
    TheWorld().client->SetServer("");
}

// A real squid that wants Basic credentials (user "ann" with password "right"). It forwards only to
// this machine, and only for an authenticated user, so no probe through it ever leaves the host.
using Squid = testsupport::Squid;

void useProxy(int port) {
    Json settings = {{"proxy",
                      {{"enabled", port != 0},
                       {"server", port != 0 ? "127.0.0.1" : ""},
                       {"port", port != 0 ? std::to_string(port) : ""},
                       {"username", ""},
                       {"password", ""},
                       {"bypass", ""}}}};
    writeText(TheWorld().settingFile, settings.dump());
}

// The probe takes the proxy settings as they stand. Each probe asks twice (API, then the login page).
TEST_F(Probe, ProxyThatWantsCredentials) {
    Squid squid({.onlyLocal = true});
    ASSERT_TRUE(squid.Ready()) << squid.Log();
    Appliance appliance("api_domains.json");
    ASSERT_TRUE(appliance.Ready());
    useProxy(squid.Port());
    // Loopback servers never go through the proxy; 0.0.0.0 does and still stays on this machine.
    const std::string server = fmt::format("0.0.0.0:{}", appliance.Port());

    // The refusal comes wrapped in the client's failure of the exchange: 562 without a message. Each
    // probe counts its own refusals on its own client: the login's client counts none of them.
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(probe({{"name", "Lab"}, {"server", server}}).dump(), R"({"status":562,"content":{}})");
        EXPECT_EQ(TheWorld().client->ProxyAuthFailedCount(), 0);
    }
    EXPECT_TRUE(appliance.Requests().empty());

    useProxy(0);
    TheWorld().client->RefreshProxy();
    writeText(TheWorld().settingFile, "{}");
    TheWorld().client->ResetProxyAuthFailedCount();
}

}  // namespace
}  // namespace probe
