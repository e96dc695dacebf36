// The appliance client against the real test appliance and a real squid.
//
// Every test process first moves into a network namespace of its own with only a loopback, so the
// appliances, squid and the client live in a throw-away network (and ctest may run the cases side
// by side). Under ctest every case runs in a process of its own; run directly, the cases share one
// process and one client, so none depends on another having run or not.
#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/kv/files.h"
#include "service/app/request/test_peer.h"
#include "service/app/setting/setting.h"
#include "service/pkg/info/info.h"
#include "tests/support/appliance.h"
#include "tests/support/squid.h"

namespace request {
namespace {

using namespace testpeer;
using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr const char* kApplianceExe = KV_APPLIANCE_PATH;
constexpr const char* kVersion = "1.2.3";
constexpr const char* kNamedHost = "appliance.test";

// ---- the sandbox ----

// Brings the namespace's loopback up (a new namespace starts with it down).
bool loopbackUp(std::string& error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) error = std::strerror(errno);
    ::close(fd);
    return ok;
}

// Runs before any test and before any thread exists, so every thread and child of the process
// inherits the namespace.
class NetworkSandbox : public ::testing::Environment {
  public:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        std::string error;
        ASSERT_TRUE(loopbackUp(error)) << "bringing lo up: " << error;
    }
};

[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new NetworkSandbox);

// ---- the appliance ----

// One kvappliance child on 127.0.0.1 with its state in a folder of its own; these tests name it
// "localhost" by default.
class Appliance : public testsupport::Appliance {
  public:
    explicit Appliance(const std::vector<std::string>& options, const std::string& scenario = "")
        : testsupport::Appliance({.program = kApplianceExe, .args = options, .scenarioText = scenario}) {}

    std::string Server(const std::string& host = "localhost") const {
        return testsupport::Appliance::Server(host);
    }
    std::string IssuerUrl(const std::string& host = "127.0.0.1") const {
        return fmt::format("http://{}:{}/intermediate.der", host, testsupport::Trimmed(File("issuer-port")));
    }

    // A new leaf through the control endpoint; gives the new thumbprint.
    std::string RotateCert() const {
        auto body = Control("/__kvtest__/rotate-cert", "");
        if (!body) return {};
        return Json::parse(*body, nullptr, false).value("thumbprint", "");
    }
};

// Sets the swap cookie together with one the jar must not keep; everything else answers 200.
constexpr const char* kCookieScenario = R"({
  "routes": [
    {"method": "GET", "path": "/login",
     "reply": {"headers": {"Set-Cookie": ["swap=s1; Path=/; HttpOnly", "other=o1; Path=/"]}, "body": {}}}
  ],
  "default": {"status": 200, "body": {}}
})";

// The tests' client and the two chain-mode appliances whose roots it trusts (the client loads
// its roots once, so both are started before it): one for "localhost", one for kNamedHost only.
// Their issuer URLs name port 80, the only one of "http" that the client fetches.
struct World {
    TempDir dir;
    std::string settingFile;
    std::string cacheDir;
    Appliance chain{{"--cert-mode", "chain", "--issuer-listen", "127.0.0.1:80"}, kCookieScenario};
    Appliance named{{"--cert-mode", "chain", "--issuer-listen", "127.0.0.2:80", "--cn", kNamedHost, "--san",
                     std::string("DNS:") + kNamedHost}};
    std::unique_ptr<Client> client;
    std::unique_ptr<setting::Store> settings;
    bool ready = false;
};

