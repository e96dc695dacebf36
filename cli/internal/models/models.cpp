/*
 * Turns the JSON of the local protocol into typed records and back, and formats those records for
 * the console. The decoders share one pattern: jsontext::DecodeRecord makes the record and a
 * lambda binds JSON member names to its fields. Protocol and browser values are kept in their wire
 * spelling and become labels only when printed. The Print methods build on the label functions,
 * the byte, rate and time formatters, Printable and RenderTable, while the JSON writers give the
 * raw values.
 */
#include "cli/internal/models/models.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cli/internal/models/printable.h"
#include "cli/internal/models/table.h"
#include "common/jsontext/jsontext.h"
#include "common/jsontext/members.h"
#include "common/kv/utf8.h"

namespace models {

kv::Result<Json> ParseJson(std::string_view text) {
    return jsontext::Parse(text);
}

// The list starts as null and is replaced only when both "content" and "profiles" are found.
// DecodeOwnList reads null as an empty list, so text that does not parse and a reply without
// profiles give the same empty result; an error can come only from a "profiles" value that is
// there but does not decode.
kv::Result<std::vector<VPNProfile>> DecodeProfileReply(std::string_view reply) {
    Json list;
    if (auto j = ParseJson(reply); j && j->is_object()) {
        const auto content = j->find("content");
        if (content != j->end() && content->is_object()) {
            const auto profiles = content->find("profiles");
            if (profiles != content->end()) list = *profiles;
        }
    }
    return DecodeOwnList<VPNProfile>(list, &DecodeProfile);
}

kv::Result<VPNProfile> DecodeProfile(const Json& j) {
    return jsontext::DecodeRecord<VPNProfile>(j, "VPNProfile", [](jsontext::Members& r, VPNProfile& p) {
        r.Text("id", p.id);
        // The field has another name than its member because "default" is a C++ keyword. It is
        // read as text, so the service has to send the string "true" and not the JSON literal.
        r.Text("default", p.isDefault);
        r.Text("name", p.name);
        r.Text("server", p.server);
        r.Text("host", p.host);
        r.Text("port", p.port);
        r.Text("username", p.username);
        r.Text("password", p.password);
        r.Text("domain", p.domain);
        r.Text("domainType", p.domainType);
        r.Text("protocol", p.protocol);
        r.Text("clientCert", p.clientCert);
        r.Text("trustCert", p.trustCert);
        r.Text("connectNoticeMD5", p.connectNoticeMD5);
        // When the member is absent the field keeps kOwnEntry, its initial value.
        r.Int("owner", p.owner);
    });
}

kv::Result<Domain> DecodeDomain(const Json& j) {
    return jsontext::DecodeRecord<Domain>(j, "Domain", [](jsontext::Members& r, Domain& d) {
        r.Text("domainId", d.domainId);
        r.Text("domainName", d.domainName);
        r.Text("domainType", d.domainType);
        r.Text("portalName", d.portalName);
    });
}

kv::Result<ClientCert> DecodeClientCert(const Json& j) {
    return jsontext::DecodeRecord<ClientCert>(j, "ClientCert", [](jsontext::Members& r, ClientCert& cc) {
        r.Int("id", cc.id);
        r.Text("subject", cc.subject);
        r.Text("issuer", cc.issuer);
        r.Text("thumbprint", cc.thumbprint);
        r.Int("expirationTime", cc.expirationTime);
        r.Int("owner", cc.owner);
    });
}

kv::Result<ServerCert> DecodeServerCert(const Json& j) {
    return jsontext::DecodeRecord<ServerCert>(j, "ServerCert", [](jsontext::Members& r, ServerCert& s) {
        r.Text("thumbprint", s.thumbprint);
        r.Text("issueTo", s.issueTo);
        r.Text("issueBy", s.issueBy);
        r.Text("validFrom", s.validFrom);
        r.Text("validTo", s.validTo);
        r.Text("certInfo", s.certInfo);
        r.Text("rawCert", s.rawCert);
    });
}

kv::Result<Connection> DecodeConnection(const Json& j) {
    return jsontext::DecodeRecord<Connection>(j, "Connection", [](jsontext::Members& r, Connection& c) {
        r.Text("server", c.server);
        r.Text("proto", c.proto);
        r.Text("ipv4", c.ipv4);
        r.Text("ipv6", c.ipv6);
        r.Int("sentBytes", c.sentBytes);
        r.Int("recvBytes", c.recvBytes);
        r.Text("nameServers", c.nameServers);
        r.Text("domainSuffixes", c.domainSuffixes);
        r.Int("connectedSeconds", c.connectedSeconds);
        // The only field of these records that is read with Number: it is a double, while the
        // counters beside it are whole numbers.
        r.Number("throughput", c.throughput);
        r.Text("routesv4", c.routesv4);
        r.Text("routesv6", c.routesv6);
        r.Bool("tunnelAll", c.tunnelAll);
    });
}

kv::Result<Config> DecodeConfig(const Json& j) {
    return jsontext::DecodeRecord<Config>(j, "Config", [](jsontext::Members& r, Config& c) {
        r.Text("useBrowser", c.useBrowser);
        r.Int("mtu", c.mtu);
        r.Bool("forceTls12Only", c.forceTls12Only);
        r.Bool("disableZorvik", c.disableZorvik);
    });
}

kv::Result<ProxySetting> DecodeProxySetting(const Json& j) {
    return jsontext::DecodeRecord<ProxySetting>(j, "ProxySetting", [](jsontext::Members& r, ProxySetting& p) {
        r.Bool("enabled", p.enabled);
        r.Text("server", p.server);
        r.Text("port", p.port);
        r.Text("username", p.username);
        r.Text("password", p.password);
        r.Text("bypass", p.bypass);
    });
}

kv::Result<Info> DecodeInfo(const Json& j) {
    return jsontext::DecodeRecord<Info>(j, "Info", [](jsontext::Members& r, Info& i) {
        r.Text("copyright", i.copyright);
        r.Text("version", i.version);
        r.Text("string", i.string);
        r.Text("buildDate", i.buildDate);
    });
}

kv::Result<Message> DecodeMessage(const Json& j) {
    return jsontext::DecodeRecord<Message>(j, "Message", [](jsontext::Members& r, Message& m) {
        r.Text("messageToken", m.messageToken);
        r.Text("defaultMessage", m.defaultMessage);
        r.Text("messageValues", m.messageValues);
    });
}

// Text that is not JSON returns the parser's error unchanged; otherwise the overload above decodes
// the parsed value.
kv::Result<Message> DecodeMessage(std::string_view text) {
    auto j = ParseJson(text);
    if (!j) return std::unexpected(j.error());
    return DecodeMessage(*j);
}

// Json is an ordered_json, so the order of the statements is the order of the members in the text,
// and moving a line changes the output. The owner is left out because it only describes entries of
// a received list.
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
    // The replace handler matters: by default dump throws on a string that is not valid UTF-8.
    // Here such bytes in any member become replacement characters, and only the name is put right
    // afterwards.
    std::string text = ToJson(p).dump(-1, ' ', false, Json::error_handler_t::replace);
    // A name that is not UTF-8 goes out with its own bytes, not with replacement characters, so
    // that the service sees, and refuses, the name the user typed.
    if (!kv::ValidUtf8(p.name)) {
        // If Set fails, the text from dump is kept, so the function still returns valid JSON, with
        // replacement characters in the name.
        if (auto raw = jsontext::Set(text, "name", jsontext::Quote(p.name))) text = std::move(*raw);
    }
    return text;
}

