#include "service/app/tunnel/upgrade.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "common/kv/owner.h"
#include "common/kv/process.h"
#include "common/kv/unique_fd.h"
#include "service/app/info/build_info.h"
#include "service/app/request/paths.h"
#include "service/app/tunnel/controller.h"
#include "service/app/tunnel/reply.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace tunnel {
namespace {

using request::kApiKvVersion;
constexpr const char* kArchivePath = "/Koravel-{}.tar.gz";
constexpr const char* kArch = "amd64";
// The largest installer archive taken from the appliance.
constexpr std::size_t kMaxInstallerBytes = std::size_t{64} << 20;

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Removes a file or a link at `path`; a missing one is fine.
bool removeOld(const std::string& path) {
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Moves the folder at `path` aside to a new name beside it, never over another.
kv::Result<void> moveAside(const std::string& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint64_t r = 0;
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
            return std::unexpected(kv::Error(kv::ErrnoText(errno), errno));
        const std::string aside = fmt::format("{}.aside-{:016x}", path, r);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            logger::Infof("Moved the folder {} aside to {}\n", path, aside);
            return {};
        }
        if (errno != EEXIST) return std::unexpected(kv::Error(kv::ErrnoText(errno), errno));
    }
    return std::unexpected(kv::Error(kv::ErrnoText(EEXIST), EEXIST));
}

// Takes the name `path` back from whatever stands there: a file or a link is unlinked, never
// followed, and a folder is moved aside whole; a missing name is fine.
kv::Result<void> takeNameBack(const std::string& path) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno == EISDIR) return moveAside(path);
    return std::unexpected(kv::Error(kv::ErrnoText(errno), errno));
}

// Makes `path` a new file of ours, failing when the name was taken again since it was taken back.
kv::Result<kv::UniqueFd> createNew(const std::string& path, int access, mode_t mode) {
    kv::UniqueFd fd(open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(kv::Error(kv::ErrnoText(errno), errno));
    return fd;
}

// Takes the name `path` back from whatever stands there and makes it a new file of ours.
kv::Result<kv::UniqueFd> createOurs(const std::string& path, int access, mode_t mode) {
    if (auto t = takeNameBack(path); !t) return std::unexpected(t.error());
    return createNew(path, access, mode);
}

int hexPair(std::string_view s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}

// -1 a<b, 0 equal, 1 a>b, walking pairs of two characters.
int comparePairs(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i + 2 <= a.size() && i + 2 <= b.size(); i += 2) {
        const int x = hexPair(a.substr(i, 2));
        const int y = hexPair(b.substr(i, 2));
        if (x < y) return -1;
        if (x > y) return 1;
    }
    return 0;
}

}  // namespace

std::string KvVersion::String() const {
    if (linuxMinGoodVer.empty() || linuxVer.empty()) return "Unknown minGoodVersion and version";
    return fmt::format("MinGoodVersion is {} and version is {}",
                       mask::ForLog(linuxMinGoodVer, mask::kMaxLogTextOfTwo),
                       mask::ForLog(linuxVer, mask::kMaxLogTextOfTwo));
}

bool checkInstallViaTgz(const std::string& markerFile) {
    struct stat st {};
    return lstat(markerFile.c_str(), &st) == 0;
}

std::string getLocalHexVersion(std::string_view version) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = version.find('.', start);
        parts.push_back(
            version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return {};
    unsigned n[3] = {};
    for (int i = 0; i < 3; ++i) {
        auto [p, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), n[i]);
        if (ec != std::errc() || p != parts[i].data() + parts[i].size() || parts[i].empty()) {
            logger::Errorf("Failed to convert string {} to int, the err is {}\n", mask::ForLog(parts[i]),
                           "invalid syntax");
            return {};
        }
    }
    return fmt::format("0x{:02x}{:02x}{:02x}{:02x}", n[0], n[1], n[2] / 256, n[2] % 256);
}

