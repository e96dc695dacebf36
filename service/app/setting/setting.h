// The settings requests of the local protocol and the writers of the settings file.
//
// The file is read again by every reader (nothing is cached) and replaced whole by every write, under
// the settings lock; nothing else is taken under that lock except the log's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/app/setting/config.h"
#include "common/kv/error.h"

namespace setting {

// Stores the settings path for Get, Update and the setters, and creates the file with the defaults
// (folders 0755, file 0600) when it is missing. An existing file is left as it is, even when broken.
kv::Result<void> InitConfig(const std::string& path = kSettingFile);

// GetSettingRequest: {"setting":"name,name"} -> {"status":0,"content":{"config":{...}}}.
std::string Get(std::string_view requestJson);
// SetSettingRequest: any members of Config -> {"status":0,"content":{}}; listeners are called only
// when every given member was written.
std::string Update(std::string_view requestJson);

// Trims the blanks around the server (in place) and accepts a host name, an IPv4 address, a name
// with a port, a bracketed IPv6 address or an empty server.
bool validateProxy(Proxy& proxy);

// Calls every listener, in the order of registration, with `config`.
void triggerSettingUpdatedHooks(const Config& config);

namespace detail {

// Each setter reads the file, changes its one member and replaces the file (ending with a line feed).
kv::Result<void> setDebugOn(bool value);
kv::Result<void> setMTU(std::uint64_t value);
// `proxy` replaces the stored record whole; its password is taken as clear text and stored encrypted.
kv::Result<void> setProxy(Proxy proxy);
kv::Result<void> setForceTls12Only(bool value);
kv::Result<void> setDisableZorvik(bool value);
kv::Result<void> setUseBrowser(const std::string& value);

}  // namespace detail

}  // namespace setting
