#include "service/app/tunnel/params.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/jsontext/members.h"
#include "common/kv/cut.h"
#include "service/app/request/paths.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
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

enum class Kind { Text, Int, OptInt, Any, OptBool };
struct Member {
    const char* name;
    Kind kind;
    std::string VpnParams::*text = nullptr;
    std::int64_t VpnParams::*integer = nullptr;
    std::optional<std::int64_t> VpnParams::*optInt = nullptr;
};
// The record's members, in the order they are written.
constexpr std::array<Member, 26> kMembers = {{
    {"allowedIPsv4", Kind::Text, &VpnParams::allowedIPsv4},
    {"allowedIPsv6", Kind::Text, &VpnParams::allowedIPsv6},
    {"clientIPv4", Kind::Text, &VpnParams::clientIPv4},
    {"clientIPv6", Kind::Text, &VpnParams::clientIPv6},
    {"clientPrivateKey", Kind::Text, &VpnParams::clientPrivateKey},
    {"dns", Kind::Text, &VpnParams::dns},
    {"domainSuffixes", Kind::Text, &VpnParams::domainSuffixes},
    {"krAllowDisableUpdate", Kind::Int, nullptr, &VpnParams::krAllowDisableUpdate},
    {"krAllowPasswordSaveInKeychain", Kind::Int, nullptr, &VpnParams::krAllowPasswordSaveInKeychain},
    {"krAllowPasswordSaveInKeychainMac", Kind::Int, nullptr, &VpnParams::krAllowPasswordSaveInKeychainMac},
    {"krAllowPasswordSaveInKeystore", Kind::Int, nullptr, &VpnParams::krAllowPasswordSaveInKeystore},
    {"krAllowSavePasswordInKeychainFaceIDiOS", Kind::Int, nullptr, &VpnParams::krAllowSavePasswordInKeychainFaceIDiOS},
    {"krCacheUsernamePassword", Kind::Int, nullptr, &VpnParams::krCacheUsernamePassword},
    {"krCreateProfile", Kind::Int, nullptr, &VpnParams::krCreateProfile},
    {"krExitAfterDisconnect", Kind::Int, nullptr, &VpnParams::krExitAfterDisconnect},
    {"krTunnelAll", Kind::Int, nullptr, &VpnParams::krTunnelAll},
    {"krRouteAllTrafficInTunnel", Kind::OptInt, nullptr, nullptr, &VpnParams::krRouteAllTrafficInTunnel},
    {"krUninstallAfterExit", Kind::Int, nullptr, &VpnParams::krUninstallAfterExit},
    {"persistentKeepAlive", Kind::Int, nullptr, &VpnParams::persistentKeepAlive},
    {"secondaryProtocol", Kind::Any},
    {"selectedProtocol", Kind::Text, &VpnParams::selectedProtocol},
    {"serverPort", Kind::Int, nullptr, &VpnParams::serverPort},
    {"serverPublicKey", Kind::Text, &VpnParams::serverPublicKey},
    {"wins", Kind::Text, &VpnParams::wins},
    {"detectHosts", Kind::Text, &VpnParams::detectHosts},
    {"pppFrame", Kind::OptBool},
}};

// The typed record of a decoded one (every member present but "krRouteAllTrafficInTunnel" and
// "pppFrame", of its kind).
VpnParams fromRecord(const Json& r) {
    VpnParams p;
    for (const auto& m : kMembers) {
        auto it = r.find(m.name);
        if (it == r.end()) continue;
        switch (m.kind) {
            case Kind::Text:
                p.*m.text = it->get<std::string>();
                break;
            case Kind::Int:
                p.*m.integer = it->get<std::int64_t>();
                break;
            case Kind::OptInt:
                p.*m.optInt = it->get<std::int64_t>();
                break;
            case Kind::Any:
                p.secondaryProtocol = *it;
                break;
            case Kind::OptBool:
                p.pppFrame = it->get<bool>();
                break;
        }
    }
    return p;
}

