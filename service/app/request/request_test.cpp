#include "service/app/request/request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/app/request/test_peer.h"
#include "service/app/request/trust.h"
#include "service/app/setting/setting.h"
#include "service/pkg/crypto/crypto.h"
#include "common/kv/cut.h"
#include "common/kv/files.h"
#include "service/pkg/logger/logger.h"

namespace request {
namespace {

using namespace testpeer;
using ::testing::HasSubstr;
using ::testing::Not;

// A leaf for `names` signed by the test root.
KeyCert rootSigned(const std::vector<std::string>& names) {
    return MakeCert({.commonName = names.front(), .dns = names}, &TheWorld().root);
}

setting::Config tls12(bool on) {
    setting::Config c;
    c.forceTls12Only = on;
    return c;
}


std::string localServer(const Server& s) {
    return fmt::format("localhost:{}", s.Port());
}

// A cut ends the exchanges of its own request: the one in flight on the request's thread (the
// appliance never answers it) at once, and one it starts later. A clean-up exchange of that request,
// an exchange another thread makes meanwhile and one made after the request's scope run as usual.
TEST(HttpClient, ACutEndsTheExchangesOfItsRequestAndNoOthers) {
    TheWorld();
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int stalls = 0;
    Server stalling({}, [&](const Recorded&) {
        if (++stalls == 1) {
            arrived.set_value();
            released.wait();  // stalls until the test lets it go
        }
        return Reply{};
    });
    stalling.SetCertificate(rootSigned({"localhost"}));
    Server other({}, [](const Recorded&) { return Reply{}; });
    other.SetCertificate(rootSigned({"localhost"}));
    TheClient().SetServer(localServer(stalling));
    auto toOther = [&](std::string_view path) {
        return TheClient().NewRequest().SetServerOverride(localServer(other)).Get(path);
    };

    std::stop_source cut;
    auto request = std::async(std::launch::async, [&] {
        std::vector<kv::Result<Response>> results;
        {
            kv::CutScope scope(cut.get_token());
            results.push_back(TheClient().NewRequest().Get("/api/stall"));
            results.push_back(toOther("/api/later"));
            kv::CutScope cleanUp{std::stop_token()};
            results.push_back(toOther("/api/logout"));
        }
        results.push_back(toOther("/api/after"));
        return results;
    });
    arrived.get_future().wait();
    cut.request_stop();
    auto background = toOther("/api/background");
    auto results = request.get();
    release.set_value();
    ASSERT_EQ(results.size(), 4u);
    for (int i : {0, 1}) {
        ASSERT_FALSE(results[i]) << i;
        EXPECT_THAT(results[i].error().message, HasSubstr(kErrContextCanceled));
    }
    for (int i : {2, 3}) EXPECT_TRUE(results[i]) << i << ": " << results[i].error().message;
    EXPECT_TRUE(background) << background.error().message;
    std::vector<std::string> paths;
    for (const auto& r : other.Requests()) paths.push_back(r.target);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/after", "/api/background", "/api/logout"}));
}

TEST(HttpClient, FixedHeadersBodiesAndTheSessionCookie) {
    TheWorld();
    int calls = 0;
    Server server({}, [&](const Recorded&) {
        ++calls;
        Reply r;
        if (calls == 1)
            r.headers = {{"Set-Cookie", "swap=first; Path=/; HttpOnly"}, {"Set-Cookie", "other=1"}};
        if (calls == 2) r.headers = {{"Set-Cookie", "swap=second; Secure"}};
        if (calls == 4) r.status = 500;
        return r;
    });
    server.SetCertificate(rootSigned({"localhost"}));
    TheClient().SetServer(localServer(server));

    auto first = TheClient().NewRequest().SetQueryParam("name", "a b&c").Get("/api/login?platform=2");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->StatusCode(), 200);
    EXPECT_EQ(first->RemoteAddr().port, server.Port());
    ASSERT_NE(first->PeerCertificate(), nullptr);

