/*
 * The VPN-parameter reader is checked here in two ways. Tests through fetchVPNParams load a
 * scenario into the shared Appliance, fetch with a login mode (0 for the JSON API, 1 for the CGI
 * pages), then look at the record and sometimes at the requests the appliance saw. Tests on the
 * detail functions pass literal text instead and need no scenario. The Appliance is shared by the
 * tests, so a test that fetches has to call Load first, and repeated fetches after one Load walk
 * through that scenario's replies.
 */
#include "service/app/tunnel/params.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/app/tunnel/test_appliance.h"

namespace tunnel {
namespace {

using Json = nlohmann::ordered_json;
using testing::Appliance;
using ::testing::HasSubstr;

// The session callback keeps the raw pointer it is given, so that string has to outlive the
// returned environment. With a null pointer the callback stays unset.
ApplianceEnv env(int mode, std::string* sessionId = nullptr) {
    ApplianceEnv e;
    e.client = &Appliance::Get().Client();
    e.loginMode = mode;
    e.hostName = [] { return std::string("client-host"); };
    if (sessionId) e.setSessionId = [sessionId](const std::string& id) { *sessionId = id; };
    return e;
}

TEST(VpnParams, ApiRecordKeepsOrderDropsUnknownAndSendsTheQuery) {
    auto& a = Appliance::Get();
    a.Load("api_params.json");
    ApplianceEnv e = env(0);
    e.proxyEnabled = true;
    auto got = fetchVPNParams(e, "SSLVPN");
    ASSERT_TRUE(got) << got.error().message;
    Json p = ToJson(*got);
    // ordered_json keeps members in insertion order, so begin() is the member ToJson wrote first
    // and not simply the smallest key.
    EXPECT_EQ(p.begin().key(), "allowedIPsv4");
    EXPECT_FALSE(p.contains("unknownMember"));
    EXPECT_FALSE(p.contains("pppFrame"));
    EXPECT_EQ(p["clientIPv6"], "2001:db8:1::10");
    EXPECT_EQ(p["allowedIPsv6"], "2001:db8:1::/64");
    EXPECT_EQ(p["krCacheUsernamePassword"], 2);
    EXPECT_EQ(p["secondaryProtocol"], Json::parse(R"(["dtlsvpn","wireguard"])"));
    EXPECT_EQ(p["wins"], "");
    auto reqs = a.Requests();
    // This has to be an ASSERT, because the next check indexes reqs[0]. The count also shows that
    // the API dialect needs a single request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["query"],
              "clientHostNameDHCP=client-host&wireguardCapable=0&dtlsCapable=1&connectionProtocol=SSLVPN");
}

TEST(VpnParams, ApiZeroIPv6AndTunnelAll) {
    Appliance::Get().Load("api_params_zero_v6_tunnel_all.json");
    auto got = fetchVPNParams(env(0), "sslvpn");
    ASSERT_TRUE(got) << got.error().message;
    Json p = ToJson(*got);
    EXPECT_EQ(p["clientIPv6"], "");
    EXPECT_EQ(p["allowedIPsv4"], "0.0.0.0/1,128.0.0.0/1");
    // The tunnel-all routes come after the blank-address rule; Start empties them again.
    EXPECT_EQ(p["allowedIPsv6"], "::/1,8000::/1");
}

// The record tells a route-all member the appliance left out from one it sent as 0.
TEST(VpnParams, RouteAllTrafficOnlyWhenSent) {
    struct Case {
        const char* member;  // the member's JSON text; empty: left out
        std::optional<std::int64_t> want;
    };
    // Absent and null both have to end as nullopt, while 0 has to survive as a real value. The 2
    // shows that the member is carried as an integer and not squeezed into a flag.
    const Case cases[] = {{"", std::nullopt}, {"null", std::nullopt}, {"0", 0}, {"1", 1}, {"2", 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.member);
        std::string raw = R"({"clientIPv4":"203.0.113.10")";
        if (*k.member) raw += std::string(R"(,"krRouteAllTrafficInTunnel":)") + k.member;
        raw += "}";
        auto got = detail::finishVpnParams(raw, true);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->krRouteAllTrafficInTunnel, k.want);
        EXPECT_EQ(ToJson(*got).contains("krRouteAllTrafficInTunnel"), k.want.has_value());
    }
    // A number sent as a string is refused, not converted.
    EXPECT_FALSE(detail::finishVpnParams(R"({"clientIPv4":"203.0.113.10","krRouteAllTrafficInTunnel":"1"})", true));
}

