// The JSON forms of the settings record.
#include <exception>

#include "service/app/setting/config.h"

namespace setting {
namespace {

using Json = nlohmann::ordered_json;

// Member names, in the record's order.
constexpr const char* kDebugOn = "debugOn";
constexpr const char* kMtu = "mtu";
constexpr const char* kProxy = "proxy";
constexpr const char* kForceTls12Only = "forceTls12Only";
constexpr const char* kDisableZorvik = "disableZorvik";
constexpr const char* kUseBrowser = "useBrowser";

// Members of the nested object under "proxy". Reading and writing share these names, so changing
// one makes the values already stored under the old name count as unknown and be ignored.
constexpr const char* kEnabled = "enabled";
constexpr const char* kServer = "server";
constexpr const char* kPort = "port";
constexpr const char* kUsername = "username";
constexpr const char* kPassword = "password";
constexpr const char* kBypass = "bypass";

// A member that is missing or null counts as not given.
const Json* member(const Json& json, const char* name) {
    // The pointer returned below points into `json`, so it is valid only while that document lives
    // unchanged.
    auto it = json.find(name);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

// Names the JSON type but never the value, so a mistyped password does not reach the error text.
// An mtu of -5 gives "cannot decode mtu as an unsigned integer from a JSON number".
std::unexpected<kv::Error> typeError(const char* name, const char* expected, const Json& value) {
    return kv::Fail(fmt::format("cannot decode {} as {} from a JSON {}", name, expected, value.type_name()));
}

// An absent member is a success that leaves `out` untouched, so the caller's earlier value stays.
kv::Result<void> readBool(const Json& json, const char* name, std::optional<bool>& out) {
    const Json* v = member(json, name);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return typeError(name, "a boolean", *v);
    out = v->get<bool>();
    return {};
}

kv::Result<void> readText(const Json& json, const char* name, std::optional<std::string>& out) {
    const Json* v = member(json, name);
    if (v == nullptr) return {};
    if (!v->is_string()) return typeError(name, "a text", *v);
    out = v->get<std::string>();
    return {};
}

}  // namespace

Json ToJson(const Proxy& proxy) {
    Json json = Json::object();
    json[kEnabled] = proxy.enabled;
    json[kServer] = proxy.server;
    json[kPort] = proxy.port;
    json[kUsername] = proxy.username;
    json[kPassword] = proxy.password;
    json[kBypass] = proxy.bypass;
    return json;
}

Json ToJson(const Config& config) {
    // The ordered JSON type keeps insertion order, so the order of these statements is the order
    // of members in the output.
    Json json = Json::object();
    if (config.debugOn) json[kDebugOn] = *config.debugOn;
    if (config.mtu) json[kMtu] = *config.mtu;
    if (config.proxy) json[kProxy] = ToJson(*config.proxy);
    if (config.forceTls12Only) json[kForceTls12Only] = *config.forceTls12Only;
    if (config.disableZorvik) json[kDisableZorvik] = *config.disableZorvik;
    if (config.useBrowser) json[kUseBrowser] = *config.useBrowser;
    return json;
}

// Fills every member: one that is absent or null becomes false or an empty text. {"server":"a"}
// therefore gives a disabled proxy with no port and no password, and as Store::applyProxy replaces
// the stored record whole, such an update clears those members.
kv::Result<Proxy> ProxyFromJson(const Json& json) {
    if (!json.is_object()) return typeError(kProxy, "an object", json);
    Proxy proxy;
    std::optional<bool> enabled;
    std::optional<std::string> text;
    if (auto r = readBool(json, kEnabled, enabled); !r) return std::unexpected(r.error());
    proxy.enabled = enabled.value_or(false);
    for (auto [name, target] : {std::pair{kServer, &proxy.server}, std::pair{kPort, &proxy.port},
                                std::pair{kUsername, &proxy.username}, std::pair{kPassword, &proxy.password},
                                std::pair{kBypass, &proxy.bypass}}) {
        // `text` is shared by all rounds and readText leaves it alone for an absent member;
        // without the reset a missing port would take over the server's text.
        text.reset();
        if (auto r = readText(json, name, text); !r) return std::unexpected(r.error());
        *target = text.value_or("");
    }
    return proxy;
}

// The first member of a wrong type ends the decoding with its error, so no half-read Config gets
// out. An empty object is valid and gives a Config with nothing set.
kv::Result<Config> FromJson(const Json& json) {
    if (!json.is_object()) return typeError("the settings", "an object", json);
    Config config;
    if (auto r = readBool(json, kDebugOn, config.debugOn); !r) return std::unexpected(r.error());
    if (const Json* v = member(json, kMtu)) {
        // Only a non-negative integer without fraction or exponent: that is what number_unsigned holds.
        if (!v->is_number_unsigned()) return typeError(kMtu, "an unsigned integer", *v);
        config.mtu = v->get<std::uint64_t>();
    }
    if (const Json* v = member(json, kProxy)) {
        auto proxy = ProxyFromJson(*v);
        if (!proxy) return std::unexpected(proxy.error());
        config.proxy = std::move(*proxy);
    }
    if (auto r = readBool(json, kForceTls12Only, config.forceTls12Only); !r)
        return std::unexpected(r.error());
    if (auto r = readBool(json, kDisableZorvik, config.disableZorvik); !r) return std::unexpected(r.error());
    if (auto r = readText(json, kUseBrowser, config.useBrowser); !r) return std::unexpected(r.error());
    return config;
}

// The password is written as it stands, so a caller that logs the text masks it in a copy first,
// as Store::applyProxy does.
std::string Proxy::String() const {
    try {
        // dump throws on text that is not valid UTF-8; the empty result keeps a log line from
        // failing its caller.
        return ToJson(*this).dump(1, '\t');
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace setting