World& TheWorld() {
    static World world;
    static bool built = [] {
        World& w = world;
        if (!w.chain.Ready() || !w.named.Ready()) return false;
        std::string roots = w.dir.Path() + "/roots.pem";
        WriteFile(roots, w.chain.File("root.pem") + w.named.File("root.pem"));
        w.settingFile = w.dir.Path() + "/setting.json";
        w.cacheDir = w.dir.Path() + "/cache/intermediate_certs";
        w.settings = std::make_unique<setting::Store>(w.settingFile);
        if (!w.settings->Init()) return false;
        // A regular file where the device-id folder should be: no id, so the header goes out empty.
        WriteFile(w.dir.Path() + "/nodir", "");
        info::InitDeviceIdFile(w.dir.Path() + "/nodir/uuid");
        w.client = std::make_unique<Client>(
            ClientOptions{.settingFile = w.settingFile, .certCacheDir = w.cacheDir, .rootsFile = roots});
        w.client->Init(false, kVersion, setting::Config{});
        return true;
    }();
    world.ready = built;
    return world;
}

Client& TheClient() {
    return *TheWorld().client;
}

// The next exchange opens a new connection (a kept one is dropped with the TLS settings).
void newConnection() {
    TheClient().SetTlsConf(TheClient().GetDefaultTlsConf());
}

#define ASSERT_WORLD() ASSERT_TRUE(TheWorld().ready) << "the appliances did not start"

// Succeeds when the request was refused for the certificate `thumbprint`.
::testing::AssertionResult refusedWith(Request& req, const kv::Result<Response>& resp,
                                       const std::string& thumbprint) {
    if (resp) return ::testing::AssertionFailure() << "accepted";
    if (resp.error().code != kCertificateErrorCode)
        return ::testing::AssertionFailure() << "other error: " << resp.error().message;
    const auto& certErr = req.LastCertificateError();
    if (!certErr || !certErr->Certificate) return ::testing::AssertionFailure() << "no leaf kept";
    if (Thumbprint(certErr->Certificate.get()) != thumbprint)
        return ::testing::AssertionFailure() << "another leaf: " << Thumbprint(certErr->Certificate.get());
    if (certErr->Error().empty()) return ::testing::AssertionFailure() << "no failure text";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult refusedWith(Request&& req, const std::string& thumbprint) {
    auto resp = req.Get("/");
    return refusedWith(req, resp, thumbprint);
}

// ---- the client ----

TEST(ApplianceHttp, FixedHeadersAndTheSwapCookieAcrossRequests) {
    ASSERT_WORLD();
    Appliance& app = TheWorld().chain;
    TheClient().SetServer(app.Server());
    TheClient().SetIPServer("");
    TheClient().ClearCookies();
    size_t before = app.Records().size();

    ASSERT_TRUE(TheClient().NewRequest().Get("/login"));
    auto next = TheClient().NewRequest().Get("/next");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->StatusCode(), 200);
    TheClient().ClearCookies();
    ASSERT_TRUE(TheClient().NewRequest().Get("/after-clear"));

    auto seen = app.Records();
    ASSERT_EQ(seen.size(), before + 3);
    for (size_t i = before; i < seen.size(); ++i) {
        const Json& headers = seen[i]["headers"];
        EXPECT_EQ(headers.value("user-agent", ""), "Veltrane Koravel for Linux 1.2.3 (x86_64)");
        ASSERT_TRUE(headers.contains("x-device-id")) << seen[i]["path"];  // sent even without an id
        EXPECT_EQ(headers["x-device-id"], "");
    }
    EXPECT_EQ(seen[before]["cookies"], Json::object());
    EXPECT_EQ(seen[before + 1]["cookies"], (Json{{"swap", "s1"}}));  // "other" was never kept
    EXPECT_EQ(seen[before + 1]["headers"]["cookie"], "swap=s1");
    EXPECT_EQ(seen[before + 2]["cookies"], Json::object());
}