TEST(VpnParams, ApiRefusals) {
    Appliance::Get().Load("api_params_refusals.json");
    struct Case {
        std::string text;
        // True when the error has to satisfy IsVpnParamsError, which marks a refusal stated by the
        // appliance. False is for replies the reader itself finds unusable.
        bool applianceText;
    };
    const Case cases[] = {
        {"missing IPv4 address", false},
        {"Your account is locked", true},
        {"Session expired at the appliance", true},
        {"Appliance busy", true},
        {"Failed to fetch VPN parameters.", true},
        {"not an integer", false},
    };
    // Every pass makes the same call, and the scenario's next reply decides the outcome. The order
    // of the cases therefore has to match the order of the replies in the JSON file.
    for (const auto& c : cases) {
        auto got = fetchVPNParams(env(0), "sslvpn");
        ASSERT_FALSE(got) << c.text;
        EXPECT_THAT(got.error().message, HasSubstr(c.text));
        EXPECT_EQ(IsVpnParamsError(got.error()), c.applianceText) << c.text;
    }
}

TEST(VpnParams, CgiLauncherPage) {
    auto& a = Appliance::Get();
    a.Load("cgi_params.json");
    auto got = fetchVPNParams(env(1), "sslvpn");
    ASSERT_TRUE(got) << got.error().message;
    Json p = ToJson(*got);
    EXPECT_EQ(p["allowedIPsv4"], "192.168.10.0/24,10.0.0.0/24,172.16.0.0/16");
    EXPECT_EQ(p["allowedIPsv6"], "2001:db8:2::/64");
    EXPECT_EQ(p["dns"], "10.0.0.2,10.0.0.3");
    EXPECT_EQ(p["clientIPv6"], "2001:db8:2::5");
    // A CGI record may lack an IPv4 address, here because the client has only an IPv6 one. The
    // JSON API path refuses the same gap with "missing IPv4 address".
    EXPECT_EQ(p["clientIPv4"], "");
    EXPECT_EQ(p["domainSuffixes"], "a.test,b.test");
    EXPECT_EQ(p["krCacheUsernamePassword"], 2);
    EXPECT_EQ(p["krRouteAllTrafficInTunnel"], 1);
    EXPECT_EQ(p["pppFrame"], true);
    EXPECT_EQ(p["selectedProtocol"], "SSLVPN");
    EXPECT_EQ(p["secondaryProtocol"], Json::parse(R"(["DTLSVPN","WIREGUARD"])"));
    EXPECT_EQ(p["detectHosts"], "intra.test");
    auto reqs = a.Requests();
    // The CGI dialect takes two requests: the first announces the client's capabilities in
    // headers, the second asks for the launcher page in its query.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["headers"]["wireguard-capable"], "true");
    EXPECT_EQ(reqs[0]["headers"]["connection-protocol"], "sslvpn");
    EXPECT_THAT(reqs[1]["query"].get<std::string>(), HasSubstr("krProto=3"));
    EXPECT_THAT(reqs[1]["query"].get<std::string>(), HasSubstr("launchplatform=linux"));
    EXPECT_THAT(reqs[1]["query"].get<std::string>(), HasSubstr("supportipv6=yes"));
}

TEST(VpnParams, CgiWithoutTunnelTypeTunnelAllAndLogoutFailure) {
    Appliance::Get().Load("cgi_no_tunneltype_tunnel_all.json");
    auto got = fetchVPNParams(env(1), "sslvpn");
    ASSERT_TRUE(got) << got.error().message;
    Json p = ToJson(*got);
    EXPECT_EQ(p["selectedProtocol"], "SSLVPN");
    // With no tunnel type from the appliance the protocol falls back to SSLVPN, and the member is
    // still present but null, so a reader has to cope with null as well as with a list.
    EXPECT_TRUE(p["secondaryProtocol"].is_null());
    EXPECT_EQ(p["krTunnelAll"], 1);
    EXPECT_EQ(p["krCacheUsernamePassword"], 1);
    EXPECT_EQ(p["allowedIPsv4"], "0.0.0.0/1,128.0.0.0/1");
    EXPECT_EQ(p["allowedIPsv6"], "::/1,8000::/1");
    // A redirect is no successful logout.
    auto lo = logout(env(1));
    // The call itself succeeds even though the logout did not. The outcome is in the "status"
    // member of the returned JSON, so a caller that tests only the Result would miss the failure.
    ASSERT_TRUE(lo);
    EXPECT_EQ(Json::parse(*lo)["status"], "failure");
}

