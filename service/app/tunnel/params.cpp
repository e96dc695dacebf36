// The appliance's requests of a connection (its VPN parameters in either dialect, the logout, the
// session status, the disconnect information) and the checks the fetched parameters pass before a
// transport takes them; their decoding is in params_decode.cpp.
#include "service/app/tunnel/params.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "common/jsontext/members.h"
#include "common/kv/cut.h"
#include "service/app/request/paths.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/netconf/values.h"

namespace tunnel {
namespace {

using Json = nlohmann::ordered_json;

using request::kApiLogout;
using request::kApiSessionStatus;
using request::kApiDisconnectInfo;
using request::kApiVpnParameters;
using request::kCgiSessionStatus;
using request::kCgiSslvpnClient;
using request::kCgiTunnelType;
using request::kCgiUserLogout;
using request::kCgiWgConnection;

// The host's resolver manages a few name servers and search suffixes: a longer list of the
// appliance keeps its first entries.
constexpr std::size_t kMaxResolverEntries = 64;

constexpr const char* kTunnelAllV4 = "0.0.0.0/1,128.0.0.0/1";
constexpr const char* kTunnelAllV6 = "::/1,8000::/1";

using detail::trim;

// A value that is no object, a missing member and a member of another kind all give an empty text,
// so a caller may pass the null left by a failed parse.
std::string textMember(const Json& j, const char* name) {
    if (!j.is_object()) return {};
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Keeps the first kMaxResolverEntries entries of the comma list `name` of the record.
void boundResolverList(Json& record, const char* name, const char* what) {
    // The reference is to the text inside the record, so the cut below changes the record itself.
    // It throws unless the member is a text, which decodeVpnParameter ensures by starting from a
    // full record.
    auto& list = record[name].get_ref<std::string&>();
    // Counts the entry being read, hence the start at 1. With 64 entries the 63 commas bring it to
    // 64 and nothing is cut. With 65, the 64th comma is met at 64: the total is 64 plus that one
    // comma, and the text is cut just before it.
    std::size_t entries = 1, pos = 0;
    while ((pos = list.find(',', pos)) != std::string::npos) {
        if (entries == kMaxResolverEntries) {
            const std::size_t all =
                entries + static_cast<std::size_t>(std::count(list.begin() + pos, list.end(), ','));
            logger::Warnf("The appliance sent {} {}: only the first {} are used\n", all, what,
                          kMaxResolverEntries);
            list.resize(pos);
            return;
        }
        ++entries;
        ++pos;
    }
}

// Once the tunnel is connected the request goes to the appliance's IP address, whichever of the
// two sources made it.
request::Request newReq(const ApplianceEnv& env) {
    request::Request r = env.newRequest ? env.newRequest() : plainRequest(env.client);
    if (env.connected) r.UseIpServer();
    return r;
}

// Reads the cookies of the request behind this response, not those the response sets. Without a
// "swap" cookie or a callback the known session id stays as it is.
void takeSessionId(const ApplianceEnv& env, const request::Response& resp) {
    if (auto id = detail::swapCookie(resp.RequestHeader()); id && env.setSessionId) env.setSessionId(*id);
}

std::string hostName(const ApplianceEnv& env) {
    if (env.hostName) return env.hostName();
    return {};
}

kv::Result<std::string> machineHostName() {
    // The buffer starts zeroed and its last byte is never offered to gethostname, so the text is
    // terminated even if a long name is truncated.
    std::array<char, 256> buf{};
    if (gethostname(buf.data(), buf.size() - 1) != 0) return kv::FailErrno("gethostname", errno);
    return std::string(buf.data());
}

// Returns the reply as JSON text; finishVpnParams decodes it afterwards. Only texts meant for the
// user become errors with kVpnParamsErrorCode.
kv::Result<std::string> fetchVPNParamsApi(const ApplianceEnv& env, const std::string& protocol) {
    std::string host;
    // A set callback decides alone, even with an empty name. The machine is asked only without
    // one, and a failure there ends the fetch before any request is sent.
    if (env.hostName) {
        host = hostName(env);
    } else {
        auto h = machineHostName();
        if (!h) return std::unexpected(kv::Wrap("failed to get hostname", h.error()));
        host = *h;
    }
    // The host name and the protocol go into the query as they are.
    const std::string path =
        fmt::format("{}?clientHostNameDHCP={}&wireguardCapable={}&dtlsCapable={}&connectionProtocol={}",
                    kApiVpnParameters, host, env.proxyEnabled ? 0 : 1, 1, protocol);
    auto resp = newReq(env).Get(path);
    if (!resp) return std::unexpected(kv::Wrap("failed to fetch vpn params", resp.error()));
    const int status = resp->StatusCode();
    auto parsed = jsontext::Parse(resp->Body());
    // A body that is not JSON becomes null, so the message lookups below find nothing instead of
    // failing.
    Json body = parsed ? std::move(*parsed) : Json(nullptr);
    // A 401 without a usable "message" is not finished here: it goes on to the checks for every
    // status other than 200.
    if (status == 401) {
        if (auto msg = trim(textMember(body, "message")); !msg.empty())
            return std::unexpected(newVpnParamsError(msg));
    }
    if (status != 200) {
        if (resp->Body().empty())
            return std::unexpected(newVpnParamsError(locale::Translate("tunnelFetchVPNParametersFailed")));
        // The blanks are trimmed only to test for an empty message; the user gets the text as it
        // was sent.
        if (auto msg = textMember(body, "defaultMessage"); !trim(msg).empty())
            return std::unexpected(newVpnParamsError(msg));
    }
    // An unsuccessful reply that gave no message goes back undecoded, for finishVpnParams to
    // judge, and its session id is not taken.
    if (!resp->IsSuccess()) return resp->Body();
    takeSessionId(env, *resp);
    // An all-zero address such as "::" means that no IPv6 address was assigned. Emptying it lets
    // finishVpnParams recognise that and drop the IPv6 routes.
    if (body.is_object() && body.contains("clientIPv6") && body["clientIPv6"].is_string() &&
        detail::isZeroIPv6(body["clientIPv6"].get<std::string>())) {
        logger::Infof("Found clientIPv6 is zero\n");
        body["clientIPv6"] = "";
        // Writing JSON throws on a text that is not UTF-8; the catch turns that into an ordinary
        // failure.
        try {
            return body.dump();
        } catch (const std::exception& e) {
            logger::Errorf("Failed to set clientIPv6 since it is zero\n");
            return kv::Fail(e.what());
        }
    }
    return resp->Body();
}

// Has no failure of its own: a failed request or a 404 gives the defaults of TunnelType, "SSLVPN"
// with a null allowed list. Other statuses are not looked at, only their body.
detail::TunnelType fetchTunnelType(const ApplianceEnv& env, const std::string& protocol) {
    detail::TunnelType t;
    auto resp = newReq(env)
                    .SetHeaders({{"Accept", "application/json"},
                                 {"WIREGUARD-CAPABLE", "true"},
                                 {"CONNECTION-PROTOCOL", protocol}})
                    .Get(kCgiTunnelType);
    if (!resp) {
        logger::Warnf("Failed to get tunnel type from server: {}\n", resp.error());
        return t;
    }
    if (resp->StatusCode() == 404) {
        logger::Warnf("Server doesn't support tunneltype CGI, fallback to SSLVPN\n");
        return t;
    }
    auto parsed = jsontext::Parse(resp->Body());
    Json body = parsed ? std::move(*parsed) : Json::object();
    t.detectHosts = textMember(body, "detectHosts");
    // Replaces the default even when the reply lacks the member. The preference is then empty, and
    // fetchVPNParamsCGI refuses it.
    t.preferred = textMember(body, "preferVPN");
    t.allowed = nullptr;
    if (body.is_object() && body.contains("allowedVPN")) {
        const Json& a = body["allowedVPN"];
        if (a.is_array()) {
            t.allowed = Json::array();
            // An element that is not a text becomes an empty one, so the list keeps its length and
            // order: ["DTLSVPN", 5] gives ["DTLSVPN", ""].
            for (const auto& e : a) t.allowed.push_back(e.is_string() ? e.get<std::string>() : std::string());
        } else {
            t.allowed = a.is_string() ? a.get<std::string>() : std::string();
        }
    } else {
        t.allowed = "";
    }
    return t;
}

// Takes two requests in this order, because the tunnel type decides which page holds the
// parameters. The type also goes into the result, as the page parser takes the protocols and
// detectHosts from it.
kv::Result<std::string> fetchVPNParamsCGI(const ApplianceEnv& env, const std::string& protocol) {
    const detail::TunnelType t = fetchTunnelType(env, protocol);
    kv::Result<request::Response> resp;
    if (t.preferred == "SSLVPN" || t.preferred == "DTLSVPN") {
        resp = newReq(env)
                   .SetQueryParams({{"launchplatform", "linux"}, {"krProto", "3"}, {"supportipv6", "yes"}})
                   .Get(kCgiSslvpnClient);
    } else if (t.preferred == "WIREGUARD") {
        resp = newReq(env).Get(kCgiWgConnection);
    } else {
        return kv::Fail("failed to fetch VPN params by CGI");
    }
    if (!resp) return std::unexpected(kv::Wrap("failed to fetch vpn params", resp.error()));
    // Done before the page is parsed, so the session id is kept even if the page turns out to hold
    // no parameters.
    takeSessionId(env, *resp);
    return detail::paramsFromLauncherPage(resp->Body(), t);
}

kv::Result<request::Response> sessionStatusCGI(const ApplianceEnv& env, const request::Context& ctx) {
    // Made from the client directly and not by newReq, so env.newRequest and its connection limits
    // play no part; the caller's context is set instead.
    auto r = plainRequest(env.client);
    r.SetContext(ctx);
    if (env.connected) r.UseIpServer();
    auto resp = r.SetQueryParam("forReconnect", "1").Get(kCgiSessionStatus);
    if (!resp) return std::unexpected(kv::Wrap("failed to query session status", resp.error()));
    return resp;
}

// Builds the JSON reply itself, from the HTTP status alone. A failed request and any status but
// 200 both read as "failure", so callers get a status text and no error.
std::string logoutCgi(const ApplianceEnv& env) {
    auto resp = newReq(env).Post(kCgiUserLogout);
    if (resp && resp->StatusCode() == 200) return R"({"status":"success"})";
    return R"({"status":"failure"})";
}

}  // namespace

request::Request plainRequest(request::Client* client) {
    return client ? client->NewRequest() : request::Request();
}

kv::Result<VpnParams> fetchVPNParams(const ApplianceEnv& env, const std::string& protocol) {
    // The same flag picks the dialect and tells finishVpnParams whether a client IPv4 address is
    // required.
    const bool api = env.loginMode == 0;
    auto raw = api ? fetchVPNParamsApi(env, protocol) : fetchVPNParamsCGI(env, protocol);
    if (!raw) return std::unexpected(raw.error());
    return detail::finishVpnParams(*raw, api);
}

kv::Result<std::string> logout(const ApplianceEnv& env) {
    // A clean-up: bounded by its own limit only, never by a cut of the request that runs it.
    kv::CutScope cleanUp{std::stop_token()};
    if (env.loginMode == 0) {
        auto resp = newReq(env).Post(kApiLogout);
        if (!resp) return std::unexpected(kv::Wrap("logout failed", resp.error()));
        // A 404 means the appliance lacks this API, and the CGI logout is tried instead. The body
        // of any other status is returned unchanged, error statuses included.
        if (resp->StatusCode() != 404) return resp->Body();
    }
    return logoutCgi(env);
}

kv::Result<request::Response> sessionStatus(const ApplianceEnv& env, const request::Context& ctx) {
    if (env.loginMode != 0) return sessionStatusCGI(env, ctx);
    auto r = plainRequest(env.client);
    r.SetContext(ctx);
    if (env.connected) r.UseIpServer();
    auto resp = r.Get(kApiSessionStatus);
    if (!resp) return kv::Fail(fmt::format("failed to query session status: {}", resp.error()));
    // The same fallback as in logout, run under the caller's same context.
    if (resp->StatusCode() == 404) return sessionStatusCGI(env, ctx);
    return resp;
}

kv::Result<std::string> disconnectInfoApi(const ApplianceEnv& env) {
    auto resp = newReq(env).Get(kApiDisconnectInfo);
    if (!resp) return std::unexpected(kv::Wrap("failed to query kvdisconnectInformation", resp.error()));
    return resp->Body();
}

namespace detail {

kv::Result<VpnParams> finishVpnParams(std::string_view raw, bool api) {
    auto parsed = jsontext::Parse(raw);
    // A parse error is not reported here: decodeVpnParameter parses the text again and returns it.
    // This first pass only looks for a refusal, which must win over complaints about missing or
    // mistyped members.
    const Json rawJson = parsed ? std::move(*parsed) : Json(nullptr);
    if (auto msg = textMember(rawJson, "message"); !msg.empty())
        return std::unexpected(newVpnParamsError(msg));
    auto record = decodeVpnParameter(raw);
    if (!record) return std::unexpected(record.error());
    Json& p = *record;
    // Only the JSON API is held to this, since parseVpnParametersCGI never fills "clientIPv4".
    // Reading it as a text cannot throw, because decoding has checked the kind.
    if (api && trim(p["clientIPv4"].get<std::string>()).empty()) return kv::Fail("missing IPv4 address");
    // Must stay ahead of the tunnel-all step: with "krTunnelAll" at 1 both lists are replaced, so
    // the IPv6 halves are present even without a client IPv6 address.
    if (trim(p["clientIPv6"].get<std::string>()).empty()) p["allowedIPsv6"] = "";
    boundResolverList(p, "dns", "name servers");
    boundResolverList(p, "domainSuffixes", "search suffixes");
    if (p["krTunnelAll"].get<std::int64_t>() == 1) {
        p["allowedIPsv4"] = kTunnelAllV4;
        p["allowedIPsv6"] = kTunnelAllV6;
    }
    return fromRecord(p);
}

namespace {
// The 16-byte form of an IP literal (IPv4 mapped), checked whole.
bool parseIP(std::string_view text, std::array<unsigned char, 16>& out, bool& v4) {
    auto a = netconf::ParseAddress(text);
    if (!a) return false;
    v4 = a->family == AF_INET;
    out = {};
    if (v4) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, a->bytes.data(), 4);
    } else {
        out = a->bytes;
    }
    return true;
}
}  // namespace

int maskToCIDR(std::string_view mask) {
    std::array<unsigned char, 16> b{};
    bool v4 = false;
    if (!parseIP(mask, b, v4)) return 0;
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) &&
                        b[10] == 0xff && b[11] == 0xff;
    if (!v4 && !mapped) return 0;
    int bits = 0;
    for (int i = 12; i < 16; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
    return bits;
}

std::string unifyIPAndNetmask(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto slash = text.find('/', start);
        parts.push_back(
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Empty pieces count as parts, so this tests for exactly one slash. The empty result tells the
    // caller to drop the route.
    if (parts.size() != 2) {
        logger::Errorf("Invalid format for ip and netmask {}\n", mask::ForLog(text));
        return {};
    }
    std::array<unsigned char, 16> b{};
    bool v4 = false;
    if (!parseIP(parts[0], b, v4) || !parseIP(parts[1], b, v4)) return std::string(text);
    return fmt::format("{}/{}", parts[0], maskToCIDR(parts[1]));
}

bool isZeroIPv6(std::string_view text) {
    std::array<unsigned char, 16> b{};
    bool v4 = false;
    if (!parseIP(text, b, v4) || v4) return false;
    return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
}

std::optional<std::string> swapCookie(const request::HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        // The length test makes the match cover the whole name, in any letter case; "Cookie2" is
        // passed over.
        if (name.size() != 6 || strncasecmp(name.c_str(), "cookie", 6) != 0) continue;
        std::string_view v = value;
        // Walks the pairs between semicolons: "a=1; swap=xyz" gives "a=1", then "swap=xyz", and
        // returns "xyz". Trimming removes the blank after the semicolon, without which the prefix
        // test would miss.
        while (!v.empty()) {
            auto semi = v.find(';');
            std::string pair = trim(v.substr(0, semi));
            v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
            // Matches only at the start of the pair, so "myswap=1" does not count. A bare "swap="
            // returns an empty text, which differs from no cookie at all.
            if (pair.rfind("swap=", 0) == 0) return pair.substr(5);
        }
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace tunnel