TEST(ApplianceHttp, IpSwitchReachesTheApplianceByAddressAndStillChecksTheName) {
    ASSERT_WORLD();
    Appliance& app = TheWorld().named;
    TheClient().SetServer(app.Server(kNamedHost));
    TheClient().SetIPServer(app.Server("127.0.0.1"));
    size_t before = app.Records().size();

    auto byName = TheClient().NewRequest().Get("/by-name");  // the name resolves nowhere
    ASSERT_FALSE(byName);
    EXPECT_NE(byName.error().code, kCertificateErrorCode);

    auto byIp = TheClient().NewRequest().UseIpServer().Get("/by-ip");
    ASSERT_TRUE(byIp) << byIp.error().message;
    EXPECT_EQ(byIp->RemoteAddr().ip, "127.0.0.1");
    EXPECT_EQ(byIp->RemoteAddr().port, app.Port());
    auto seen = app.Records();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back()["path"], "/by-ip");
    EXPECT_EQ(seen.back()["headers"]["host"], app.Server(kNamedHost));
    EXPECT_EQ(seen.back()["sni"], kNamedHost);

    // The same address under a name the certificate does not carry.
    TheClient().SetServer(app.Server("other.test"));
    Request other = TheClient().NewRequest();
    auto refused = other.UseIpServer().Get("/other");
    EXPECT_TRUE(refusedWith(other, refused, app.Thumbprint()));
    EXPECT_THAT(refused.error().message, HasSubstr("other.test"));
    EXPECT_EQ(app.Records().size(), before + 1);
    TheClient().SetIPServer("");
}

// Every reply body is bounded after decoding: 8 MiB in memory, 64 MiB in a file; a gzip stream that
// inflates past the bound ends like a plain body that is too long, and memory stays small.
TEST(ApplianceHttp, ReplyBodiesAreBoundedAfterDecoding) {
    ASSERT_WORLD();
    Appliance app({"--cert-mode", "self"}, R"({"routes": [
        {"path": "/plain-huge", "reply": {"fillBytes": 134217728}},
        {"path": "/gzip-bomb", "reply": {"fillBytes": 134217728, "gzip": true}},
        {"path": "/endless", "reply": {"fillBytes": -1}},
        {"path": "/endless-gzip", "reply": {"fillBytes": -1, "gzip": true}},
        {"path": "/over", "reply": {"fillBytes": 8388609}},
        {"path": "/exact-gzip", "reply": {"fillBytes": 8388608, "gzip": true}},
        {"path": "/file-over", "reply": {"fillBytes": 67108865}}
    ]})");
    ASSERT_TRUE(app.Ready());
    TheClient().SetServer(app.Server());
    TheClient().SetIPServer("");
    TheClient().SetTrustServerCert(app.Server(), app.Thumbprint());
    const std::string tooLarge = fmt::format(fmt::runtime(kErrBodyTooLarge), kMaxBodyBytes);

    const size_t start = testsupport::PeakRssBytes();
    for (const char* path : {"/plain-huge", "/gzip-bomb", "/endless", "/endless-gzip", "/over"}) {
        auto resp = TheClient().NewRequest().Get(path);
        ASSERT_FALSE(resp) << path;
        EXPECT_THAT(resp.error().message, HasSubstr(tooLarge)) << path;
    }
    // AddressSanitizer keeps freed memory in its quarantine (256 MiB by default), so there only a
    // growth far beyond that would show an unbounded body.
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kGrowthBound = size_t{512} << 20;
#else
    constexpr size_t kGrowthBound = size_t{32} << 20;