// A preferred type that differs from the appliance's only in case ends in an error, not in a
// silent fall back to another protocol.
TEST(VpnParams, CgiPreferredTypeIsComparedExactly) {
    Appliance::Get().Load("cgi_wireguard_case.json");
    auto got = fetchVPNParams(env(1), "wireguard");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "failed to fetch VPN params by CGI");
}

// A byte that is not UTF-8 from the appliance is a bad reply, not an exception: in the parameters of
// a launcher page, and in a page the launcher pattern cannot read.
TEST(VpnParams, TextThatIsNotUtf8IsABadReply) {
    // Declared outside the macro so that the result assigned within ASSERT_NO_THROW can still be
    // examined after it. In the text, the \xff escape ends at the dot, since a dot is no hex
    // digit, and 0xFF never occurs in valid UTF-8.
    kv::Result<std::string> record;
    ASSERT_NO_THROW(record = detail::parseVpnParametersCGI("dnsSuffixes = corp\xff.test;\nRoute = 10.0.0.0/24;",
                                                           "SSLVPN", nullptr, ""));
    ASSERT_FALSE(record);
    EXPECT_THAT(record.error().message, HasSubstr("vpn parameters cannot be encoded"));

    Appliance::Get().Load("cgi_not_utf8.json");
    kv::Result<VpnParams> got;
    ASSERT_NO_THROW(got = fetchVPNParams(env(1), "sslvpn"));
    ASSERT_FALSE(got);
    EXPECT_FALSE(IsVpnParamsError(got.error()));
}

// A reply nested past the parse bound is a bad reply, not a crash: a deep "secondaryProtocol" (copied
// into the record), and a deep member beside the "clientIPv6" "::" that makes the reply written again.
TEST(VpnParams, DeepRepliesAreBadReplies) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    Json replies = Json::array();
    // Both heads leave their object open. The deep value and the closing brace are appended below,
    // so the replies are well-formed JSON and depth is the only reason to refuse them.
    for (const char* head : {R"({"clientIPv4":"203.0.113.10","secondaryProtocol":)",
                             R"({"clientIPv4":"203.0.113.10","clientIPv6":"::","other":)"})
        replies.push_back({{"status", 200}, {"bodyText", head + deep + "}"}});
    Json scenario = {{"routes", {{{"path", "/__api__/v1/client/vpnparameters"}, {"replies", replies}}}}};
    // With true as the second argument the scenario is passed as JSON text instead of a file name.
    Appliance::Get().Load(scenario.dump(), true);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        kv::Result<VpnParams> got;
        ASSERT_NO_THROW(got = fetchVPNParams(env(0), "sslvpn"));
        ASSERT_FALSE(got) << i;
        EXPECT_FALSE(IsVpnParamsError(got.error()));
        EXPECT_THAT(got.error().message, HasSubstr("nested deeper than 64 levels")) << i;
    }
    // Within the bound the same members are read.
    const std::string within = std::string(63, '[') + "\"dtlsvpn\"" + std::string(63, ']');
    // The 63 arrays sit inside the record's own object, which makes exactly 64 levels, the deepest
    // nesting still accepted.
    auto got =
        detail::finishVpnParams(R"({"clientIPv4":"203.0.113.10","secondaryProtocol":)" + within + "}", true);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->secondaryProtocol.dump(), within);
}

// Each line costs its own length: a page of 100,000 routes is read at once, not in minutes.
TEST(VpnParams, CgiPageOfManyRoutesIsReadInLinearTime) {
    // The two octets repeat after 65,536 lines, so the last 34,464 routes are duplicates. The
    // comma count below therefore also shows that duplicates are kept.
    constexpr int kLines = 100000;
    std::string body;
    for (int i = 0; i < kLines; ++i)
        body += fmt::format("Route = 10.{}.{}.0/255.255.255.0;\n", i / 256 % 256, i % 256);
    body += "dnsSuffixes = corp.test;";
    const auto t0 = std::chrono::steady_clock::now();
    auto record = detail::parseVpnParametersCGI(body, "SSLVPN", nullptr, "");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(record) << record.error().message;
    const std::string routes = Json::parse(*record)["allowedIPsv4"].get<std::string>();
    EXPECT_EQ(std::count(routes.begin(), routes.end(), ','), kLines - 1);
    EXPECT_TRUE(routes.starts_with("10.0.0.0/24,10.0.1.0/24,"));
    EXPECT_TRUE(routes.ends_with(",10.134.158.0/24,10.134.159.0/24"));
    // The suffix stands behind all the routes, so finding it proves that the page was read to its
    // end.
    EXPECT_EQ(Json::parse(*record)["domainSuffixes"], "corp.test");
    EXPECT_LT(took,
              std::chrono::seconds(10));  // generous: it took two minutes when each line copied the list
}