kv::Result<KvVersion> fetchKvVersion(const ApplianceEnv& env, int serverType) {
    request::Request r = env.newRequest ? env.newRequest() : plainRequest(env.client);
    auto resp = r.Get(kApiKvVersion);
    if (!resp) return std::unexpected(kv::Wrap("failed to query kvversion", resp.error()));
    KvVersion v;
    auto parsed = jsontext::Parse<nlohmann::json>(resp->Body());
    if (!parsed) return std::unexpected(parsed.error());
    try {
        const auto& j = *parsed;
        if (!j.is_object()) return kv::Fail("the kv version reply is not a JSON object");
        if (j.contains("linuxMinGoodVer") && !j["linuxMinGoodVer"].is_null())
            v.linuxMinGoodVer = j["linuxMinGoodVer"].get<std::string>();
        if (j.contains("linuxVer") && !j["linuxVer"].is_null()) v.linuxVer = j["linuxVer"].get<std::string>();
        if (j.contains("krAllowDisableUpdate")) {
            v.krAllowDisableUpdate =
                j["krAllowDisableUpdate"].is_null() ? 0 : j["krAllowDisableUpdate"].get<int>();
        } else {
            v.krAllowDisableUpdate = serverType == 1 ? 0 : 1;
        }
    } catch (const std::exception& e) {
        return kv::Fail(e.what());
    }
    return v;
}

bool biggerOrEqualVersion(std::string_view a, std::string_view b) {
    if (a.size() < b.size()) return false;
    if (b.size() < a.size()) return true;
    logger::Debugf("Check if {} is bigger than or equal to {}\n", mask::ForLog(a, mask::kMaxLogTextOfTwo),
                   mask::ForLog(b, mask::kMaxLogTextOfTwo));
    return comparePairs(a, b) >= 0;
}

bool biggerVersion(std::string_view a, std::string_view b) {
    if (a.size() < b.size()) return false;
    if (b.size() < a.size()) return true;
    logger::Debugf("Check if {} is bigger than {}\n", mask::ForLog(a, mask::kMaxLogTextOfTwo),
                   mask::ForLog(b, mask::kMaxLogTextOfTwo));
    if (a == b) return false;
    return comparePairs(a, b) > 0;
}

kv::Result<void> downloadKv(const ApplianceEnv& env, const std::string& destination,
                            std::chrono::seconds timeout) {
    auto made = createOurs(destination, O_WRONLY, 0600);
    if (!made) return std::unexpected(kv::Wrap("Failed to open download destination", made.error()));
    kv::UniqueFd out = std::move(*made);
    // The archive goes straight to the file, and the exchange ends past its bound. The limit is its
    // own but the session's context stays, so a stop still ends the download.
    request::Request r = env.newRequestWithin ? env.newRequestWithin(timeout)
                                              : std::move(plainRequest(env.client).SetTimeout(timeout));
    r.SetOutputFd(out.Get()).SetMaxBodySize(kMaxInstallerBytes);
    auto resp = r.Get(fmt::format(fmt::runtime(kArchivePath), kArch));
    kv::Result<void> result;
    if (!resp) {
        result = std::unexpected(resp.error());
    } else if (resp->StatusCode() != 200) {
        result = kv::Fail("Failed to download Koravel installer");
    } else if (fsync(out.Get()) != 0) {
        result = std::unexpected(
            kv::Wrap("Failed to write Koravel installer", kv::Error(kv::ErrnoText(errno), errno)));
    }
    out.Reset();
    // Nobody else can have replaced our file in the sticky folder: the name is still ours to remove.
    if (!result) removeOld(destination);
    return result;
}

kv::Result<void> copyFile(const std::string& source, const std::string& destination) {
    if (auto t = takeNameBack(destination); !t)
        return kv::Fail(fmt::format("failed to remove the old {} file: {}", destination, t.error().message));
    // Owner-only while it is written, so nobody runs or changes a half-written script.
    auto made = createNew(destination, O_RDWR, 0700);
    if (!made) return kv::Fail(fmt::format("failed to create the dst file: {}", made.error().message));
    kv::UniqueFd dst = std::move(*made);
    kv::UniqueFd src(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src) return kv::Fail(fmt::format("failed to open the src file: {}", kv::ErrnoText(errno)));
    char buf[65536];
    for (;;) {
        ssize_t n = read(src.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || !writeAll(dst.Get(), std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0)))
            return kv::Fail(fmt::format("failed to copy file from {} to {}: {}", source, destination,
                                        kv::ErrnoText(errno)));
        if (n == 0) break;
    }
    (void)fchmod(dst.Get(), 0744);
    return {};
}

kv::Result<pid_t> startProcess(kv::ChildReaper& reaper, const std::string& path) {
    auto pid = kv::Spawn({path});
    if (!pid) return kv::Fail(fmt::format("failed to {}", pid.error()), pid.error().code);
    reaper.Adopt(*pid);
    return pid;
}

