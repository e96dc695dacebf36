#include "cli/internal/models/models.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cli/internal/models/table.h"

namespace models {

kv::Result<Json> ParseJson(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        return kv::Fail(e.what());
    }
}

namespace {

// Field readers: an absent or null member leaves the field as it is.
struct Reader {
    const Json& j;
    kv::Error err;
    bool ok = true;

    const Json* get(const char* name) {
        if (!ok || !j.is_object()) return nullptr;
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void fail(const char* name, const Json& v, const char* want) {
        ok = false;
        err =
            kv::Error(fmt::format("cannot decode member \"{}\": a {} is not {}", name, v.type_name(), want));
    }
    void text(const char* name, std::string& out) {
        if (const Json* v = get(name)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                fail(name, *v, "a text");
        }
    }
    void boolean(const char* name, bool& out) {
        if (const Json* v = get(name)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                fail(name, *v, "a boolean");
        }
    }
    template <class T>
    void integer(const char* name, T& out) {
        if (const Json* v = get(name)) {
            if (v->is_number_integer() &&
                (std::is_signed_v<T> || v->is_number_unsigned() || v->get<std::int64_t>() >= 0))
                out = v->get<T>();
            else
                fail(name, *v, "an integer");
        }
    }
    void number(const char* name, double& out) {
        if (const Json* v = get(name)) {
            if (v->is_number())
                out = v->get<double>();
            else
                fail(name, *v, "a number");
        }
    }
};

kv::Result<void> checkObject(const Json& j) {
    if (j.is_object() || j.is_null()) return {};
    return kv::Fail(fmt::format("cannot decode a {} as a record", j.type_name()));
}

template <class T>
kv::Result<T> finish(Reader& r, T value) {
    if (!r.ok) return std::unexpected(r.err);
    return value;
}

}  // namespace

kv::Result<VPNProfile> DecodeProfile(const Json& j) {
    if (auto c = checkObject(j); !c) return std::unexpected(c.error());
    VPNProfile p;
    Reader r{j, {}};
    r.text("id", p.id);
    r.text("default", p.isDefault);
    r.text("name", p.name);
    r.text("server", p.server);
    r.text("host", p.host);
    r.text("port", p.port);
    r.text("username", p.username);
    r.text("password", p.password);
    r.text("domain", p.domain);
    r.text("domainType", p.domainType);
    r.text("protocol", p.protocol);
    r.text("clientCert", p.clientCert);
    r.text("trustCert", p.trustCert);
    r.text("connectNoticeMD5", p.connectNoticeMD5);
    return finish(r, p);
}

kv::Result<Domain> DecodeDomain(const Json& j) {
    if (auto c = checkObject(j); !c) return std::unexpected(c.error());
    Domain d;
    Reader r{j, {}};
    r.text("domainId", d.domainId);
    r.text("domainName", d.domainName);
    r.text("domainType", d.domainType);
    r.text("portalName", d.portalName);
    return finish(r, d);
}

kv::Result<ClientCert> DecodeClientCert(const Json& j) {
    if (auto c = checkObject(j); !c) return std::unexpected(c.error());
    ClientCert cc;
    Reader r{j, {}};
    r.integer("id", cc.id);
    r.text("subject", cc.subject);
    r.text("issuer", cc.issuer);
    r.text("thumbprint", cc.thumbprint);
    r.integer("expirationTime", cc.expirationTime);
    return finish(r, cc);
}

kv::Result<ServerCert> DecodeServerCert(const Json& j) {
    if (auto c = checkObject(j); !c) return std::unexpected(c.error());
    ServerCert s;
    Reader r{j, {}};
    r.text("thumbprint", s.thumbprint);
    r.text("issueTo", s.issueTo);
    r.text("issueBy", s.issueBy);
    r.text("validFrom", s.validFrom);
    r.text("validTo", s.validTo);
    r.text("certInfo", s.certInfo);
    r.text("rawCert", s.rawCert);
    return finish(r, s);
}

kv::Result<Connection> DecodeConnection(const Json& j) {
    if (auto c = checkObject(j); !c) return std::unexpected(c.error());
    Connection c;
    Reader r{j, {}};
    r.text("server", c.server);
    r.text("proto", c.proto);
    r.text("ipv4", c.ipv4);
    r.text("ipv6", c.ipv6);
    r.integer("sentBytes", c.sentBytes);
    r.integer("recvBytes", c.recvBytes);
    r.text("nameServers", c.nameServers);
    r.text("domainSuffixes", c.domainSuffixes);
    r.integer("connectedSeconds", c.connectedSeconds);
    r.number("throughput", c.throughput);
    r.text("routesv4", c.routesv4);
    r.text("routesv6", c.routesv6);
    r.boolean("tunnelAll", c.tunnelAll);
    return finish(r, c);
}

kv::Result<Config> DecodeConfig(const Json& j) {
    if (auto c = checkObject(j); !c) return std::unexpected(c.error());
    Config c;
    Reader r{j, {}};
    r.text("useBrowser", c.useBrowser);
    r.integer("mtu", c.mtu);
    r.boolean("forceTls12Only", c.forceTls12Only);
    r.boolean("disableZorvik", c.disableZorvik);
    return finish(r, c);
}

kv::Result<ProxySetting> DecodeProxySetting(const Json& j) {
    if (auto c = checkObject(j); !c) return std::unexpected(c.error());
    ProxySetting p;
    Reader r{j, {}};
    r.boolean("enabled", p.enabled);
    r.text("server", p.server);
    r.text("port", p.port);
    r.text("username", p.username);
    r.text("password", p.password);
    r.text("bypass", p.bypass);
    return finish(r, p);
}

kv::Result<Info> DecodeInfo(const Json& j) {
    if (auto c = checkObject(j); !c) return std::unexpected(c.error());
    Info i;
    Reader r{j, {}};
    r.text("copyright", i.copyright);
    r.text("version", i.version);
    r.text("string", i.string);
    r.text("buildDate", i.buildDate);
    return finish(r, i);
}

kv::Result<Message> DecodeMessage(const Json& j) {
    if (auto c = checkObject(j); !c) return std::unexpected(c.error());
    Message m;
    Reader r{j, {}};
    r.text("messageToken", m.messageToken);
    r.text("defaultMessage", m.defaultMessage);
    r.text("messageValues", m.messageValues);
    return finish(r, m);
}

kv::Result<Message> DecodeMessage(std::string_view text) {
    auto j = ParseJson(text);
    if (!j) return std::unexpected(j.error());
    return DecodeMessage(*j);
}

Json ToJson(const VPNProfile& p) {
    Json j = Json::object();
    auto opt = [&](const char* name, const std::string& v) {
        if (!v.empty()) j[name] = v;
    };
    opt("id", p.id);
    opt("default", p.isDefault);
    j["name"] = p.name;
    j["server"] = p.server;
    j["host"] = p.host;
    opt("port", p.port);
    opt("username", p.username);
    opt("password", p.password);
    opt("domain", p.domain);
    opt("domainType", p.domainType);
    opt("protocol", p.protocol);
    opt("clientCert", p.clientCert);
    opt("trustCert", p.trustCert);
    opt("connectNoticeMD5", p.connectNoticeMD5);
    return j;
}

std::string ToCompact(const VPNProfile& p) {
    return ToJson(p).dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::vector<std::string> AvailableProtocols = {"auto", "sslvpn", "wireguard", "dtlsvpn"};

std::string ProtocolString(std::string_view p) {
    if (p == kProtoAuto) return "Auto";
    if (p == kProtoSslvpn) return "TLS";
    if (p == kProtoDtlsvpn) return "DTLS";
    if (p == kProtoWireguard) return "WireGuard";
    return "Unknown Protocol";
}

std::string ProtocolLabel(std::string_view p) {
    if (p == kProtoAuto) return "Auto";
    if (p == kProtoSslvpn) return "TLS (TCP)";
    if (p == kProtoDtlsvpn) return "DTLS (UDP)";
    if (p == kProtoWireguard) return "WireGuard";
    return "Unknown Protocol";
}

std::vector<std::string> ProtocolAlias(std::string_view p) {
    if (p == kProtoAuto) return {"auto"};
    if (p == kProtoSslvpn) return {"tls", "sslvpn"};
    if (p == kProtoDtlsvpn) return {"dtls", "dtlsvpn"};
    if (p == kProtoWireguard) return {"wireguard"};
    return {};
}

std::string StringToProtocol(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view p : {kProtoAuto, kProtoSslvpn, kProtoDtlsvpn, kProtoWireguard}) {
        auto aliases = ProtocolAlias(p);
        if (std::find(aliases.begin(), aliases.end(), lower) != aliases.end()) return std::string(p);
    }
    return std::string(kProtoAuto);
}

namespace {
struct BrowserName {
    std::string_view value, label;
};
constexpr std::array<BrowserName, 5> kBrowsers{{{"opera", "Opera"},
                                                {"firefox", "Firefox"},
                                                {"brave-browser", "Brave"},
                                                {"google-chrome", "Google Chrome"},
                                                {"microsoft-edge", "Microsoft Edge"}}};
}  // namespace

std::string BrowserLabel(std::string_view b) {
    for (const auto& e : kBrowsers)
        if (e.value == b) return std::string(e.label);
    return "Default Browser";
}

bool IsNamedBrowser(std::string_view b) {
    return std::any_of(kBrowsers.begin(), kBrowsers.end(), [&](const auto& e) { return e.value == b; });
}

std::string formatBytes(std::int64_t n) {
    constexpr double kKB = 1024.0;
    constexpr std::int64_t kMB = 1LL << 20, kGB = 1LL << 30, kTB = 1LL << 40;
    if (n >= kTB) return fmt::format("{:.2f} TB", static_cast<double>(n) / static_cast<double>(kTB));
    if (n >= kGB) return fmt::format("{:.2f} GB", static_cast<double>(n) / static_cast<double>(kGB));
    if (n >= kMB) return fmt::format("{:.2f} MB", static_cast<double>(n) / static_cast<double>(kMB));
    if (n < 1024) return fmt::format("{} bytes", n);
    return fmt::format("{:.2f} KB", static_cast<double>(n) / kKB);
}

std::string formatThroughput(double v) {
    static constexpr std::array<const char*, 6> kUnits{"B", "KB", "MB", "GB", "TB", "PB"};
    std::size_t unit = 0;
    while (v >= 1024 && unit + 1 < kUnits.size()) {
        v /= 1024;
        ++unit;
    }
    return fmt::format("{:.2f} {}/Sec", v, kUnits[unit]);
}

std::string formatTimer(std::uint64_t seconds) {
    // Seconds beyond what a nanosecond count of 64 bits holds cannot be timed.
    constexpr std::uint64_t kMaxSeconds =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000000ULL;
    if (seconds == 0 || seconds > kMaxSeconds) return "0 seconds";
    const std::uint64_t parts[4] = {seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60,
                                    seconds % 60};
    const char* names[4] = {"day", "hour", "minute", "second"};
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] == 0) continue;
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {}{}", parts[i], names[i], parts[i] >= 2 ? "s" : "");
    }
    return out;
}