// The host's resolver takes a few name servers and suffixes: a longer list keeps its first 64
// entries, in either dialect.
TEST(VpnParams, NameServersAndSuffixesKeepTheirFirst64Entries) {
    auto list = [](int n, const char* pattern) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += (i ? "," : "") + fmt::format(fmt::runtime(pattern), i / 256, i % 256);
        return out;
    };
    // One entry, exactly the bound, one past it, and far past it.
    for (int n : {1, 64, 65, 6000}) {
        SCOPED_TRACE(n);
        const int kept = std::min(n, 64);
        Json raw = {{"clientIPv4", "203.0.113.10"},
                    {"dns", list(n, "10.0.{}.{}")},
                    {"domainSuffixes", list(n, "s{}-{}.corp.test")}};
        auto api = detail::finishVpnParams(raw.dump(), true);
        ASSERT_TRUE(api) << api.error().message;
        EXPECT_EQ(api->dns, list(kept, "10.0.{}.{}"));
        EXPECT_EQ(api->domainSuffixes, list(kept, "s{}-{}.corp.test"));

        std::string page;
        // The page repeats the same two keys for each entry, so the reader has to collect repeated
        // lines instead of letting the last one win.
        for (int i = 0; i < n; ++i)
            page += fmt::format("dns1 = 10.1.{}.{};\ndnsSuffixes = c{}.test;\n", i / 256, i % 256, i);
        auto record = detail::parseVpnParametersCGI(page, "SSLVPN", nullptr, "");
        ASSERT_TRUE(record);
        auto cgi = detail::finishVpnParams(*record, false);
        ASSERT_TRUE(cgi) << cgi.error().message;
        EXPECT_EQ(cgi->dns, list(kept, "10.1.{}.{}"));
        EXPECT_EQ(std::count(cgi->domainSuffixes.begin(), cgi->domainSuffixes.end(), ','), kept - 1);
    }
    // Routes are no resolver list.
    auto routes = detail::finishVpnParams(
        Json{{"clientIPv4", "203.0.113.10"}, {"allowedIPsv4", list(100, "10.{}.{}.0/24")}}.dump(), true);
    ASSERT_TRUE(routes);
    // All 100 routes come back. Cutting them at 64 would leave networks outside the tunnel.
    EXPECT_EQ(routes->allowedIPsv4, list(100, "10.{}.{}.0/24"));
}

TEST(VpnParams, AddressHelpers) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case routes[] = {{"192.168.10.0/255.255.255.0", "192.168.10.0/24"},
                           {"10.0.0.0/24", "10.0.0.0/24"},
                           {"10.0.0.1", ""},
                           {"10.0.0.0/255.0.255.0", "10.0.0.0/16"},
                           {"a/b/c", ""}};
    for (const auto& c : routes) EXPECT_EQ(detail::unifyIPAndNetmask(c.in), c.out) << c.in;
    EXPECT_EQ(detail::maskToCIDR("::ffff:255.255.0.0"), 16);
    EXPECT_EQ(detail::maskToCIDR("ffff::"), 0);
    for (const char* zero : {"::", "0:0:0:0:0:0:0:0", "0000:0000:0000:0000:0000:0000:0000:0000"})
        EXPECT_TRUE(detail::isZeroIPv6(zero)) << zero;
    for (const char* other : {"0.0.0.0", "::1", "", "zero"}) EXPECT_FALSE(detail::isZeroIPv6(other)) << other;
    // The value ends at the semicolon and the blank before the name is skipped. Without a swap
    // cookie the answer is nullopt, not an empty string.
    EXPECT_EQ(detail::swapCookie({{"Cookie", "a=1; swap=S1; b=2"}}), "S1");
    EXPECT_EQ(detail::swapCookie({{"cookie", "a=1"}}), std::nullopt);
}

}  // namespace
}  // namespace tunnel
