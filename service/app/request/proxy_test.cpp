/*
 * Tests how the client decides between the proxy and a direct connection, and how it keeps proxy
 * credentials. Most of the work goes through the process-wide TheClient(): a test writes the
 * settings file, calls RefreshProxy to install what the file says, then asks for a decision,
 * credentials or a real exchange. Because that client and the settings file outlive a test, the
 * tests put neutral settings back when they finish. The last two tests send real requests through
 * a local squid to a local appliance server.
 */
#include "service/app/request/proxy.h"
#include "service/app/request/proxy_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/app/request/request.h"
#include "service/app/request/test_peer.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/crypto/secrets.h"
#include "common/kv/files.h"
#include "tests/support/squid.h"

namespace request {
namespace {

using namespace testpeer;
using ::testing::HasSubstr;

// `sealedPassword` goes into the settings unchanged, so a caller that wants working credentials
// passes text already encrypted under the service's proxyPassphrase, not the plain password.
setting::Config proxySettings(const std::string& server, const std::string& port, const std::string& bypass,
                              const std::string& user = "", const std::string& sealedPassword = "") {
    setting::Proxy p;
    p.enabled = true;
    p.server = server;
    p.port = port;
    p.bypass = bypass;
    p.username = user;
    p.password = sealedPassword;
    setting::Config config;
    config.proxy = p;
    return config;
}

// Installs the proxy of `config` the way the client does it: from the settings file.
void installProxy(const setting::Config& config) {
    // The file has to be written first: RefreshProxy reads it, and writing alone leaves the
    // installed proxy as it was.
    WriteSettings(setting::ToJson(config).dump());
    TheClient().RefreshProxy();
}

// Runs each row against a freshly installed proxy, because CheckBypassRule answers from the
// installed rules and takes no rule list as an argument.
TEST(Proxy, BypassRules) {
    TheWorld();
    // `direct` is the expected answer of CheckBypassRule: true when the server is reached without
    // the proxy.
    struct Case {
        const char* bypass;
        const char* server;
        bool direct;
    };
    const Case cases[] = {
        {"", "appliance.example", false},
        {"", "", true},
        {"*", "appliance.example:8443", true},
        {"other.example, *", "appliance.example", true},
        {"10.*", "10.20.30.40", true},
        {"10.*", "11.0.0.1", false},
        {"192.168.1.*", "192.168.1.200:4433", true},
        {"192.168.1.*", "192.168.2.1", false},
        {"172.16.0.0/12", "172.20.1.1", true},
        {"172.16.0.0/12", "172.32.0.1", false},
        {"2001:db8::/32", "[2001:db8::5]:443", true},
        {"2001:db8::/32", "203.0.113.9", false},
        {"example.com", "example.com", true},
        {"example.com", "vpn.example.com", true},
        {"example.com", "badexample.com", false},
        {"*.example.com", "example.com", false},
        {"*.example.com", "vpn.example.com", true},
        {".example.com", "example.com", false},
        {".example.com", "a.b.example.com:8443", true},
        {"Example.COM ", "vpn.example.com", true},
        {"example.com:8443", "example.com:8443", true},
        {"example.com:8443", "example.com", false},
        {"example.com:8443", "example.com:443", false},
        {"203.0.113.7", "203.0.113.7:9443", true},
        {"203.0.113.7:9443", "203.0.113.7", false},
        {"2001:db8::7", "[2001:db8::7]:4433", true},
        {"[2001:db8::7]", "[2001:db8::7]", true},
        {"", "2001:db8::9", true},  // cannot be split: never through the proxy
        {"", "[2001:db8::9]:443", false},
        {"", "localhost:4433", true},
        {"", "127.0.0.5", true},
        {"", "[::1]:443", true},
        {"bücher.example", "xn--bcher-kva.example", true},
        {"example.*", "example.com", false},
        {"203.0.113.0/24", "::ffff:203.0.113.4", true},
    };
    for (const auto& c : cases) {
        installProxy(proxySettings("proxy.example", "3128", c.bypass));
        EXPECT_EQ(TheClient().CheckBypassRule(c.server), c.direct)
            << "bypass \"" << c.bypass << "\" server \"" << c.server << "\"";
    }
    // With a default Proxy installed, the server that the first row sends through the proxy is
    // reached directly.
    setting::Config off;
    off.proxy = setting::Proxy{};
    installProxy(off);
    EXPECT_TRUE(TheClient().CheckBypassRule("appliance.example"));
    WriteSettings("{}");
}

// Exercises the rules on a ProxyConfig of its own, so it needs neither the settings file nor the
// client.
TEST(Proxy, ProxyForUrlTakesTheSchemeAndTheRules) {
    ProxyConfig config({"http://proxy.example:3128", "proxy.example:3128", "direct.example"});
    EXPECT_EQ(config.ProxyForURL("https://a.example/x"), "http://proxy.example:3128");
    EXPECT_EQ(config.ProxyForURL("http://a.example:8080/x"), "http://proxy.example:3128");
    EXPECT_EQ(config.ProxyForURL("https://direct.example/"), std::nullopt);
    // A scheme other than http or https gets no proxy, even though both proxies are set.
    EXPECT_EQ(config.ProxyForURL("ftp://a.example/"), std::nullopt);
    EXPECT_EQ(ProxyConfig({"", "", ""}).ProxyForURL("https://a.example/"), std::nullopt);
    // A socks5 proxy without a port gets 1080, the usual SOCKS port.
    EXPECT_EQ(ProxyConfig({"", "socks5://s.example", ""}).ProxyForURL("https://a.example/"),
              "socks5://s.example:1080");
}

TEST(Proxy, TemporaryCredentialsRequest) {
    TheWorld();
    WriteSettings("{}");
    // Answers as user -1, the owner of a state that no login began, so the credentials land in the
    // client's current state and GetProxyAuth shows them at once.
    auto reply = [](std::string_view json) {
        return nlohmann::json::parse(TheClient().SetProxyAuthCredential(json, -1));
    };

    EXPECT_EQ(reply(R"({"proxy":{"tempProxyUsername":"ann","tempProxyPassword":"s3cret"}})"),
              nlohmann::json::parse(R"({"status":0})"));
    EXPECT_EQ(TheClient().GetProxyAuth(),
              (std::map<std::string, std::string>{{"username", "ann"}, {"password", "s3cret"}}));

    // In turn: no "proxy" member, text that is no JSON, a "proxy" that is no object, and a name
    // that is no string. Each must be refused with a message and leave the credentials already
    // held untouched.
    for (const char* bad : {"{}", "not json", R"({"proxy":"x"})", R"({"proxy":{"tempProxyUsername":5}})"}) {
        auto r = reply(bad);
        EXPECT_EQ(r["status"], 1) << bad;
        EXPECT_FALSE(r["content"]["defaultMessage"].get<std::string>().empty()) << bad;
    }
    EXPECT_EQ(TheClient().GetProxyAuth().at("username"), "ann");  // unchanged

    // A password that is no UTF-8 makes the text no JSON: the failure names a position, not the text.
    auto notUtf8 =
        reply("{\"proxy\":{\"tempProxyUsername\":\"ann\",\"tempProxyPassword\":\"pw-secret\xff\"}}");
    // The bad byte is the 67th, counted from 1: 10 bytes up to the inner brace, 26 for the user
    // name member, 21 up to the password's opening quote and 9 for "pw-secret" make 66 before it.
    EXPECT_EQ(notUtf8["status"], 1);
    EXPECT_EQ(notUtf8["content"]["defaultMessage"], "invalid JSON at byte 67");

    // An empty password beside a name is a complete answer: it replaces ann's password too, so
    // "s3cret" must not survive under bob.
    EXPECT_EQ(reply(R"({"proxy":{"tempProxyUsername":"bob","tempProxyPassword":""}})")["status"], 0);
    EXPECT_EQ(TheClient().GetProxyAuth(),
              (std::map<std::string, std::string>{{"username", "bob"}, {"password", ""}}));

    // Without a temporary name the settings' credentials are given as they stood when the proxy was
    // installed (a login's start), the stored password decrypted.
    EXPECT_EQ(reply(R"({"proxy":{"tempProxyUsername":"","tempProxyPassword":""}})")["status"], 0);
    // Recorded instead of compared with a fixed value, since the test has rewritten the settings
    // file without installing it.
    const auto installed = TheClient().GetProxyAuth();
    auto sealed = crypto::Encrypt("stored", crypto::ServiceSecrets().proxyPassphrase);
    ASSERT_TRUE(sealed);
    // The proxy is switched off here, yet its name and decrypted password are still expected once
    // RefreshProxy has installed it.
    nlohmann::json settings = {{"proxy",
                                {{"enabled", false},
                                 {"server", "p"},
                                 {"port", "1"},
                                 {"username", "carl"},
                                 {"password", *sealed},
                                 {"bypass", ""}}}};
    // Writing the file must change nothing by itself; the new credentials appear after the
    // RefreshProxy below.
    WriteSettings(settings.dump());
    EXPECT_EQ(TheClient().GetProxyAuth(), installed);
    TheClient().RefreshProxy();
    EXPECT_EQ(TheClient().GetProxyAuth(),
              (std::map<std::string, std::string>{{"username", "carl"}, {"password", "stored"}}));
    WriteSettings("{}");
    TheClient().RefreshProxy();
}

// Typed credentials (and the count of refusals) are their user's: the next login or probe of that user
// takes them over, another user's starts without them; a login's own owner keeps them for its next.
TEST(Proxy, TemporaryCredentialsServeOnlyTheirUser) {
    TheWorld();
    WriteSettings("{}");
    const std::map<std::string, std::string> ann{{"username", "ann"}, {"password", "pw"}};
    // Gives the same "ann" answer on behalf of any uid, so the checks below depend on whose answer
    // it is and not on its text.
    auto answer = [](std::int64_t user) {
        TheClient().SetProxyAuthCredential(R"({"proxy":{"tempProxyUsername":"ann","tempProxyPassword":"pw"}})", user);
    };
    answer(1000);
    // Fresh builds a separate client and leaves the current login's state alone, so both users can
    // be probed before any Renew.
    EXPECT_TRUE(TheClient().Fresh(0)->GetProxyAuth().empty());
    EXPECT_EQ(TheClient().Fresh(1000)->GetProxyAuth(), ann);
    TheClient().Renew(std::nullopt, 1000);
    EXPECT_EQ(TheClient().GetProxyAuth(), ann);
    TheClient().Renew(std::nullopt, 1000);  // the owner's own next login
    EXPECT_EQ(TheClient().GetProxyAuth(), ann);
    // User 0 has answered nothing yet, so this login starts empty although the state it replaces
    // held ann's credentials.
    TheClient().Renew(std::nullopt, 0);
    EXPECT_TRUE(TheClient().GetProxyAuth().empty());

    answer(1000);
    TheClient().Renew(std::nullopt, 0);  // answered by another user
    EXPECT_TRUE(TheClient().GetProxyAuth().empty());

    // Each user's answer is its own: a member's answer after root's replaces nothing of root's, for
    // root's next login and probe, nor in root's login state that is the client's now.
    const std::map<std::string, std::string> rootsOwn{{"username", "root-user"}, {"password", "root-pw"}};
    // The state belongs to user 0 since the last Renew, so this answer goes straight into it and
    // is visible without another Renew.
    ASSERT_EQ(TheClient().SetProxyAuthCredential(
                  R"({"proxy":{"tempProxyUsername":"root-user","tempProxyPassword":"root-pw"}})", 0),
              R"({"status":0})");
    EXPECT_EQ(TheClient().GetProxyAuth(), rootsOwn);  // root's login's state
    answer(1000);
    EXPECT_EQ(TheClient().GetProxyAuth(), rootsOwn);
    // Ends root's ownership of the state. Root's answer must be kept aside at this moment, so the
    // Fresh(0) check below reads the kept copy and not the running login's state.
    TheClient().Renew(std::nullopt, -1);
    answer(1000);
    EXPECT_EQ(TheClient().Fresh(0)->GetProxyAuth(), rootsOwn);
    EXPECT_EQ(TheClient().Fresh(1000)->GetProxyAuth(), ann);
    // The alternating logins check both directions: each Renew puts the leaving owner's answer
    // away and brings back the arriving owner's.
    TheClient().Renew(std::nullopt, 0);
    EXPECT_EQ(TheClient().GetProxyAuth(), rootsOwn);
    TheClient().Renew(std::nullopt, 1000);
    EXPECT_EQ(TheClient().GetProxyAuth(), ann);
    TheClient().Renew(std::nullopt, 0);
    EXPECT_EQ(TheClient().GetProxyAuth(), rootsOwn);
    // Hands the state back to owner -1, the user that the other tests answer as; otherwise their
    // credentials would not reach the current state.
    TheClient().Renew(std::nullopt, -1);
}

// Credentials typed for one proxy setting stay while it does; a new setting takes over with its own.
TEST(Proxy, ANewSettingReplacesTheTemporaryCredentials) {
    TheWorld();
    // Writes settings that differ from call to call in the password alone, which must be enough to
    // count as a new setting.
    auto settings = [](const std::string& password) {
        auto sealed = crypto::Encrypt(password, crypto::ServiceSecrets().proxyPassphrase);
        EXPECT_TRUE(sealed);
        nlohmann::json s = {{"proxy",
                             {{"enabled", true},
                              {"server", "127.0.0.1"},
                              {"port", "9"},
                              {"username", "carl"},
                              {"password", sealed.value_or("")},
                              {"bypass", ""}}}};
        WriteSettings(s.dump());
    };
    settings("old");
    TheClient().RefreshProxy();
    ASSERT_EQ(TheClient().SetProxyAuthCredential(
                  R"({"proxy":{"tempProxyUsername":"carl","tempProxyPassword":"typo"}})", -1),
              R"({"status":0})");
    // The file has not been rewritten since the last refresh, so the setting is the same one and
    // the typed "typo" must outlast it.
    TheClient().RefreshProxy();
    EXPECT_EQ(TheClient().GetProxyAuth(),
              (std::map<std::string, std::string>{{"username", "carl"}, {"password", "typo"}}));
    // Now the setting itself has changed, so its stored password takes over from the typed one.
    settings("right");
    TheClient().RefreshProxy();
    EXPECT_EQ(TheClient().GetProxyAuth(),
              (std::map<std::string, std::string>{{"username", "carl"}, {"password", "right"}}));
    WriteSettings(R"({"proxy":{"enabled":false,"server":"","port":"","username":"","password":"","bypass":""}})");
    TheClient().RefreshProxy();
    WriteSettings("{}");
}

// Joins a real squid that demands credentials with a TLS server playing the appliance. Names under
// .invalid do not resolve in public DNS, so the appliance's name works through squid's own hosts
// file, while a direct connection needs the IP switch. Both servers are members, so each test
// starts with new ones and an empty list of recorded requests.
class ThroughSquid : public ::testing::Test {
  protected:
    void SetUp() override {
        TheWorld();
        ASSERT_TRUE(squid_.Ready()) << squid_.Log();
        // The certificate carries the appliance's name, so the check passes even when the
        // connection is dialled to 127.0.0.1.
        appliance_.SetCertificate(
            MakeCert({.commonName = "appliance", .dns = {"appliance.invalid"}}, &TheWorld().root));
        TheClient().SetServer(fmt::format("appliance.invalid:{}", appliance_.Port()));
        TheClient().SetIPServer(fmt::format("127.0.0.1:{}", appliance_.Port()));
        // The refusal count lives in the shared client, so an earlier test could otherwise leave
        // it above zero.
        TheClient().ResetProxyAuthFailedCount();
    }
    // The settings carry no name or password, so the typed credentials are the ones squid sees,
    // and once a 407 clears them the name reads as empty. The file is written before the
    // credentials are given, and callers rely on them surviving the refresh that follows.
    void Install(const std::string& bypass, const std::string& user, const std::string& password) {
        nlohmann::json settings = {{"proxy",
                                    {{"enabled", true},
                                     {"server", "127.0.0.1"},
                                     {"port", std::to_string(squid_.Port())},
                                     {"username", ""},
                                     {"password", ""},
                                     {"bypass", bypass}}}};
        WriteSettings(settings.dump());
        nlohmann::json creds = {{"proxy", {{"tempProxyUsername", user}, {"tempProxyPassword", password}}}};
        ASSERT_EQ(TheClient().SetProxyAuthCredential(creds.dump(), -1), R"({"status":0})");
        TheClient().RefreshProxy();
    }
    // googletest runs this even when SetUp failed, so the squid address does not stay installed
    // after the fixture is gone.
    void TearDown() override {
        WriteSettings(
            R"({"proxy":{"enabled":false,"server":"","port":"","username":"","password":"","bypass":""}})");
        TheClient().RefreshProxy();
        WriteSettings("{}");
    }