// A new protocol needs an entry here, a kProto constant, a case in ProtocolString, ProtocolLabel
// and ProtocolAlias, and a place in the loop of StringToProtocol; nothing derives one of these
// from another.
const std::vector<std::string> AvailableProtocols = {"auto", "sslvpn", "wireguard", "dtlsvpn"};

// Expects the wire value exactly: "sslvpn" gives "TLS", but "tls" gives "Unknown Protocol",
// because aliases are resolved only by StringToProtocol.
std::string ProtocolString(std::string_view p) {
    if (p == kProtoAuto) return "Auto";
    if (p == kProtoSslvpn) return "TLS";
    if (p == kProtoDtlsvpn) return "DTLS";
    if (p == kProtoWireguard) return "WireGuard";
    return "Unknown Protocol";
}

// Differs from ProtocolString in naming the transport of the TLS and DTLS protocols;
// Connection::Print shows this form.
std::string ProtocolLabel(std::string_view p) {
    if (p == kProtoAuto) return "Auto";
    if (p == kProtoSslvpn) return "TLS (TCP)";
    if (p == kProtoDtlsvpn) return "DTLS (UDP)";
    if (p == kProtoWireguard) return "WireGuard";
    return "Unknown Protocol";
}

// Aliases have to be in lower case, since StringToProtocol lowers its input before it compares. An
// unknown value has no aliases.
std::vector<std::string> ProtocolAlias(std::string_view p) {
    if (p == kProtoAuto) return {"auto"};
    if (p == kProtoSslvpn) return {"tls", "sslvpn"};
    if (p == kProtoDtlsvpn) return {"dtls", "dtlsvpn"};
    if (p == kProtoWireguard) return {"wireguard"};
    return {};
}

