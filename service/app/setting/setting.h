// The settings requests of the local protocol and the writers of the settings file.
//
// The file is read again by every reader (nothing is cached) and replaced whole by every write, under
// the settings lock of the process, which every read takes too (Store::GetConfig, Get and the
// GetConfig of a path); nothing else is taken under that lock except the log's. An update is one
// read-modify-write and one write of the file for all its members, so a reader sees the record before
// it or after it, never a mix. Reads open the file read-only: a read-only folder fails only writes.
// The service owns one Store of the settings path; a test makes its own on a temporary folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"
#include "common/kv/owner.h"
#include "common/kv/line_budget.h"
#include "service/app/setting/config.h"

namespace setting {

// The settings file of one path and its listeners.
class Store {
  public:
    explicit Store(std::string path = kSettingFile);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& Path() const { return path_; }

    // Creates the file with the defaults (folders 0755, file 0600) when it is missing. An existing
    // file is left as it is, even when broken.
    kv::Result<void> Init();
    // Reads and decodes the file (the stored proxy password stays encrypted).
    kv::Result<Config> GetConfig();

    // GetSettingRequest: {"setting":"name,name"} -> {"status":0,"content":{"config":{...}}}. `asker`
    // is the request's uid: a reply to anyone but root has the proxy password left out.
    std::string Get(std::string_view requestJson, uid_t asker);
    // SetSettingRequest: any members of Config -> {"status":0,"content":{}}, in one write of the file;
    // listeners are called, after it and without the lock, only when every given member was written.
    // The settings are the whole service's, read by every user's login: an update from anyone but
    // root is refused ("settingRootOnly") and writes nothing.
    std::string Update(std::string_view requestJson, uid_t asker);

    // Listeners called after every successful update with the members the update carried.
    void OnSettingUpdated(Listener listener);
    // Calls every listener, in the order of registration, with `config`.
    void triggerSettingUpdatedHooks(const Config& config);

    // Each setter reads the file, changes its one member and replaces the file (ending with a line
    // feed), all under the settings lock.
    kv::Result<void> setDebugOn(bool value);
    kv::Result<void> setMTU(std::uint64_t value);
    // `proxy` replaces the stored record whole; its password is taken as clear text and stored
    // encrypted.
    kv::Result<void> setProxy(Proxy proxy);
    kv::Result<void> setForceTls12Only(bool value);
    kv::Result<void> setDisableZorvik(bool value);
    kv::Result<void> setUseBrowser(const std::string& value);

  private:
    kv::Result<void> apply(const Config& update);
    static kv::Result<void> applyProxy(Config& config, Proxy proxy);

    const std::string path_;
    std::mutex listenersLock_;         // filled at start-up, read afterwards
    std::vector<Listener> listeners_;  // guarded by `listenersLock_`
    // Any member may send updates by the thousand a second, each writing a line for each of its
    // members: the lines of at most kLoggedUpdates updates a second are written, the others counted;
    // root's updates (run in root's logger::RequestScope) always write theirs and are not counted.
    static constexpr std::uint64_t kLoggedUpdates = 5;
    kv::LineBudget updateLines_{kLoggedUpdates};
};

// Trims the blanks around the server (in place) and accepts a host name, an IPv4 address, a name
// with a port, a bracketed IPv6 address or an empty server.
bool validateProxy(Proxy& proxy);

}  // namespace setting