    auto second = TheClient().NewRequest().SetBody({{"text", "<a&b>"}}).Post("/json");
    ASSERT_TRUE(second) << second.error().message;
    auto third = TheClient()
                     .NewRequest()
                     .SetJSONEscapeHTML(false)
                     .SetBody({{"text", "<a&b>"}})
                     .SetHeaders({{"X-DEVICE-ID", "mine"}})
                     .Post("/raw");
    ASSERT_TRUE(third);
    TheClient().ClearCookies();
    auto fourth = TheClient().NewRequest().SetFormData({{"user", "j doe"}, {"pin", "1+2"}}).Post("/form");
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->StatusCode(), 500);  // a status is never an error here
    EXPECT_FALSE(fourth->IsSuccess());

    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.Header("User-Agent"), "Veltrane Koravel for Linux 1.2.3 (x86_64)");
        EXPECT_TRUE(r.Has("X-DEVICE-ID")) << r.target;
    }
    EXPECT_EQ(seen[0].Header("X-DEVICE-ID"), "");  // the id cannot be read: sent empty
    EXPECT_EQ(seen[0].target, "/api/login?platform=2&name=a+b%26c");
    EXPECT_FALSE(seen[0].Has("Cookie"));

    EXPECT_EQ(seen[1].Header("Cookie"), "swap=first");  // "other" was never stored
    EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].body, R"({"text":"\u003ca\u0026b\u003e"})");
    EXPECT_EQ(second->RequestHeader().back(), (std::pair<std::string, std::string>{"Cookie", "swap=first"}));

    EXPECT_EQ(seen[2].Header("Cookie"), "swap=second");  // replaced by the later reply
    EXPECT_EQ(seen[2].body, R"({"text":"<a&b>"})");
    EXPECT_EQ(seen[2].Header("X-DEVICE-ID"), "mine");  // a request header replaces a fixed one

    EXPECT_FALSE(seen[3].Has("Cookie"));
    EXPECT_EQ(seen[3].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[3].body, "pin=1%2B2&user=j+doe");
}

TEST(HttpClient, DebugTraceHidesCookiesCredentialsAndBodies) {
    TheWorld();
    TempDir dir;
    ASSERT_TRUE(logger::InitLogger(dir.Path() + "/service.log", true));
    logger::SetDebugMode(true);
    Server server({}, [](const Recorded&) {
        return Reply{.headers = {{"Set-Cookie", "swap=TOPSECRETCOOKIE"}}, .body = "reply-body"};
    });
    server.SetCertificate(rootSigned({"localhost"}));
    TheClient().SetServer(localServer(server));
    ASSERT_TRUE(TheClient().NewRequest().Get("/first"));
    ASSERT_TRUE(TheClient()
                    .NewRequest()
                    .SetHeaders({{"Authorization", "Bearer TOPSECRETTOKEN"}})
                    .SetFormData({{"password", "TOPSECRETFORM"}})
                    .Post("/second"));
    TheClient().ClearCookies();
    logger::SetDebugMode(false);
    logger::Close();
    std::string log = kv::ReadFile(dir.Path() + "/service.log").value_or("");
    EXPECT_THAT(log, HasSubstr("/second"));  // the trace ran
    EXPECT_THAT(log, HasSubstr("Cookie: [hidden]"));
    EXPECT_THAT(log, Not(HasSubstr("TOPSECRET")));
    EXPECT_THAT(log, Not(HasSubstr("reply-body")));
}

TEST(HttpClient, UserAgentAndBaseUrlKeepTheServerOfTheirTime) {
    TheWorld();
    EXPECT_EQ(TheClient().UserAgent(), "Veltrane Koravel for Linux 1.2.3 (x86_64)");
    TheClient().SetServer("appliance.example:4433");
    Request req = TheClient().NewRequest();
    TheClient().SetServer("other.example");
    EXPECT_EQ(req.BaseUrl(), "https://appliance.example:4433");
}

TEST(CookieJar, KeyedByHostAndPortWithAllowedNamesOnly) {
    KvCookieJar jar = NewKvCookieJar({"swap"});
    jar.SetCookies("https://h.example:4433/a", {"swap=1; Path=/x", "sid=2"});
    jar.SetCookies("https://h.example/a", {"swap=3"});
    auto withPort = jar.Cookies("https://h.example:4433/other/path");
    ASSERT_EQ(withPort.size(), 1u);
    EXPECT_EQ(withPort[0].value, "1");
    ASSERT_EQ(jar.Cookies("https://h.example/").size(), 1u);
    EXPECT_EQ(jar.Cookies("https://h.example/")[0].value, "3");
    EXPECT_TRUE(jar.Cookies("https://h.example:8443/").empty());
    jar.Clear();
    EXPECT_TRUE(jar.Cookies("https://h.example:4433/a").empty());
}