Json zeroRecord() {
    Json j = Json::object();
    for (const auto& m : kMembers) {
        switch (m.kind) {
            case Kind::Text:
                j[m.name] = "";
                break;
            case Kind::Int:
                j[m.name] = 0;
                break;
            case Kind::Any:
                j[m.name] = nullptr;
                break;
            case Kind::OptInt:
            case Kind::OptBool:
                break;
        }
    }
    return j;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

std::string textMember(const Json& j, const char* name) {
    if (!j.is_object()) return {};
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Appends in place: a page of many lines costs its length, not its length times its lines.
void append(Json& record, const char* name, const std::string& value) {
    auto& cur = record[name].get_ref<std::string&>();
    if (!cur.empty()) cur += ',';
    cur += value;
}

// Keeps the first kMaxResolverEntries entries of the comma list `name` of the record.
void boundResolverList(Json& record, const char* name, const char* what) {
    auto& list = record[name].get_ref<std::string&>();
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

request::Request newReq(const ApplianceEnv& env) {
    request::Request r = env.newRequest ? env.newRequest() : plainRequest(env.client);
    if (env.connected) r.UseIpServer();
    return r;
}

void takeSessionId(const ApplianceEnv& env, const request::Response& resp) {
    if (auto id = detail::swapCookie(resp.RequestHeader()); id && env.setSessionId) env.setSessionId(*id);
}

std::string hostName(const ApplianceEnv& env) {
    if (env.hostName) return env.hostName();
    return {};
}

kv::Result<std::string> machineHostName() {
    std::array<char, 256> buf{};
    if (gethostname(buf.data(), buf.size() - 1) != 0) return kv::FailErrno("gethostname", errno);
    return std::string(buf.data());
}

kv::Result<std::string> fetchVPNParamsApi(const ApplianceEnv& env, const std::string& protocol) {
    std::string host;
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
    Json body = parsed ? std::move(*parsed) : Json(nullptr);
    if (status == 401) {
        if (auto msg = trim(textMember(body, "message")); !msg.empty())
            return std::unexpected(newVpnParamsError(msg));
    }
    if (status != 200) {
        if (resp->Body().empty())
            return std::unexpected(newVpnParamsError(locale::Translate("tunnelFetchVPNParametersFailed")));
        if (auto msg = textMember(body, "defaultMessage"); !trim(msg).empty())
            return std::unexpected(newVpnParamsError(msg));
    }
    if (!resp->IsSuccess()) return resp->Body();
    takeSessionId(env, *resp);
    if (body.is_object() && body.contains("clientIPv6") && body["clientIPv6"].is_string() &&
        detail::isZeroIPv6(body["clientIPv6"].get<std::string>())) {
        logger::Infof("Found clientIPv6 is zero\n");
        body["clientIPv6"] = "";
        try {
            return body.dump();
        } catch (const std::exception& e) {
            logger::Errorf("Failed to set clientIPv6 since it is zero\n");
            return kv::Fail(e.what());
        }
    }
    return resp->Body();
}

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
    t.preferred = textMember(body, "preferVPN");
    t.allowed = nullptr;
    if (body.is_object() && body.contains("allowedVPN")) {
        const Json& a = body["allowedVPN"];
        if (a.is_array()) {
            t.allowed = Json::array();
            for (const auto& e : a) t.allowed.push_back(e.is_string() ? e.get<std::string>() : std::string());
        } else {
            t.allowed = a.is_string() ? a.get<std::string>() : std::string();
        }
    } else {
        t.allowed = "";
    }
    return t;
}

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
    takeSessionId(env, *resp);
    return detail::paramsFromLauncherPage(resp->Body(), t);
}

kv::Result<request::Response> sessionStatusCGI(const ApplianceEnv& env, const request::Context& ctx) {
    auto r = plainRequest(env.client);
    r.SetContext(ctx);
    if (env.connected) r.UseIpServer();
    auto resp = r.SetQueryParam("forReconnect", "1").Get(kCgiSessionStatus);
    if (!resp) return std::unexpected(kv::Wrap("failed to query session status", resp.error()));
    return resp;
}

std::string logoutCgi(const ApplianceEnv& env) {
    auto resp = newReq(env).Post(kCgiUserLogout);
    if (resp && resp->StatusCode() == 200) return R"({"status":"success"})";
    return R"({"status":"failure"})";
}

}  // namespace

Json ToJson(const VpnParams& p) {
    Json j = Json::object();
    for (const auto& m : kMembers) {
        switch (m.kind) {
            case Kind::Text:
                j[m.name] = p.*m.text;
                break;
            case Kind::Int:
                j[m.name] = p.*m.integer;
                break;
            case Kind::OptInt:
                if (p.*m.optInt) j[m.name] = *(p.*m.optInt);
                break;
            case Kind::Any:
                j[m.name] = p.secondaryProtocol;
                break;
            case Kind::OptBool:
                if (p.pppFrame) j[m.name] = *p.pppFrame;
                break;
        }
    }
    return j;
}

request::Request plainRequest(request::Client* client) {
    return client ? client->NewRequest() : request::Request();
}

kv::Result<VpnParams> fetchVPNParams(const ApplianceEnv& env, const std::string& protocol) {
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
    if (resp->StatusCode() == 404) return sessionStatusCGI(env, ctx);
    return resp;
}

kv::Result<std::string> disconnectInfoApi(const ApplianceEnv& env) {
    auto resp = newReq(env).Get(kApiDisconnectInfo);
    if (!resp) return std::unexpected(kv::Wrap("failed to query kvdisconnectInformation", resp.error()));
    return resp->Body();
}

