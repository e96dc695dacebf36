// The VPN parameters' decoding: the record's members in their written order, the appliance's raw
// parameters of either dialect (the JSON API's reply, the body of a CGI launcher page) into the
// record, and the record's JSON forms.
#include <array>
#include <exception>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/jsontext/members.h"
#include "service/app/tunnel/params.h"

namespace tunnel {
namespace {

using Json = nlohmann::ordered_json;

// The kind decides the JSON type a member must have, its default, and whether it may be absent
// from the record. OptInt and OptBool are the kinds that may be absent.
enum class Kind { Text, Int, OptInt, Any, OptBool };
// One row drives the defaults, the decoding and both conversions. Text, Int and OptInt need their
// matching pointer set, as it is followed unchecked. Any and OptBool have none: the switches name
// secondaryProtocol and pppFrame directly, so a second member of either kind would land in the
// same field.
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

// Gives every member that must be present a value of its kind, which is what lets later code read
// texts and integers without looking for them first.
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
            // Left out on purpose, so that absence keeps meaning "not sent" up to the
            // std::optional fields.
            case Kind::OptInt:
            case Kind::OptBool:
                break;
        }
    }
    return j;
}

// Appends in place: a page of many lines costs its length, not its length times its lines.
void append(Json& record, const char* name, const std::string& value) {
    // Needs the member to be a text already, as zeroRecord leaves it; otherwise this throws.
    // Adding "a" and then "b" to an empty member gives "a", then "a,b".
    auto& cur = record[name].get_ref<std::string&>();
    if (!cur.empty()) cur += ',';
    cur += value;
}

}  // namespace

Json ToJson(const VpnParams& p) {
    // An ordered object keeps the order of insertion, so the order of kMembers becomes the order
    // of the written JSON.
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

namespace detail {

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    // A text of blanks only has no first character to keep. Returning here keeps the "not found"
    // position out of the length computed below.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    // Both positions are inclusive, hence the +1: for "  a b " they are 2 and 4, and the three
    // characters "a b" remain.
    return std::string(s.substr(b, e - b + 1));
}

// Expects a record that decodeVpnParameter has checked, since reading a member of another kind
// throws. A member that is absent keeps the default of VpnParams, which for the optional ones is
// unset.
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

kv::Result<std::string> dumpRecord(const Json& record, int indent, char indentChar) {
    try {
        return record.dump(indent, indentChar);
    } catch (const std::exception& e) {
        // A text of the appliance that is not UTF-8.
        return kv::Fail(fmt::format("vpn parameters cannot be encoded: {}", e.what()));
    }
}

kv::Result<std::string> paramsFromLauncherPage(std::string_view page, const TunnelType& t) {
    // Compiled once, at the first call. The captured body may span lines and ends at the first
    // closing brace, so it cannot contain one; an empty body does not match and counts as not
    // found.
    static const RE2 kLauncher(R"(function krLauncherInit\(\)\s*\{([^}]+)\})");
    std::string group;
    if (!RE2::PartialMatch(page, kLauncher, &group)) return kv::Fail("vpn parameters not found");
    // Returns JSON text rather than a record, so a launcher page then passes through
    // finishVpnParams just as an API reply does.
    return parseVpnParametersCGI(trim(group), t.preferred, t.allowed, t.detectHosts);
}

kv::Result<Json> decodeVpnParameter(std::string_view raw) {
    // Refused past the parse bound before any copy: "secondaryProtocol" is copied whole.
    auto parsed = jsontext::Parse(raw);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& in = *parsed;
    if (!in.is_object()) return kv::Fail("vpn parameters are not a JSON object");
    // Starts from the defaults and copies over only the members listed in kMembers, so anything
    // else in the input is dropped. One member of the wrong kind fails the whole decoding.
    Json out = zeroRecord();
    for (const auto& m : kMembers) {
        auto it = in.find(m.name);
        // An explicit null is treated as if the member were not sent: "dns": null leaves the empty
        // text, and a null "pppFrame" stays absent.
        if (it == in.end() || it->is_null()) continue;
        switch (m.kind) {
            case Kind::Text:
                if (!it->is_string()) return kv::Fail(fmt::format("vpn parameter {} is not a text", m.name));
                out[m.name] = *it;
                break;
            case Kind::Int:
            case Kind::OptInt:
                // No conversion is attempted: for "serverPort", 443 is accepted, while "443" and
                // 443.0 are refused.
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
    // What is set here is decoded again by decodeVpnParameter, so each value must be of the kind
    // kMembers gives its member.
    Json r = zeroRecord();
    r["krCacheUsernamePassword"] = 3;
    r["krRouteAllTrafficInTunnel"] = 1;
    r["selectedProtocol"] = preferred;
    r["secondaryProtocol"] = allowed;
    r["detectHosts"] = detectHosts;
    // Lowered by one for each accepted "AllowSaveUser" or "AllowSavePassword" line: 3 with
    // neither, 2 with one of them, 1 with both. The value 2 does not tell which of the two was
    // allowed.
    std::int64_t cache = 3;
    std::size_t pos = 0;
    // A position equal to the size is still a valid, empty last line, as after a final line end.
    // The loop therefore ends by stepping to size + 1.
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
        // Keys are compared exactly, letter case included, and unknown ones are ignored. Repeated
        // routes add up in page order; one that unifyIPAndNetmask rejects is skipped without
        // failing the page.
        if (key == "Route") {
            if (auto v = unifyIPAndNetmask(value); !v.empty()) append(r, "allowedIPsv4", v);
        } else if (key == "Ipv6Route") {
            append(r, "allowedIPsv6", value);
        } else if (key == "dns1" || key == "dns2") {
            if (value != "0.0.0.0") append(r, "dns", value);
        } else if (key == "GlobalIPv6Addr") {
            // Assigned rather than appended, so the last such line wins. Without one the address
            // stays empty, and finishVpnParams then clears the collected IPv6 routes unless all
            // traffic is tunnelled.
            r["clientIPv6"] = value;
        } else if (key == "TunnelAllMode") {
            if (value == "1") r["krTunnelAll"] = 1;
        } else if (key == "dnsSuffixes") {
            append(r, "domainSuffixes", value);
        } else if (key == "AllowSaveUser" || key == "AllowSavePassword") {
            if (value == "1") r["krCacheUsernamePassword"] = --cache;
        } else if (key == "pppFrame") {
            // Any other value leaves the member absent, not false.
            if (value == "1") r["pppFrame"] = true;
        }
    }
    // The indentation carries no meaning, as the text is parsed again. A page value that is not
    // UTF-8 comes out as a failure at this step.
    return dumpRecord(r, 1, '\t');
}

}  // namespace detail
}  // namespace tunnel