// The whole road of an untrusted certificate: refused with its leaf, trusted by its thumbprint for
// exactly that server text, refused again once the appliance shows another certificate.
TEST(Trust, SelfSignedRefusedThenTrustedByThumbprintThenRefusedAfterChange) {
    TheWorld();
    Server server({}, [](const Recorded&) { return Reply{}; });
    KeyCert first = MakeCert({.commonName = "appliance", .dns = {"localhost"}});
    server.SetCertificate(first);
    std::string text = localServer(server);
    TheClient().SetServer(text);
    std::string thumb = Thumbprint(first.cert.get());
    ASSERT_EQ(thumb.size(), 64u);

    auto refused = [&](const KeyCert& shown) {
        Request req = TheClient().NewRequest();
        auto resp = req.Get("/");
        if (resp) return ::testing::AssertionFailure() << "accepted";
        if (resp.error().code != kCertificateErrorCode)
            return ::testing::AssertionFailure() << "other error: " << resp.error().message;
        const auto& certErr = req.LastCertificateError();
        if (!certErr || Thumbprint(certErr->Certificate.get()) != Thumbprint(shown.cert.get()))
            return ::testing::AssertionFailure() << "leaf missing or wrong";
        if (resp.error().message.find(certErr->Error()) == std::string::npos)
            return ::testing::AssertionFailure() << "cause not in " << resp.error().message;
        return ::testing::AssertionSuccess();
    };

    EXPECT_TRUE(refused(first));
    std::string upper = thumb;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    TheClient().SetTrustServerCert(text, upper);
    EXPECT_TRUE(refused(first));
    TheClient().SetTrustServerCert("localhost", thumb);  // the same host without its port is another server
    EXPECT_TRUE(refused(first));

    TheClient().SetTrustServerCert(text, thumb);
    auto ok = TheClient().NewRequest().Get("/");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->StatusCode(), 200);
    EXPECT_EQ(Thumbprint(ok->PeerCertificate().get()), thumb);

    KeyCert second = MakeCert({.commonName = "appliance", .dns = {"localhost"}});
    server.SetCertificate(second);
    EXPECT_TRUE(refused(second));
}

TEST(Trust, ChainAndHostNameChecks) {
    TheWorld();
    Server server({}, [](const Recorded&) { return Reply{}; });
    TheClient().SetServer(localServer(server));

    server.SetCertificate(rootSigned({"localhost"}));
    EXPECT_TRUE(TheClient().NewRequest().Get("/"));

    server.SetCertificate(rootSigned({"elsewhere.example"}));
    Request wrongName = TheClient().NewRequest();
    auto resp = wrongName.Get("/");
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code, kCertificateErrorCode);
    EXPECT_THAT(resp.error().message, HasSubstr("localhost"));

    KeyCert expired = MakeCert(
        {.commonName = "x", .dns = {"localhost"}, .validFor = std::chrono::seconds(-60)}, &TheWorld().root);
    server.SetCertificate(expired);
    EXPECT_EQ(TheClient().NewRequest().Get("/").error().code, kCertificateErrorCode);

    // An address text with a port is checked against the address alone.
    server.SetCertificate(MakeCert({.commonName = "ip", .ips = {"127.0.0.1"}}, &TheWorld().root));
    TheClient().SetServer(fmt::format("127.0.0.1:{}", server.Port()));
    auto byIp = TheClient().NewRequest().Get("/");
    EXPECT_TRUE(byIp) << byIp.error().message;
}

TEST(Trust, IntermediateFetchedOnceThroughTheIssuerUrlThenCached) {
    TheWorld();
    KeyCert intermediate = MakeCert({.commonName = "Test Intermediate", .ca = true}, &TheWorld().root);
    Server issuer({.tls = false, .port = TheWorld().issuerPort},
                  [&](const Recorded&) { return Reply{.body = intermediate.Der()}; });
    std::string url = fmt::format("http://127.0.0.1:{}/int-{}.der", issuer.Port(), ::getpid());
    KeyCert leaf = MakeCert({.commonName = "leaf", .dns = {"localhost"}, .issuerUrl = url}, &intermediate);

    Server server({}, [](const Recorded&) { return Reply{}; });
    server.SetCertificate(leaf);  // the intermediate is not sent
    TheClient().SetServer(localServer(server));
    for (int i = 0; i < 2; ++i) {
        auto resp = TheClient().NewRequest().Get("/");
        ASSERT_TRUE(resp) << resp.error().message;
    }
    EXPECT_EQ(issuer.Requests().size(), 1u);

    // A new start reads the file kept by the first download.
    std::string file = TheWorld().cacheDir + "/" + detail::hashURL(url) + ".der";
    auto stored = kv::ReadFile(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, intermediate.Der());
    CertCache restarted(TheWorld().cacheDir, {.httpPort = issuer.Port()});
    ASSERT_TRUE(restarted.GetCertificate(url));
    EXPECT_EQ(issuer.Requests().size(), 1u);
}

TEST(Trust, CacheRefetchesWhatExpiresWithinADayAndReportsHttpErrors) {
    TempDir dir;
    KeyCert soon =
        MakeCert({.commonName = "short", .ca = true, .validFor = std::chrono::hours(12)}, &TheWorld().root);
    Server issuer({.tls = false}, [&](const Recorded& r) {
        return r.target == "/soon.der" ? Reply{.body = soon.Der()} : Reply{.status = 404};
    });
    CertCache cache(dir.Path() + "/certs", {.httpPort = issuer.Port()});
    std::string base = fmt::format("http://127.0.0.1:{}", issuer.Port());
    ASSERT_TRUE(cache.GetCertificate(base + "/soon.der"));
    ASSERT_TRUE(cache.GetCertificate(base + "/soon.der"));
    EXPECT_EQ(issuer.Requests().size(), 2u);

    auto missing = cache.GetCertificate(base + "/missing.der");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "http error: 404");
    EXPECT_EQ(cache.GetCertificate("ftp://127.0.0.1/x.der").has_value(), false);
}