std::string Connection::Print() const {
    auto row = [](std::string_view label, std::string_view value) {
        return fmt::format("{:<16}: {}\n", label, value);
    };
    std::string out = "Koravel has been connected.\n";
    out += "\n";
    out += row("Server", server);
    out += row("Protocol", ProtocolLabel(proto));
    out += row("IPv4 Address", ipv4);
    out += row("IPv6 Address", ipv6);
    if (tunnelAll) {
        out += row("IPv4 Routes", ipv4.empty() ? "" : "TunnelAll Mode");
        out += row("IPv6 Routes", ipv6.empty() ? "" : "TunnelAll Mode");
    } else {
        out += row("IPv4 Routes", routesv4);
        out += row("IPv6 Routes", routesv6);
    }
    out += row("DNS", nameServers);
    out += row("DNS Suffix", domainSuffixes);
    out += "\n";
    out += row("Sent", formatBytes(static_cast<std::int64_t>(sentBytes)));
    out += row("Recv", formatBytes(static_cast<std::int64_t>(recvBytes)));
    out += row("Throughput", formatThroughput(throughput));
    out += row("Connected", formatTimer(connectedSeconds));
    out += "\n";
    return out;
}

std::string Connection::PrintJson() const {
    Json j = Json::object();
    j["server"] = server;
    j["proto"] = proto;
    j["ipv4"] = ipv4;
    j["ipv6"] = ipv6;
    j["sentBytes"] = sentBytes;
    j["recvBytes"] = recvBytes;
    j["nameServers"] = nameServers;
    j["domainSuffixes"] = domainSuffixes;
    j["connectedSeconds"] = connectedSeconds;
    j["throughput"] = throughput;
    j["routesv4"] = routesv4;
    j["routesv6"] = routesv6;
    j["tunnelAll"] = tunnelAll;
    return j.dump(1, '\t', false, Json::error_handler_t::replace) + "\n";
}