// The upgrade check of a start: nullopt to go on with the tunnel, else the reply of the start (an
// upgrade started, or the failure).
std::optional<std::string> Controller::upgradeCheck(const std::shared_ptr<Session>& s, bool disableZorvik) {
    const Options opts = optionsCopy();
    if (disableZorvik) {
        logger::Infof("Upgrade check is skipped for this connection\n");
        return std::nullopt;
    }
    if (!checkInstallViaTgz(opts.markerFile)) {
        logger::Infof("Upgrade check is skipped: not installed from the archive\n");
        return std::nullopt;
    }
    // The upgrade runs the appliance's installer as root: only a login that root began starts it.
    // Any other login's tunnel starts with the version installed, whatever its appliance asks for.
    request::Client* const client = s->HttpClient();
    const std::int64_t owner = client ? client->Owner() : -1;
    if (owner != static_cast<std::int64_t>(kv::kRootUid)) {
        logger::Infof(
            "Upgrade check is skipped: the login is not root's (uid {}), the tunnel starts with the "
            "installed version\n",
            owner);
        return std::nullopt;
    }
    const std::string local =
        getLocalHexVersion(opts.version.empty() ? std::string(appinfo::kVersion) : opts.version);
    logger::Infof("Current version: {}\n", local);
    const auto login = loginCopy();
    const ApplianceEnv env = sessionEnv(s);
    KvVersion v;
    if (auto got = fetchKvVersion(env, login.serverType ? login.serverType() : 0); got) {
        v = *got;
    } else {
        logger::Errorf("Failed to get kv version, the err is {}\n", got.error());
    }
    logger::Infof("The kv version api response is {}\n", v.String());
    if (v.linuxMinGoodVer.empty() || v.linuxVer.empty() || v.linuxVer == "0x00000000") {
        logger::Infof("No valid version information, skip the upgrade check\n");
        return std::nullopt;
    }
    const std::string minGood = detail::lower(v.linuxMinGoodVer);
    const std::string offered = detail::lower(v.linuxVer);
    const bool allowDisable = v.krAllowDisableUpdate == 1;
    const bool goodEnough = biggerOrEqualVersion(local, minGood);
    bool userDisabled = false;
    if (allowDisable || !goodEnough) {
        // The settings as the login began: a change of them reaches the next login only.
        const auto cfg = client->Settings();
        if (!cfg) {
            logger::Errorf("Failed to get config: the settings could not be read when the login began\n");
            return std::string("{}");
        }
        userDisabled = cfg->disableZorvik.value_or(false);
    }
    if (goodEnough) {
        if (allowDisable && userDisabled) return std::nullopt;
        if (!biggerVersion(offered, local)) return std::nullopt;
    } else if (allowDisable && userDisabled) {
        return failedToStartTunnel(locale::Translate("tunnelNeedUserUpgrade"));
    }
    auto d = downloadKv(env, opts.archiveFile, opts.downloadTimeout);
    if (!d) {
        logger::Errorf("Failed to download Koravel.tgz, the err is {}\n", d.error());
        logger::Infof("Skip the upgrade, connect with the installed version\n");
        return std::nullopt;
    }
    if (goodEnough)
        logger::Infof("Koravel.tgz is downloaded successfully\n");
    else
        logger::Infof("Koravel installer is downloaded successfully\n");
    // A stop asked for during the download: no upgrade starts.
    if (s->StopRequested()) return stoppedStart();
    // The copy is made as the archive is: a new file of root's whatever a user put at its name first,
    // which in the sticky /tmp nobody else can replace before it is started.
    if (auto c = copyFile(opts.installedScript, opts.scriptCopy); !c) {
        logger::Errorf("{}\n", c.error());
        return failedToStartTunnel(locale::Translate("tunnelUpgradeFailed"));
    }
    if (auto p = startProcess(upgradeScripts_, opts.scriptCopy); !p) {
        logger::Errorf("{}\n", p.error());
        return failedToStartTunnel(locale::Translate("tunnelUpgradeFailed"));
    }
    nlohmann::ordered_json content = nlohmann::ordered_json::object();
    content["zorvik"] = true;
    return detail::encode(detail::reply(Status::API_OK, machine_.Current(), std::move(content)));
}

}  // namespace tunnel