// A cache file holds what one fetch may bring, and it is read up to that bound: a file at the bound
// serves without a fetch, a longer one is not read and the issuer is asked again.
TEST(Trust, CacheFileIsReadUpToTheFetchBound) {
    TempDir dir;
    KeyCert intermediate = MakeCert({.commonName = "Test Intermediate", .ca = true}, &TheWorld().root);
    const std::string der = intermediate.Der();
    Server issuer({.tls = false}, [&](const Recorded&) { return Reply{.body = der}; });
    const std::string url = fmt::format("http://127.0.0.1:{}/int.der", issuer.Port());
    const std::string folder = dir.Path() + "/certs";
    CertCache atBound(folder, {.httpPort = issuer.Port(), .maxBytes = der.size()});
    ASSERT_TRUE(kv::WriteFileAtomic(folder + "/" + detail::hashURL(url) + ".der", der, 0644));

    ASSERT_TRUE(atBound.GetCertificate(url));
    EXPECT_TRUE(issuer.Requests().empty());

    CertCache belowFile(folder, {.httpPort = issuer.Port(), .maxBytes = der.size() - 1});
    auto refused = belowFile.GetCertificate(url);
    ASSERT_FALSE(refused);  // the fetch is bounded the same way
    EXPECT_THAT(refused.error().message, HasSubstr("issuer certificate is larger than"));
    EXPECT_EQ(issuer.Requests().size(), 1u);
}

// A certificate names its issuer URL, so whoever made it picks what the service fetches: only the
// scheme's own port (here the tests' stand-in for 80), no redirect, and nothing for a pinned leaf.
TEST(Trust, IssuerFetchTakesOnlyTheSchemesPortAndNoRedirect) {
    TempDir dir;
    KeyCert intermediate = MakeCert({.commonName = "Test Intermediate", .ca = true}, &TheWorld().root);
    auto serve = [&](const Recorded& r) {
        if (r.target == "/moved.der") return Reply{.status = 302, .headers = {{"Location", "/int.der"}}};
        return Reply{.body = intermediate.Der()};
    };
    Server allowed({.tls = false}, serve);
    Server otherPort({.tls = false}, serve);
    CertCache cache(dir.Path() + "/certs", {.httpPort = allowed.Port()});
    const std::string base = fmt::format("http://127.0.0.1:{}", allowed.Port());

    ASSERT_TRUE(cache.GetCertificate(base + "/int.der"));
    struct Case {
        std::string url;
        std::string error;
    };
    const Case refused[] = {
        {fmt::format("http://127.0.0.1:{}/int.der", otherPort.Port()), "names port"},
        {fmt::format("https://127.0.0.1:{}/int.der", allowed.Port()), "names port"},  // 443 for https
        {base + "/moved.der", "http error: 302"},
        {"ftp://127.0.0.1/int.der", "neither http nor https"},
    };
    for (const auto& c : refused) {
        auto got = cache.GetCertificate(c.url);
        ASSERT_FALSE(got) << c.url;
        EXPECT_THAT(got.error().message, HasSubstr(c.error)) << c.url;
    }
    EXPECT_TRUE(otherPort.Requests().empty());
    ASSERT_EQ(allowed.Requests().size(), 2u);  // the redirect's target was not asked for
    EXPECT_EQ(allowed.Requests()[1].target, "/moved.der");

    // The port of the production default: 80 for http whether the URL names it or not.
    CertCache defaults(dir.Path() + "/defaults");
    auto named = defaults.GetCertificate(base + "/int.der");
    ASSERT_FALSE(named);
    EXPECT_THAT(named.error().message, HasSubstr("not 80 of http"));
    EXPECT_EQ(allowed.Requests().size(), 2u);
}