std::string Config::Print() const {
    Table t;
    t.wrap = false;
    t.header = {"Index", "Property", "Value", "Description"};
    t.rows = {{"1", "MTU", std::to_string(mtu), "Valid value: 1000-9000, default is 1420"},
              {"2", "Use TLS 1.2 Only", forceTls12Only ? "Yes" : "No",
               "Must be enabled while using client certificate to authenticate"},
              {"3", "Disable auto upgrade", disableZorvik ? "Yes" : "No", "When admin allowed"},
              {"4", "Browser", BrowserLabel(useBrowser), "Browser for SAML authentication"}};
    return RenderTable(t);
}

std::string Config::ToJson() const {
    Json j = Json::object();
    j["useBrowser"] = useBrowser;
    j["mtu"] = mtu;
    j["forceTls12Only"] = forceTls12Only;
    j["disableZorvik"] = disableZorvik;
    return j.dump();
}

std::string ProxySetting::Print() const {
    std::string out = "The proxy setting is: ";
    out += fmt::format("\n{:<10}: {}\n", "Enabled", enabled);
    out += fmt::format("{:<10}: {}\n", "Server", server);
    out += fmt::format("{:<10}: {}\n", "Port", port);
    out += fmt::format("{:<10}: {}\n", "Username", username);
    out += fmt::format("{:<10}: {}\n", "Password", std::string(password.size(), '*'));
    out += fmt::format("{:<10}: {}\n\n", "Bypass", bypass);
    return out;
}

}  // namespace models