#endif
    EXPECT_LT(testsupport::PeakRssBytes() - start, kGrowthBound) << "peak RSS grew from " << start;

    auto exact = TheClient().NewRequest().Get("/exact-gzip");
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->Body().size(), kMaxBodyBytes);

    // To a file: the bound of files; the target is not made.
    TempDir dir;
    const std::string target = dir.Path() + "/download.bin";
    auto toFile = TheClient().NewRequest().SetOutput(target).Get("/over");
    ASSERT_TRUE(toFile) << toFile.error().message;
    auto fileOver = TheClient().NewRequest().SetOutput(dir.Path() + "/over.bin").Get("/file-over");
    ASSERT_FALSE(fileOver);
    EXPECT_THAT(fileOver.error().message,
                HasSubstr(fmt::format(fmt::runtime(kErrBodyTooLarge), kMaxOutputBytes)));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/over.bin"));
    EXPECT_EQ(std::filesystem::file_size(target), kMaxBodyBytes + 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// A request goes out once (the client makes no retries): when a kept connection closes without an
// answer, the exchange fails instead of being sent again on a new connection.
TEST(ApplianceHttp, KeptConnectionClosedWithoutAnswerSendsTheRequestOnce) {
    ASSERT_WORLD();
    Appliance app({"--cert-mode", "self"}, R"({"routes": [
        {"method": "POST", "path": "/submit", "replies": [{"fault": "close"}, {"status": 200}]},
        {"method": "GET", "path": "/status", "replies": [{"fault": "close"}, {"status": 200}]}
    ], "default": {"status": 200, "body": {}}})");
    ASSERT_TRUE(app.Ready());
    TheClient().SetServer(app.Server());
    TheClient().SetIPServer("");
    TheClient().SetTrustServerCert(app.Server(), app.Thumbprint());

    ASSERT_TRUE(TheClient().NewRequest().Get("/first"));
    auto posted = TheClient().NewRequest().SetBody({{"code", "123456"}}).Post("/submit");
    ASSERT_FALSE(posted);
    EXPECT_THAT(posted.error().message, HasSubstr("EOF"));
    ASSERT_TRUE(TheClient().NewRequest().Get("/between"));
    auto status = TheClient().NewRequest().Get("/status");
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message, HasSubstr("EOF"));
    auto seen = app.Records();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0]["connection"], seen[1]["connection"]);
    EXPECT_EQ(seen[2]["connection"], seen[3]["connection"]);
    ASSERT_TRUE(TheClient().NewRequest().Get("/after"));
}

// ---- trust ----

// The whole road of an untrusted certificate: refused with its leaf, trusted by its lowercase
// thumbprint for exactly that server text, refused again once the appliance shows a new leaf.
TEST(ApplianceTrust, SelfSignedRefusedThenTrustedByThumbprintThenRefusedAfterRotation) {
    ASSERT_WORLD();
    Appliance app({"--cert-mode", "self"});
    ASSERT_TRUE(app.Ready());
    const std::string server = app.Server();
    const std::string thumb = app.Thumbprint();
    ASSERT_EQ(thumb.size(), 64u);
    TheClient().SetServer(server);

    EXPECT_TRUE(refusedWith(TheClient().NewRequest(), thumb));
    std::string upper = thumb;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    TheClient().SetTrustServerCert(server, upper);
    EXPECT_TRUE(refusedWith(TheClient().NewRequest(), thumb));
    EXPECT_TRUE(app.Records().empty());  // never past the handshake

    TheClient().SetTrustServerCert(server, thumb);
    auto ok = TheClient().NewRequest().Get("/trusted");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->StatusCode(), 404);  // the appliance's default answer
    ASSERT_NE(ok->PeerCertificate(), nullptr);
    EXPECT_EQ(Thumbprint(ok->PeerCertificate().get()), thumb);
    ASSERT_EQ(app.Records().size(), 1u);

    // The trust belongs to the server text, not to the appliance behind it.
    TheClient().SetServer(app.Server("127.0.0.1"));
    EXPECT_TRUE(refusedWith(TheClient().NewRequest(), thumb));
    TheClient().SetServer(server);

    std::string rotated = app.RotateCert();
    ASSERT_EQ(rotated.size(), 64u);
    ASSERT_NE(rotated, thumb);
    EXPECT_EQ(app.Thumbprint(), rotated);
    EXPECT_TRUE(refusedWith(TheClient().NewRequest(), rotated));
    EXPECT_EQ(app.Records().size(), 1u);
}