// What a check fetched is kept only when the chain it is part of verified: an intermediate of a CA
// that nobody trusts serves its check, and leaves no entry and no file behind.
TEST(Trust, CacheKeepsOnlyWhatAVerifiedChainUsed) {
    TheWorld();
    KeyCert orphanCa = MakeCert({.commonName = "Unknown CA", .ca = true});
    KeyCert intermediate = MakeCert({.commonName = "Unverified Intermediate", .ca = true}, &orphanCa);
    Server issuer({.tls = false, .port = TheWorld().issuerPort},
                  [&](const Recorded&) { return Reply{.body = intermediate.Der()}; });
    std::string url = fmt::format("http://127.0.0.1:{}/unverified-{}.der", issuer.Port(), ::getpid());
    Server server({}, [](const Recorded&) { return Reply{}; });
    server.SetCertificate(
        MakeCert({.commonName = "leaf", .dns = {"localhost"}, .issuerUrl = url}, &intermediate));
    TheClient().SetServer(localServer(server));
    for (int i = 0; i < 2; ++i) {
        auto refused = TheClient().NewRequest().Get("/");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, kCertificateErrorCode);
    }
    EXPECT_EQ(issuer.Requests().size(), 2u);  // fetched anew: nothing was kept
    EXPECT_FALSE(std::filesystem::exists(TheWorld().cacheDir + "/" + detail::hashURL(url) + ".der"));
}

// The cache is bounded in entries and bytes, in memory and on disk (the files are its entries): each
// user's share lets go of that user's oldest; once all shares fill the cache, the largest member
// holder's oldest go, never root's; an entry that another user holds stays; a new start reads the
// newest files up to the bound and removes the others.
TEST(Trust, CacheIsBoundedPerUserAndInAllAndRootsEntriesStay) {
    TempDir dir;
    const std::string folder = dir.Path() + "/certs";
    CertCache cache(folder);
    int made = 0;
    auto fetched = [&](std::int64_t user, const std::vector<std::string>& names = {}) {
        KeyCert cert = MakeCert(
            {.commonName = fmt::format("Intermediate {}", made), .dns = names, .ca = true}, &TheWorld().root);
        CertCache::Fetched got{fmt::format("http://issuer.invalid/{}-{}.der", user, made++), cert.cert,
                               cert.Der()};
        cache.Keep(got, user);
        return got.url;
    };
    auto files = [&] {
        std::size_t n = 0;
        for (const auto& f : std::filesystem::directory_iterator(folder)) n += f.path().extension() == ".der";
        return n;
    };
    auto held = [&](const std::vector<std::string>& urls, std::int64_t user) {
        return std::count_if(urls.begin(), urls.end(),
                             [&](const std::string& u) { return cache.Holds(u, user); });
    };

    std::vector<std::string> roots;
    for (int i = 0; i < 10; ++i) roots.push_back(fetched(0));
    std::vector<std::string> member;
    for (int i = 0; i < 100; ++i) member.push_back(fetched(1000));
    EXPECT_EQ(held(member, 1000), static_cast<long>(CertCache::kUserEntries));
    EXPECT_TRUE(cache.Holds(member.back(), 1000));  // the oldest went
    EXPECT_EQ(cache.Entries(), 10 + CertCache::kUserEntries);
    EXPECT_EQ(files(), cache.Entries());

    // Shared: another member's use of root's entry takes nothing of root's when that member's go.
    cache.Keep({roots[0], nullptr, ""}, 1001);  // nothing to keep: no certificate
    for (std::int64_t user = 1001; user < 1021; ++user)
        for (std::size_t i = 0; i < CertCache::kUserEntries; ++i) fetched(user);
    EXPECT_LE(cache.Entries(), CertCache::kMaxEntries);
    EXPECT_LE(cache.Bytes(), CertCache::kMaxBytes);
    EXPECT_EQ(held(roots, 0), 10);
    EXPECT_EQ(files(), cache.Entries());

    // Bytes: certificates of some 20 KiB each fill a member's bytes before its count.
    std::vector<std::string> names;
    for (int i = 0; i < 700; ++i) names.push_back(fmt::format("name-{}.long-names.example", i));
    std::vector<std::string> large;
    for (int i = 0; i < 40; ++i) large.push_back(fetched(2000, names));
    EXPECT_LT(held(large, 2000), static_cast<long>(CertCache::kUserEntries));
    EXPECT_GE(held(large, 2000), 10);
    EXPECT_LE(cache.Bytes(), CertCache::kMaxBytes);
    EXPECT_EQ(held(roots, 0), 10);

    // A new start: the files of an earlier run beyond the bound are removed.
    const std::size_t kept = cache.Entries();
    for (int i = 0; i < 300; ++i) {
        KeyCert extra = MakeCert({.commonName = fmt::format("Earlier {}", i), .ca = true}, &TheWorld().root);
        ASSERT_TRUE(kv::WriteFileAtomic(fmt::format("{}/{}.der", folder, detail::hashURL(std::to_string(i))),
                                        extra.Der(), 0644));
    }
    CertCache restarted(folder);
    EXPECT_EQ(restarted.Entries(), CertCache::kMaxEntries);
    EXPECT_LE(restarted.Bytes(), CertCache::kMaxBytes);
    EXPECT_EQ(files(), CertCache::kMaxEntries);
    EXPECT_GT(kept, 0u);
    // Root's keeps in the restarted cache take from the earlier run's files, not the other way round.
    for (int i = 0; i < 20; ++i) {
        KeyCert cert = MakeCert({.commonName = fmt::format("Root's {}", i), .ca = true}, &TheWorld().root);
        restarted.Keep({fmt::format("http://issuer.invalid/root-{}.der", i), cert.cert, cert.Der()}, 0);
    }
    EXPECT_EQ(restarted.Entries(), CertCache::kMaxEntries);
    EXPECT_TRUE(restarted.Holds("http://issuer.invalid/root-0.der", 0));
    EXPECT_EQ(files(), CertCache::kMaxEntries);
}