namespace detail {

kv::Result<std::string> dumpRecord(const Json& record, int indent, char indentChar) {
    try {
        return record.dump(indent, indentChar);
    } catch (const std::exception& e) {
        // A text of the appliance that is not UTF-8.
        return kv::Fail(fmt::format("vpn parameters cannot be encoded: {}", e.what()));
    }
}

kv::Result<VpnParams> finishVpnParams(std::string_view raw, bool api) {
    auto parsed = jsontext::Parse(raw);
    const Json rawJson = parsed ? std::move(*parsed) : Json(nullptr);
    if (auto msg = textMember(rawJson, "message"); !msg.empty())
        return std::unexpected(newVpnParamsError(msg));
    auto record = decodeVpnParameter(raw);
    if (!record) return std::unexpected(record.error());
    Json& p = *record;
    if (api && trim(p["clientIPv4"].get<std::string>()).empty()) return kv::Fail("missing IPv4 address");
    if (trim(p["clientIPv6"].get<std::string>()).empty()) p["allowedIPsv6"] = "";
    boundResolverList(p, "dns", "name servers");
    boundResolverList(p, "domainSuffixes", "search suffixes");
    if (p["krTunnelAll"].get<std::int64_t>() == 1) {
        p["allowedIPsv4"] = kTunnelAllV4;
        p["allowedIPsv6"] = kTunnelAllV6;
    }
    return fromRecord(p);
}

kv::Result<std::string> paramsFromLauncherPage(std::string_view page, const TunnelType& t) {
    static const RE2 kLauncher(R"(function krLauncherInit\(\)\s*\{([^}]+)\})");
    std::string group;
    if (!RE2::PartialMatch(page, kLauncher, &group)) return kv::Fail("vpn parameters not found");
    return parseVpnParametersCGI(trim(group), t.preferred, t.allowed, t.detectHosts);
}

kv::Result<Json> decodeVpnParameter(std::string_view raw) {
    // Refused past the parse bound before any copy: "secondaryProtocol" is copied whole.
    auto parsed = jsontext::Parse(raw);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& in = *parsed;
    if (!in.is_object()) return kv::Fail("vpn parameters are not a JSON object");
    Json out = zeroRecord();
    for (const auto& m : kMembers) {
        auto it = in.find(m.name);
        if (it == in.end() || it->is_null()) continue;
        switch (m.kind) {
            case Kind::Text:
                if (!it->is_string()) return kv::Fail(fmt::format("vpn parameter {} is not a text", m.name));
                out[m.name] = *it;
                break;
            case Kind::Int:
            case Kind::OptInt:
                if (!it->is_number_integer())
                    return kv::Fail(fmt::format("vpn parameter {} is not an integer", m.name));
                out[m.name] = *it;
                break;
            case Kind::Any:
                out[m.name] = *it;
                break;
            case Kind::OptBool:
                if (!it->is_boolean())
                    return kv::Fail(fmt::format("vpn parameter {} is not a boolean", m.name));
                out[m.name] = *it;
                break;
        }
    }
    return out;
}

kv::Result<std::string> parseVpnParametersCGI(std::string_view body, const std::string& preferred,
                                              const Json& allowed, const std::string& detectHosts) {
    Json r = zeroRecord();
    r["krCacheUsernamePassword"] = 3;
    r["krRouteAllTrafficInTunnel"] = 1;
    r["selectedProtocol"] = preferred;
    r["secondaryProtocol"] = allowed;
    r["detectHosts"] = detectHosts;
    std::int64_t cache = 3;
    std::size_t pos = 0;
    while (pos <= body.size()) {
        auto nl = body.find('\n', pos);
        std::string_view line =
            body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        std::string_view rest = line.substr(eq + 1);
        std::string value = trim(rest.substr(0, rest.find('=')));
        while (!value.empty() && value.back() == ';') value.pop_back();
        if (key == "Route") {
            if (auto v = unifyIPAndNetmask(value); !v.empty()) append(r, "allowedIPsv4", v);
        } else if (key == "Ipv6Route") {
            append(r, "allowedIPsv6", value);
        } else if (key == "dns1" || key == "dns2") {
            if (value != "0.0.0.0") append(r, "dns", value);
        } else if (key == "GlobalIPv6Addr") {
            r["clientIPv6"] = value;
        } else if (key == "TunnelAllMode") {
            if (value == "1") r["krTunnelAll"] = 1;
        } else if (key == "dnsSuffixes") {
            append(r, "domainSuffixes", value);
        } else if (key == "AllowSaveUser" || key == "AllowSavePassword") {
            if (value == "1") r["krCacheUsernamePassword"] = --cache;
        } else if (key == "pppFrame") {
            if (value == "1") r["pppFrame"] = true;
        }
    }
    return dumpRecord(r, 1, '\t');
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
    if (parts.size() != 2) {
        logger::Errorf("Invalid format for ip and netmask {}\n", text);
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
        if (name.size() != 6 || strncasecmp(name.c_str(), "cookie", 6) != 0) continue;
        std::string_view v = value;
        while (!v.empty()) {
            auto semi = v.find(';');
            std::string pair = trim(v.substr(0, semi));
            v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
            if (pair.rfind("swap=", 0) == 0) return pair.substr(5);
        }
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace tunnel