TEST(ApplianceTrust, IntermediateFetchedOnceThroughTheIssuerUrlThenFromTheCache) {
    ASSERT_WORLD();
    Appliance& app = TheWorld().chain;
    TheClient().SetServer(app.Server());
    TheClient().SetIPServer("");
    for (int i = 0; i < 2; ++i) {
        newConnection();  // a handshake each time
        auto resp = TheClient().NewRequest().Get("/chain");
        ASSERT_TRUE(resp) << resp.error().message;
    }
    // A new leaf from the same intermediate is completed from the cache too.
    ASSERT_FALSE(app.RotateCert().empty());
    newConnection();
    auto rotated = TheClient().NewRequest().Get("/rotated");
    ASSERT_TRUE(rotated) << rotated.error().message;
    EXPECT_EQ(Thumbprint(rotated->PeerCertificate().get()), app.Thumbprint());
    EXPECT_EQ(app.Records("issuer-requests.jsonl").size(), 1u);

    // A new start reads the file the download left.
    const std::string url = app.IssuerUrl();
    auto stored = kv::ReadFile(TheWorld().cacheDir + "/" + detail::hashURL(url) + ".der");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, app.File("intermediate.der"));
    CertCache restarted(TheWorld().cacheDir);
    ASSERT_TRUE(restarted.GetCertificate(url));
    EXPECT_EQ(app.Records("issuer-requests.jsonl").size(), 1u);
}

// An issuer URL that streams without end is cut at 64 KiB, one that trickles at 5 seconds.
TEST(ApplianceTrust, IssuerFetchIsCutAtItsSizeAndTime) {
    ASSERT_WORLD();
    Appliance issuer({"--cert-mode", "self", "--issuer-listen", "127.0.0.3:80"}, R"({"issuerRoutes": [
        {"path": "/endless.der", "reply": {"fillBytes": -1}},
        {"path": "/slow.der", "reply": {"fillBytes": 60000, "chunkDelayMs": 2000}}
    ]})");
    ASSERT_TRUE(issuer.Ready());
    TempDir dir;
    CertCache cache(dir.Path() + "/certs");

    auto endless = cache.GetCertificate("http://127.0.0.3/endless.der");
    ASSERT_FALSE(endless);
    EXPECT_THAT(endless.error().message, HasSubstr("larger than 65536 bytes"));
    auto slow = cache.GetCertificate("http://127.0.0.3:80/slow.der");
    ASSERT_FALSE(slow);
    EXPECT_THAT(slow.error().message, HasSubstr("timed out after 5"));
    EXPECT_EQ(issuer.Records("issuer-requests.jsonl").size(), 2u);
}

TEST(ApplianceTrust, ForceTls12OnlyRefusesAnApplianceThatWantsTls13) {
    ASSERT_WORLD();
    Appliance app({"--cert-mode", "self", "--tls-min", "1.3"});
    ASSERT_TRUE(app.Ready());
    TheClient().SetServer(app.Server());
    TheClient().SetIPServer("");
    TheClient().SetTrustServerCert(app.Server(), app.Thumbprint());
    ASSERT_TRUE(TheClient().NewRequest().Get("/"));
    EXPECT_EQ(app.Records().back()["tls"], "TLSv1.3");

    struct Restore {
        ~Restore() { (void)TheWorld().settings->Update(R"({"forceTls12Only":false})", kv::kRootUid); }
    } restore;
    // A change of the settings reaches the next login, begun from the settings as they stand.
    auto nextLogin = [&app] {
        auto config = TheWorld().settings->GetConfig();
        ASSERT_TRUE(config);
        TheClient().Renew(*config, -1);
        TheClient().SetServer(app.Server());
        TheClient().SetTrustServerCert(app.Server(), app.Thumbprint());
    };
    ASSERT_EQ(Json::parse(TheWorld().settings->Update(R"({"forceTls12Only":true})", kv::kRootUid))["status"], 0);
    nextLogin();
    auto refused = TheClient().NewRequest().Get("/");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().code, kCertificateErrorCode);

    ASSERT_EQ(Json::parse(TheWorld().settings->Update(R"({"forceTls12Only":false})", kv::kRootUid))["status"], 0);
    nextLogin();
    EXPECT_TRUE(TheClient().NewRequest().Get("/"));
    EXPECT_EQ(app.Records().size(), 2u);
}