TEST(Trust, PinnedLeafFetchesNoIssuer) {
    TheWorld();
    KeyCert orphanCa = MakeCert({.commonName = "Unknown CA", .ca = true});
    // A failed fetch is not cached, so every check that fetches shows here.
    Server issuer({.tls = false, .port = TheWorld().issuerPort},
                  [](const Recorded&) { return Reply{.status = 404}; });
    std::string url = fmt::format("http://127.0.0.1:{}/pinned-{}.der", issuer.Port(), ::getpid());
    KeyCert leaf = MakeCert({.commonName = "leaf", .dns = {"localhost"}, .issuerUrl = url}, &orphanCa);
    Server server({}, [](const Recorded&) { return Reply{}; });
    server.SetCertificate(leaf);
    TheClient().SetServer(localServer(server));

    // Not pinned: the issuer is asked for.
    auto refused = TheClient().NewRequest().Get("/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kCertificateErrorCode);
    ASSERT_EQ(issuer.Requests().size(), 1u);

    TheClient().SetTrustServerCert(localServer(server), Thumbprint(leaf.cert.get()));
    for (int i = 0; i < 2; ++i) {
        auto ok = TheClient().NewRequest().Get("/");
        ASSERT_TRUE(ok) << ok.error().message;
    }
    EXPECT_EQ(issuer.Requests().size(), 1u);
}

// Keep-alive: the exchanges of one server share a connection until a change to what that connection
// was checked under (the trusted thumbprint, the TLS settings, the server text); each new connection
// is checked again.
TEST(HttpClient, KeptConnectionServesUntilWhatItWasCheckedUnderChanges) {
    TheWorld();
    Server server({.keepAlive = true}, [](const Recorded&) { return Reply{.body = "ok"}; });
    KeyCert first = MakeCert({.commonName = "appliance", .dns = {"localhost"}});
    server.SetCertificate(first);
    const std::string text = localServer(server);
    TheClient().SetServer(text);
    TheClient().SetTrustServerCert(text, Thumbprint(first.cert.get()));

    ASSERT_TRUE(TheClient().NewRequest().Get("/a"));
    ASSERT_TRUE(TheClient().NewRequest().SetBody({{"k", "v"}}).Post("/b"));
    auto third = TheClient().NewRequest().Get("/c");
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(Thumbprint(third->PeerCertificate().get()), Thumbprint(first.cert.get()));
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Requests().size(), 3u);

    // Another thumbprint for the server: the kept connection (showing `first`) is not used again, and
    // the new one is refused.
    TheClient().SetTrustServerCert(text, std::string(64, '0'));
    Request req = TheClient().NewRequest();
    auto refused = req.Get("/d");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kCertificateErrorCode);
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Requests().size(), 3u);

    TheClient().SetTrustServerCert(text, Thumbprint(first.cert.get()));
    ASSERT_TRUE(TheClient().NewRequest().Get("/e"));
    EXPECT_EQ(server.Connections(), 3);
    TheClient().SetTlsConf(TheClient().GetDefaultTlsConf());
    ASSERT_TRUE(TheClient().NewRequest().Get("/f"));
    EXPECT_EQ(server.Connections(), 4);
    TheClient().SetServer(fmt::format("127.0.0.1:{}", server.Port()));
    TheClient().SetServer(text);
    ASSERT_TRUE(TheClient().NewRequest().Get("/g"));
    EXPECT_EQ(server.Connections(), 5);
    ASSERT_TRUE(TheClient().NewRequest().Get("/h"));
    EXPECT_EQ(server.Connections(), 5);
    TheClient().SetTlsConf(TheClient().GetDefaultTlsConf());  // closes it: the server serves one at a time
}