    // User "ann" with password "right"; its hosts file knows the appliance's name.
    testsupport::Squid squid_{{.hosts = "127.0.0.1 appliance.invalid\n"}};
    Server appliance_{{}, [](const Recorded&) { return Reply{.body = "hello"}; }};
};

TEST_F(ThroughSquid, RequestsGoThroughTheProxyUnlessBypassed) {
    Install("", "ann", "right");
    auto resp = TheClient().NewRequest().UseIpServer().Get("/via-proxy");
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->Body(), "hello");
    EXPECT_EQ(resp->RemoteAddr().port, squid_.Port());  // the connection was the proxy's
    EXPECT_EQ(TheClient().ProxyAuthFailedCount(), 0);

    // Bypassed: dialled directly (here by the IP switch, which a proxied request never takes).
    Install("appliance.invalid", "ann", "right");
    auto direct = TheClient().NewRequest().UseIpServer().Get("/direct");
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->RemoteAddr().port, appliance_.Port());
    // One request arrived through squid and one directly, so the appliance recorded two.
    EXPECT_EQ(appliance_.Requests().size(), 2u);
}

TEST_F(ThroughSquid, RefusalsAreCountedAndTheFourthFails) {
    Install("", "ann", "wrong");
    // Only the first attempt carries the wrong password, since its 407 clears it; the next two go
    // out without credentials and must be counted all the same.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto resp = TheClient().NewRequest().Get("/");
        ASSERT_FALSE(resp);
        EXPECT_THAT(resp.error().message, HasSubstr("Proxy Authentication Required"));
        EXPECT_EQ(TheClient().ProxyAuthFailedCount(), attempt);
        EXPECT_TRUE(
            TheClient().GetProxyAuth().at("username").empty());  // the 407 cleared the temporary credentials
    }
    // With three refusals counted, this one must report the final error and set the count back to
    // 0 instead of reaching 4.
    auto fourth = TheClient().NewRequest().Get("/");
    ASSERT_FALSE(fourth);
    EXPECT_THAT(fourth.error().message, HasSubstr(kErrProxyAuthFailed));
    EXPECT_EQ(TheClient().ProxyAuthFailedCount(), 0);
    EXPECT_FALSE(TheClient().NewRequest().Get("/"));
    EXPECT_EQ(TheClient().ProxyAuthFailedCount(), 1);  // counting starts again
    TheClient().ResetProxyAuthFailedCount();
    EXPECT_EQ(TheClient().ProxyAuthFailedCount(), 0);

    // A CONNECT answered 200 between refusals sets the count back.
    EXPECT_FALSE(TheClient().NewRequest().Get("/"));
    Install("", "ann", "right");
    ASSERT_TRUE(TheClient().NewRequest().Get("/"));
    EXPECT_EQ(TheClient().ProxyAuthFailedCount(), 0);
    // The six refused attempts ended at squid, so the appliance saw just the successful request.
    EXPECT_EQ(appliance_.Requests().size(), 1u);
}

}  // namespace
}  // namespace request
