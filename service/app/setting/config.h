// The settings record kept in "/etc/Veltrane/Koravel/Config/setting.json".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"

namespace setting {

inline constexpr const char* kSettingFile = "/etc/Veltrane/Koravel/Config/setting.json";

// The proxy record; every member is always written. In the file `password` is the encrypted text,
// in requests and named Get replies it is the clear password.
struct Proxy {
    bool enabled = false;
    std::string server;
    std::string port;
    std::string username;
    std::string password;
    std::string bypass;

    // The record as tab-indented JSON (only for log lines).
    std::string String() const;
};

// Every member is optional: an absent member is not written and means "not given".
struct Config {
    std::optional<bool> debugOn;
    std::optional<std::uint64_t> mtu;
    std::optional<Proxy> proxy;
    std::optional<bool> forceTls12Only;
    std::optional<bool> disableZorvik;
    std::optional<std::string> useBrowser;
};

// JSON forms, members in the record's order. FromJson refuses wrong types (a negative or fractional
// mtu, a text for a boolean); members it does not know are ignored.
nlohmann::ordered_json ToJson(const Config& config);
nlohmann::ordered_json ToJson(const Proxy& proxy);
kv::Result<Config> FromJson(const nlohmann::ordered_json& json);
kv::Result<Proxy> ProxyFromJson(const nlohmann::ordered_json& json);

// Reads and decodes the file at `path` (the stored proxy password stays encrypted), read-only and under
// the settings lock of the process (setting.h). For readers that are given the path.
kv::Result<Config> GetConfig(const std::string& path = kSettingFile);

// Listeners of a Store, called after every successful update with the members the update carried.
using Listener = std::function<void(const Config&)>;

}  // namespace setting