// The TLS 1.2 limit of the settings reaches the next login, whose state is made from the settings as
// they stand when it begins; the login that runs keeps its own.
TEST(Trust, ForceTls12OnlyReachesTheNextLogin) {
    TheWorld();
    Server server({.minVersion = TLS1_3_VERSION}, [](const Recorded&) { return Reply{}; });
    server.SetCertificate(rootSigned({"localhost"}));
    TheClient().SetServer(localServer(server));
    ASSERT_TRUE(TheClient().NewRequest().Get("/"));

    WriteSettings(R"({"forceTls12Only": true})");
    TheClient().DropConnections();
    EXPECT_TRUE(TheClient().NewRequest().Get("/"));  // the running login's own settings
    // A certificate step goes back to the login's own TLS settings, not to the file's.
    TheClient().SetTlsConf(TheClient().GetDefaultTlsConf());
    EXPECT_TRUE(TheClient().NewRequest().Get("/"));
    TheClient().Renew(tls12(true), -1);
    TheClient().SetServer(localServer(server));
    auto refused = TheClient().NewRequest().Get("/");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().code, kCertificateErrorCode);

    WriteSettings(R"({"forceTls12Only": false})");
    TheClient().Renew(tls12(false), -1);
    TheClient().SetServer(localServer(server));
    EXPECT_TRUE(TheClient().NewRequest().Get("/"));
    WriteSettings("{}");
}

TEST(HttpClient, IpSwitchDialsTheAddressAndStillChecksTheName) {
    TheWorld();
    Server server({}, [](const Recorded&) { return Reply{}; });
    server.SetCertificate(rootSigned({"appliance.invalid"}));
    TheClient().SetServer(fmt::format("appliance.invalid:{}", server.Port()));
    TheClient().SetIPServer(fmt::format("127.0.0.1:{}", server.Port()));

    EXPECT_FALSE(TheClient().NewRequest().Get("/"));  // the name does not resolve
    auto viaIp = TheClient().NewRequest().UseIpServer().Get("/status");
    ASSERT_TRUE(viaIp) << viaIp.error().message;
    EXPECT_EQ(viaIp->RemoteAddr().ip, "127.0.0.1");
    EXPECT_EQ(viaIp->RemoteAddr().port, server.Port());
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Host"), fmt::format("appliance.invalid:{}", server.Port()));

    server.SetCertificate(rootSigned({"other.invalid"}));
    EXPECT_EQ(TheClient().NewRequest().UseIpServer().Get("/").error().code, kCertificateErrorCode);

    // Equal addresses leave the switch off.
    TheClient().SetIPServer(fmt::format("appliance.invalid:{}", server.Port()));
    EXPECT_NE(TheClient().NewRequest().UseIpServer().Get("/").error().code, kCertificateErrorCode);
}

TEST(HttpClient, OutputReplacesTheTargetWithoutFollowingALink) {
    TheWorld();
    TempDir dir;
    Server server({}, [](const Recorded&) { return Reply{.status = 404, .body = "payload"}; });
    server.SetCertificate(rootSigned({"localhost"}));
    TheClient().SetServer(localServer(server));

    std::string victim = dir.Path() + "/victim";
    WriteFile(victim, "keep");
    std::string target = dir.Path() + "/sub/out.bin";
    std::filesystem::create_directories(dir.Path() + "/sub");
    std::filesystem::create_symlink(victim, target);

    auto resp = TheClient().NewRequest().SetOutput(target).Get("/file");
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->StatusCode(), 404);
    EXPECT_TRUE(resp->Body().empty());
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(*kv::ReadFile(target), "payload");
    EXPECT_EQ(*kv::ReadFile(victim), "keep");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path() + "/sub"), {}), 1);

    auto fresh = TheClient().NewRequest().SetOutput(dir.Path() + "/new/folder/file").Get("/file");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*kv::ReadFile(dir.Path() + "/new/folder/file"), "payload");
}

TEST(HttpClient, DeadlineAndCancellationEndTheExchange) {
    TheWorld();
    Server server({}, [](const Recorded&) { return Reply{.delay = std::chrono::milliseconds(1500)}; });
    server.SetCertificate(rootSigned({"localhost"}));
    TheClient().SetServer(localServer(server));

    auto late = TheClient().NewRequest().SetTimeout(std::chrono::milliseconds(300)).Get("/slow");
    ASSERT_FALSE(late);
    EXPECT_THAT(late.error().message, HasSubstr(kErrDeadlineExceeded));

    Context ctx = Context::Background();
    std::jthread canceller([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx.Cancel();
    });
    auto cancelled = TheClient().NewRequest().SetContext(ctx).Get("/slow");
    ASSERT_FALSE(cancelled);
    EXPECT_THAT(cancelled.error().message, HasSubstr(kErrContextCanceled));
}