// ---- proxy ----

class ApplianceThroughSquid : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_WORLD();
        ASSERT_TRUE(squid_.Ready()) << squid_.Log();
        TheClient().SetServer(app().Server(kNamedHost));
        TheClient().SetIPServer("");
        TheClient().ResetProxyAuthFailedCount();
        before_ = app().Records().size();
    }
    void TearDown() override {
        (void)TheWorld().settings->Update(
            R"({"proxy":{"enabled":false,"server":"","port":"","username":"","password":"","bypass":""}})", kv::kRootUid);
        (void)TheClient().SetProxyAuthCredential(
            R"({"proxy":{"tempProxyUsername":"","tempProxyPassword":""}})", -1);
        TheClient().RefreshProxy();
        TheClient().ResetProxyAuthFailedCount();
    }
    static Appliance& app() { return TheWorld().named; }

    // The proxy as the service installs it: the settings, then the credentials the user typed.
    void Install(const std::string& user, const std::string& password) {
        Json proxy = {{"proxy",
                       {{"enabled", true},
                        {"server", "127.0.0.1"},
                        {"port", std::to_string(squid_.Port())},
                        {"username", ""},
                        {"password", ""},
                        {"bypass", ""}}}};
        ASSERT_EQ(Json::parse(TheWorld().settings->Update(proxy.dump(), kv::kRootUid))["status"], 0);
        Json creds = {{"proxy", {{"tempProxyUsername", user}, {"tempProxyPassword", password}}}};
        ASSERT_EQ(TheClient().SetProxyAuthCredential(creds.dump(), -1), R"({"status":0})");
        TheClient().RefreshProxy();
    }
    std::string connectTarget() const { return "CONNECT " + app().Server(kNamedHost); }

    // User "ann" with password "right"; its hosts file knows kNamedHost, and its access log is kept.
    testsupport::Squid squid_{{.hosts = fmt::format("127.0.0.1 {}\n", kNamedHost), .accessLog = true}};
    size_t before_ = 0;
};

TEST_F(ApplianceThroughSquid, RequestReachesTheApplianceThroughTheProxy) {
    Install("ann", "right");
    ASSERT_FALSE(TheClient().CheckBypassRule(app().Server(kNamedHost)));
    auto resp = TheClient().NewRequest().Get("/via-proxy");
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->StatusCode(), 404);                 // the appliance's default answer
    EXPECT_EQ(resp->RemoteAddr().port, squid_.Port());  // the connection was the proxy's
    EXPECT_EQ(TheClient().ProxyAuthFailedCount(), 0);

    auto seen = app().Records();
    ASSERT_EQ(seen.size(), before_ + 1);
    EXPECT_EQ(seen.back()["path"], "/via-proxy");
    EXPECT_EQ(seen.back()["sni"], kNamedHost);
    newConnection();  // squid logs a tunnel when it closes; the client kept it open
    EXPECT_TRUE(squid_.Logged({"TCP_TUNNEL/200", connectTarget(), " ann "}));
}

TEST_F(ApplianceThroughSquid, RefusedCredentialsEndAtTheProxyAndAreCounted) {
    Install("ann", "wrong");
    auto resp = TheClient().NewRequest().Get("/refused");
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message, HasSubstr("Proxy Authentication Required"));
    EXPECT_EQ(TheClient().ProxyAuthFailedCount(), 1);
    EXPECT_EQ(TheClient().GetProxyAuth()["username"], "");  // the 407 cleared the typed credentials
    EXPECT_TRUE(squid_.Logged({"TCP_DENIED/407", connectTarget()}));
    EXPECT_EQ(app().Records().size(), before_);
}

}  // namespace
}  // namespace request
