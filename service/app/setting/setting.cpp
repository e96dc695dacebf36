#include "service/app/setting/setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "common/jsontext/members.h"
#include "common/kv/files.h"
#include "service/locale/locale.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/crypto/secrets.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace setting {
namespace {

using Json = nlohmann::ordered_json;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0755;

constexpr int kStatusOk = 0;
constexpr int kStatusFailed = 1;

constexpr const char* kSettingInvalidJson = "settingInvalidJson";
constexpr const char* kSettingGetConfigFailed = "settingGetConfigFailed";
constexpr const char* kSettingSetConfigFailed = "settingSetConfigFailed";
constexpr const char* kSettingRootOnly = "settingRootOnly";

constexpr const char* kErrWrongConfigPath = "wrong config path";
constexpr const char* kErrInvalidProxyAddress = "invalid proxy address";

constexpr const char* kRequestSetting = "setting";
// In log lines the proxy password is shown only as this text.
constexpr const char* kMaskedPassword = "********";

// Parse errors are reported by position only: the library's message quotes the input, and a
// request may carry a password.
kv::Result<Json> parseJson(std::string_view text) {
    return jsontext::Parse(text);
}

// The settings lock of the process: every read of a settings file and every update's
// read-modify-write, in every Store and through the path alone. The last lock of the service: only
// the log's locks are taken under it.
std::mutex& settingsLock() {
    static std::mutex lock;
    return lock;
}

// Opened for reading only (a read-only folder still answers every read), never created: a missing
// file is an error for every reader. Only a regular file of at most kMaxSmallStoreBytes is read;
// anything else at the path is a broken file.
kv::Result<std::string> readFile(const std::string& path) {
    return kv::ReadRegularFile(path, kv::kMaxSmallStoreBytes);
}

// Caller holds the settings lock.
kv::Result<Config> readConfigLocked(const std::string& path) {
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    auto json = parseJson(*text);
    if (!json) return std::unexpected(json.error());
    return FromJson(*json);
}

// The file's layout: one member per line, a tab per level, ": " after each name.
kv::Result<std::string> encodeFile(const Config& config) {
    try {
        return ToJson(config).dump(1, '\t');
    } catch (const std::exception& e) {
        return kv::Fail(e.what());
    }
}

// Caller holds the settings lock. Replaced whole, so a crash never leaves a partial file.
kv::Result<void> writeConfigLocked(const std::string& path, const Config& config) {
    auto text = encodeFile(config);
    if (!text) return std::unexpected(text.error());
    *text += '\n';
    return kv::WriteFileAtomic(path, *text, kFileMode);
}

Config defaults() {
    Config config;
    config.debugOn = false;
    config.mtu = 1420;
    config.proxy = Proxy{};
    config.forceTls12Only = false;
    config.disableZorvik = false;
    config.useBrowser = "default";
    return config;
}

std::string encodeReply(const Json& reply) {
    try {
        return reply.dump();
    } catch (const std::exception& e) {
        logger::Errorf("Failed to marshal response, the err is {}\n", e.what());
        return "{}";
    }
}

std::string failureReply(const char* messageId) {
    Json content = Json::object();
    content["defaultMessage"] = locale::Translate(messageId);
    Json reply = Json::object();
    reply["status"] = kStatusFailed;
    reply["content"] = std::move(content);
    return encodeReply(reply);
}

std::string successReply(Json content) {
    Json reply = Json::object();
    reply["status"] = kStatusOk;
    reply["content"] = std::move(content);
    return encodeReply(reply);
}

std::string trimBlanks(const std::string& text) {
    constexpr const char* kBlanks = " \t\n\v\f\r";
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Splits at every ","; parts are kept as they are (blanks count).
std::vector<std::string_view> splitNames(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto comma = text.find(',');
        parts.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return parts;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

kv::Result<Config> GetConfig(const std::string& path) {
    std::lock_guard lock(settingsLock());
    return readConfigLocked(path);
}

Store::Store(std::string path) : path_(std::move(path)) {}

kv::Result<Config> Store::GetConfig() {
    std::lock_guard lock(settingsLock());
    return readConfigLocked(path_);
}

// One update: under the settings lock, one read of the file, each member that `update` carries set in
// the record's order (each logs its line; one that fails leaves its member as it was), and one write
// of the whole record when any member was set. Returns the last failure.
kv::Result<void> Store::apply(const Config& update) {
    std::lock_guard lock(settingsLock());
    auto config = readConfigLocked(path_);
    if (!config) {
        logger::Errorf("Failed to get config, the err is {}\n", config.error());
        return std::unexpected(config.error());
    }
    std::optional<kv::Error> lastError;
    bool changed = false;
    if (update.debugOn) {
        config->debugOn = *update.debugOn;
        logger::Infof("Set debugOn to {} successfully\n", *update.debugOn);
        changed = true;
    }
    if (update.mtu) {
        config->mtu = *update.mtu;
        logger::Infof("Set MTU to {} successfully\n", *update.mtu);
        changed = true;
    }
    if (update.proxy) {
        if (auto r = applyProxy(*config, *update.proxy); !r)
            lastError = r.error();
        else
            changed = true;
    }
    if (update.forceTls12Only) {
        config->forceTls12Only = *update.forceTls12Only;
        logger::Infof("Set forceTls12Only to {} successfully\n", *update.forceTls12Only);
        changed = true;
    }
    if (update.disableZorvik) {
        config->disableZorvik = *update.disableZorvik;
        logger::Infof("Set disableZorvik to {} successfully\n", *update.disableZorvik);
        changed = true;
    }
    if (update.useBrowser) {
        config->useBrowser = *update.useBrowser;
        logger::Infof("Set Browser to {} successfully\n", mask::ForLog(*update.useBrowser));
        changed = true;
    }
    if (changed) {
        if (auto w = writeConfigLocked(path_, *config); !w) lastError = w.error();
    }
    if (lastError) return std::unexpected(*lastError);
    return {};
}

void Store::OnSettingUpdated(Listener listener) {
    std::lock_guard lock(listenersLock_);
    listeners_.push_back(std::move(listener));
}

void Store::triggerSettingUpdatedHooks(const Config& config) {
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(listenersLock_);
        listeners = listeners_;
    }
    for (const auto& listener : listeners) {
        if (!listener) continue;
        try {
            listener(config);
        } catch (const std::exception& e) {
            logger::Errorf("Settings listener failed: {}\n", e.what());
        }
    }
}

kv::Result<void> Store::Init() {
    std::lock_guard lock(settingsLock());
    const std::string& path = path_;
    auto fail = [&](kv::Error error) {
        logger::Errorf("Failed to init config file {}\n", path);
        return std::unexpected(std::move(error));
    };
    auto examine = [&](struct stat& st) -> kv::Result<void> {
        if (::stat(path.c_str(), &st) == 0) return {};
        return kv::FailErrno("stat " + path, errno);
    };

    struct stat st {};
    auto found = examine(st);
    if (!found && found.error().code == ENOENT) {
        // A failure to make the folder shows in the write below.
        (void)kv::MakeDirs(kv::DirName(path), kFolderMode);
        auto text = encodeFile(defaults());
        if (!text) {
            logger::Errorf("Failed to marshal conf, the err is {}\n", text.error());
            return fail(text.error());
        }
        // Created without a final line feed; every setter's write ends with one.
        if (auto w = kv::WriteFileAtomic(path, *text, kFileMode); !w) {
            logger::Errorf("Failed to write config to config file, the err is {}\n", w.error());
            return fail(w.error());
        }
        found = examine(st);
    }
    if (!found) {
        logger::Errorf("Failed to state file {}, the err is {}\n", path, found.error());
        return fail(found.error());
    }
    if (S_ISDIR(st.st_mode)) {
        logger::Errorf("Wrong config path {}\n", path);
        return fail(kv::Error(kErrWrongConfigPath));
    }
    return {};
}

bool validateProxy(Proxy& proxy) {
    proxy.server = trimBlanks(proxy.server);
    const std::string& server = proxy.server;
    if (std::count(server.begin(), server.end(), ':') <= 1) return true;
    return server.front() == '[' && server.back() == ']';
}

kv::Result<void> Store::setDebugOn(bool value) {
    Config c;
    c.debugOn = value;
    return apply(c);
}

kv::Result<void> Store::setMTU(std::uint64_t value) {
    Config c;
    c.mtu = value;
    return apply(c);
}

kv::Result<void> Store::setProxy(Proxy proxy) {
    Config c;
    c.proxy = std::move(proxy);
    return apply(c);
}

// Caller holds the settings lock. `proxy` replaces the stored one whole, its password encrypted anew.
kv::Result<void> Store::applyProxy(Config& config, Proxy proxy) {
    if (!validateProxy(proxy)) return kv::Fail(kErrInvalidProxyAddress);
    if (!proxy.password.empty()) {
        auto encrypted = crypto::Encrypt(proxy.password, crypto::ServiceSecrets().proxyPassphrase);
        if (!encrypted) {
            // Failing keeps the stored proxy as it was rather than dropping its password.
            logger::Errorf("Failed to encrypt the proxy password: {}\n", encrypted.error());
            return std::unexpected(encrypted.error());
        }
        proxy.password = std::move(*encrypted);
    }
    Proxy shown = proxy;
    shown.password = kMaskedPassword;
    config.proxy = std::move(proxy);
    logger::Infof("Set proxy to {} successfully\n", mask::ForLog(shown.String()));
    return {};
}

kv::Result<void> Store::setForceTls12Only(bool value) {
    Config c;
    c.forceTls12Only = value;
    return apply(c);
}

kv::Result<void> Store::setDisableZorvik(bool value) {
    Config c;
    c.disableZorvik = value;
    return apply(c);
}

kv::Result<void> Store::setUseBrowser(const std::string& value) {
    Config c;
    c.useBrowser = value;
    return apply(c);
}

std::string Store::Get(std::string_view requestJson, uid_t asker) {
    auto request = parseJson(requestJson);
    std::string names;
    if (request && !request->is_object()) {
        request = kv::Fail(fmt::format("cannot decode the request from a JSON {}", request->type_name()));
    } else if (request) {
        auto it = request->find(kRequestSetting);
        if (it != request->end() && !it->is_null()) {
            if (it->is_string()) {
                names = it->get<std::string>();
            } else {
                request = kv::Fail(fmt::format("cannot decode {} as a text from a JSON {}", kRequestSetting,
                                               it->type_name()));
            }
        }
    }
    if (!request) {
        logger::Errorf("Failed to unmarshal config, the err is {}\n", request.error());
        return failureReply(kSettingInvalidJson);
    }

    kv::Result<Config> stored = GetConfig();
    if (!stored) {
        logger::Errorf("Failed to get config, the err is {}\n", stored.error());
        return failureReply(kSettingGetConfigFailed);
    }
    // The proxy password is root's: another user's reply leaves it out, encrypted or clear.
    const bool secrets = asker == kv::kRootUid;
    if (!secrets && stored->proxy) stored->proxy->password.clear();
    if (names.empty()) return successReply(Json{{"config", ToJson(*stored)}});

    Config selected;
    for (std::string_view name : splitNames(names)) {
        if (name == "debugOn") {
            selected.debugOn = stored->debugOn;
        } else if (name == "mtu") {
            selected.mtu = stored->mtu;
        } else if (name == "proxy") {
            selected.proxy = stored->proxy;
            if (selected.proxy && !selected.proxy->password.empty()) {
                auto clear =
                    crypto::Decrypt(selected.proxy->password, crypto::ServiceSecrets().proxyPassphrase);
                if (!clear) logger::Errorf("Failed to decrypt the proxy password: {}\n", clear.error());
                selected.proxy->password = clear ? std::move(*clear) : std::string();
            }
        } else if (name == "forceTls12Only") {
            selected.forceTls12Only = stored->forceTls12Only;
        } else if (name == "disableZorvik") {
            selected.disableZorvik = stored->disableZorvik;
        } else if (name == "useBrowser") {
            selected.useBrowser = stored->useBrowser;
        }
    }
    return successReply(Json{{"config", ToJson(selected)}});
}

std::string Store::Update(std::string_view requestJson, uid_t asker) {
    auto request = parseJson(requestJson);
    kv::Result<Config> config = request ? FromJson(*request) : std::unexpected(request.error());
    if (!config) {
        logger::Errorf("Failed to unmarshal config, the err is {}\n", config.error());
        return failureReply(kSettingInvalidJson);
    }
    // Root's updates always write their lines. Of the others, whose lines the request's own scope
    // lets through, those of at most kLoggedUpdates a second are written and the others counted.
    const logger::RequestScope::Lines caller = logger::RequestScope::Current();
    std::uint64_t leftOut = 0;
    const bool written =
        caller.root || !caller.written || updateLines_.Take(kv::LineBudget::Clock::now(), leftOut);
    logger::RequestScope lines(caller.root, written);
    if (leftOut > 0)
        logger::Infof("{} more settings updates were not logged (at most {} a second are)\n", leftOut,
                      kLoggedUpdates);
    // Every setting is read by every user's login (or by the service itself): only root changes them.
    if (asker != kv::kRootUid) {
        logger::Infof("A settings update from uid {} is refused: only root changes the settings\n", asker);
        return failureReply(kSettingRootOnly);
    }
    if (logger::DebugMode()) {
        logger::Debugf("Receive update, the config is {}\n", mask::MaskForLog(requestJson));
    }

    // One read-modify-write and one write for all members, so that no reader sees a record that
    // holds members of two updates. The log level follows the request whatever the write did.
    auto applied = apply(*config);
    if (config->debugOn) logger::SetDebugMode(*config->debugOn);

    if (!applied) {
        logger::Errorf("Failed to set config, the err is {}\n", applied.error());
        return failureReply(kSettingSetConfigFailed);
    }
    triggerSettingUpdatedHooks(*config);
    return successReply(Json::object());
}

}  // namespace setting