TEST(HttpClient, RedirectsCarryTheJarsCookies) {
    TheWorld();
    Server server({}, [](const Recorded& r) {
        if (r.target == "/start")
            return Reply{.status = 302, .headers = {{"Location", "/next"}, {"Set-Cookie", "swap=r1"}}};
        return Reply{.body = "done"};
    });
    server.SetCertificate(rootSigned({"localhost"}));
    TheClient().SetServer(localServer(server));
    TheClient().ClearCookies();
    auto resp = TheClient().NewRequest().SetFormData({{"a", "b"}}).Post("/start");
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->Body(), "done");
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].Header("Cookie"), "swap=r1");
    TheClient().ClearCookies();
}

// A redirect never takes the exchange from https to http, and one that would send the body again
// (307, 308) stays on the appliance's host and port; a refused one fails the request with a log
// line and reaches nobody. 302 and 303 are followed as GET without the body, also elsewhere, where
// only the jar's cookies for that host go.
TEST(HttpClient, RedirectsNeverLeaveHttpsAndResendTheBodyOnlyToTheSameHostAndPort) {
    TheWorld();
    TempDir dir;
    const std::string log = dir.Path() + "/service.log";
    ASSERT_TRUE(logger::InitLogger(log, true));
    Server plain({.tls = false}, [](const Recorded&) { return Reply{.body = "plain"}; });
    Server other({}, [](const Recorded&) { return Reply{.body = "other"}; });
    other.SetCertificate(rootSigned({"localhost"}));
    struct Case {
        const char* name;
        int status;
        std::string location;
        bool withBody;
        // Followed: the request the target saw; empty when the redirect is refused.
        std::string followedAs = "";
        const Server* target = nullptr;
    };
    const std::string plainUrl = fmt::format("http://localhost:{}/x", plain.Port());
    const std::string otherUrl = fmt::format("https://localhost:{}/x", other.Port());
    const Case cases[] = {
        {"307 of a POST to http", 307, plainUrl, true},
        {"302 of a GET to http", 302, plainUrl, false},
        {"307 of a POST to another port", 307, otherUrl, true},
        {"308 of a POST to another port", 308, otherUrl, true},
        {"307 of a POST to the same server", 307, "/x", true, "POST", nullptr},
        {"307 of a GET to another port", 307, otherUrl, false, "GET", &other},
        {"302 of a POST to another port", 302, otherUrl, true, "GET", &other},
        {"303 of a POST to the same server", 303, "/x", true, "GET", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::resize_file(log, 0);
        logger::Close();
        const auto plainBefore = plain.Requests().size(), otherBefore = other.Requests().size();
        Server appliance({}, [&](const Recorded& r) {
            if (r.target == "/login")
                return Reply{.status = c.status,
                             .headers = {{"Location", c.location}, {"Set-Cookie", "swap=s1"}}};
            return Reply{.body = "same"};
        });
        appliance.SetCertificate(rootSigned({"localhost"}));
        TheClient().SetServer(localServer(appliance));
        TheClient().ClearCookies();
        auto req = TheClient().NewRequest();
        req.SetHeaders({{"Cookie", "own=o1"}});
        if (c.withBody) req.SetFormData({{"password", "pw-Secret1"}});
        auto resp = c.withBody ? req.Post("/login") : req.Get("/login");
        const std::string text = kv::ReadFile(log).value_or("");
        if (c.followedAs.empty()) {
            ASSERT_FALSE(resp);
            EXPECT_THAT(resp.error().message, HasSubstr("refused a redirect"));
            EXPECT_THAT(text, HasSubstr("[ERR] [exchange.cpp:"));
            EXPECT_THAT(text, HasSubstr(fmt::format(
                                  "Refused the redirect of {} \"https://localhost:{}/login\" to \"{}\"",
                                  c.withBody ? "POST" : "GET", appliance.Port(), c.location)));
            EXPECT_EQ(plain.Requests().size(), plainBefore);
            EXPECT_EQ(other.Requests().size(), otherBefore);
            EXPECT_EQ(appliance.Requests().size(), 1u);
            continue;
        }
        ASSERT_TRUE(resp) << resp.error().message;
        EXPECT_EQ(resp->Body(), c.target ? "other" : "same");
        const auto seen = c.target ? c.target->Requests() : appliance.Requests();
        ASSERT_FALSE(seen.empty());
        const Recorded& last = seen.back();
        EXPECT_EQ(last.method, c.followedAs);
        EXPECT_EQ(last.target, "/x");
        if (c.followedAs == "POST") {
            EXPECT_EQ(last.body, "password=pw-Secret1");
        } else {
            EXPECT_EQ(last.body, "");
            EXPECT_FALSE(last.Has("Content-Type"));
        }
        // The jar's cookie for the appliance and the request's own go to the appliance only.
        EXPECT_EQ(last.Header("Cookie"), c.target ? "" : "own=o1; swap=s1");
        EXPECT_EQ(text.find("Refused the redirect"), std::string::npos) << text;
    }
    TheClient().ClearCookies();
    logger::Close();
}

}  // namespace
}  // namespace request