// Matches whole aliases without regard to case: "DtLs" is lowered to "dtls", which is found among
// the aliases of kProtoDtlsvpn, so "dtlsvpn" is returned. Blanks are not trimmed and prefixes do
// not count. Input that matches nothing gives "auto", so a caller cannot tell a mistyped name from
// a chosen "auto".
std::string StringToProtocol(std::string_view text) {
    std::string lower(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which bytes from 0x80 up can be as plain char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view p : {kProtoAuto, kProtoSslvpn, kProtoDtlsvpn, kProtoWireguard}) {
        auto aliases = ProtocolAlias(p);
        if (std::find(aliases.begin(), aliases.end(), lower) != aliases.end()) return std::string(p);
    }
    return std::string(kProtoAuto);
}

namespace {
// The views point at string literals, which live as long as the program, so the table owns
// nothing.
struct BrowserName {
    std::string_view value, label;
};
// BrowserLabel and IsNamedBrowser both search this table, so an entry added here is known to both.
// The array size has to be raised with it.
constexpr std::array<BrowserName, 5> kBrowsers{{{"opera", "Opera"},
                                                {"firefox", "Firefox"},
                                                {"brave-browser", "Brave"},
                                                {"google-chrome", "Google Chrome"},
                                                {"microsoft-edge", "Microsoft Edge"}}};
}  // namespace

// Anything outside the table, the empty string included, is labelled as the default browser.
std::string BrowserLabel(std::string_view b) {
    for (const auto& e : kBrowsers)
        if (e.value == b) return std::string(e.label);
    return "Default Browser";
}

bool IsNamedBrowser(std::string_view b) {
    return std::any_of(kBrowsers.begin(), kBrowsers.end(), [&](const auto& e) { return e.value == b; });
}

// Tests the limits from the largest down and picks the unit before rounding. So 1048575, one byte
// short of a MB, is divided by 1024 to 1023.999 and prints as "1024.00 KB". Counts below 1024
// print whole, without decimals, and TB is the last unit, so larger counts just get a longer
// number.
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
    // The second condition stops at the last unit, which keeps the index inside kUnits: 1024 to
    // the sixth power is divided five times and prints as "1024.00 PB/Sec". 1536 is divided once
    // and prints as "1.50 KB/Sec".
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
    // Zero has to be caught here, because the loop below skips parts that are zero and would
    // return an empty string.
    if (seconds == 0 || seconds > kMaxSeconds) return "0 seconds";
    // Each remainder drops the larger units first. For 90061: 90061 / 86400 is 1 day, the
    // remaining 3661 / 3600 is 1 hour, 90061 % 3600 is 61 and gives 1 minute, and 90061 % 60 is 1
    // second.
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
    // Values pass through Printable because the names and addresses come from outside; the label
    // is padded to 16 columns so that the colons line up.
    auto row = [](std::string_view label, std::string_view value) {
        return fmt::format("{:<16}: {}\n", label, Printable(value));
    };
    std::string out = "Koravel has been connected.\n";
    out += "\n";
    out += row("Server", server);
    out += row("Protocol", ProtocolLabel(proto));
    out += row("IPv4 Address", ipv4);
    out += row("IPv6 Address", ipv6);
    // With the whole traffic tunnelled the route lists are not shown. A family without an address
    // gets an empty value, since nothing of that family goes through the tunnel mode shown.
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

// Gives the raw values, such as "sslvpn" and plain byte counts, where Print gives labels and
// units. The replace handler keeps dump from throwing on text that is not valid UTF-8.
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
    // Some descriptions are wider than the 30 columns at which RenderTable wraps; without wrapping
    // each property stays on one line.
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
    out += fmt::format("{:<10}: {}\n", "Server", Printable(server));
    out += fmt::format("{:<10}: {}\n", "Port", Printable(port));
    out += fmt::format("{:<10}: {}\n", "Username", Printable(username));
    // One star stands for each byte of the password, so "12345" shows as five stars and an empty
    // password as an empty value.
    out += fmt::format("{:<10}: {}\n", "Password", std::string(password.size(), '*'));
    out += fmt::format("{:<10}: {}\n\n", "Bypass", Printable(bypass));
    return out;
}

}  // namespace models
