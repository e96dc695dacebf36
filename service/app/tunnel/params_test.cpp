#include "service/app/tunnel/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/app/tunnel/test_appliance.h"

namespace tunnel {
namespace {

using Json = nlohmann::ordered_json;
using testing::Appliance;
using ::testing::HasSubstr;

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
    EXPECT_EQ(p.begin().key(), "allowedIPsv4");
    EXPECT_FALSE(p.contains("unknownMember"));
    EXPECT_FALSE(p.contains("pppFrame"));
    EXPECT_EQ(p["clientIPv6"], "2001:db8:1::10");
    EXPECT_EQ(p["allowedIPsv6"], "2001:db8:1::/64");
    EXPECT_EQ(p["krCacheUsernamePassword"], 2);
    EXPECT_EQ(p["secondaryProtocol"], Json::parse(R"(["dtlsvpn","wireguard"])"));
    EXPECT_EQ(p["wins"], "");
    auto reqs = a.Requests();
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
    EXPECT_FALSE(detail::finishVpnParams(R"({"clientIPv4":"203.0.113.10","krRouteAllTrafficInTunnel":"1"})", true));
}

TEST(VpnParams, ApiRefusals) {
    Appliance::Get().Load("api_params_refusals.json");
    struct Case {
        std::string text;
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
    EXPECT_EQ(p["clientIPv4"], "");
    EXPECT_EQ(p["domainSuffixes"], "a.test,b.test");
    EXPECT_EQ(p["krCacheUsernamePassword"], 2);
    EXPECT_EQ(p["krRouteAllTrafficInTunnel"], 1);
    EXPECT_EQ(p["pppFrame"], true);
    EXPECT_EQ(p["selectedProtocol"], "SSLVPN");
    EXPECT_EQ(p["secondaryProtocol"], Json::parse(R"(["DTLSVPN","WIREGUARD"])"));
    EXPECT_EQ(p["detectHosts"], "intra.test");
    auto reqs = a.Requests();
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
    EXPECT_TRUE(p["secondaryProtocol"].is_null());
    EXPECT_EQ(p["krTunnelAll"], 1);
    EXPECT_EQ(p["krCacheUsernamePassword"], 1);
    EXPECT_EQ(p["allowedIPsv4"], "0.0.0.0/1,128.0.0.0/1");
    EXPECT_EQ(p["allowedIPsv6"], "::/1,8000::/1");
    // A redirect is no successful logout.
    auto lo = logout(env(1));
    ASSERT_TRUE(lo);
    EXPECT_EQ(Json::parse(*lo)["status"], "failure");
}

TEST(VpnParams, CgiPreferredTypeIsComparedExactly) {
    Appliance::Get().Load("cgi_wireguard_case.json");
    auto got = fetchVPNParams(env(1), "wireguard");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "failed to fetch VPN params by CGI");
}

// A byte that is not UTF-8 from the appliance is a bad reply, not an exception: in the parameters of
// a launcher page, and in a page the launcher pattern cannot read.
TEST(VpnParams, TextThatIsNotUtf8IsABadReply) {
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
    EXPECT_EQ(detail::swapCookie({{"Cookie", "a=1; swap=S1; b=2"}}), "S1");
    EXPECT_EQ(detail::swapCookie({{"cookie", "a=1"}}), std::nullopt);
}

}  // namespace
}  // namespace tunnel
