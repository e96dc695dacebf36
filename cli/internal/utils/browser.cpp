#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/models/models.h"
#include "cli/internal/utils/utils.h"
#include "common/constants/constants.h"
#include "common/kv/process.h"

namespace cliutils {
namespace {

// Only web addresses are handed to a browser: an address starting with "-" would be an option
// and another scheme (file:, a desktop handler) is not a login page.
bool isWebAddress(std::string_view url) {
    auto lower = [](std::string_view s) {
        std::string o(s);
        for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return o;
    };
    std::string head = lower(url.substr(0, 8));
    return (head.starts_with("http://") && url.size() > 7) ||
           (head.starts_with("https://") && url.size() > 8);
}

// Browsers started without waiting are reaped on later calls.
std::mutex childrenMu;
std::vector<pid_t> children;

void reapChildren() {
    std::lock_guard lock(childrenMu);
    std::erase_if(children, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Starts a program found on the search path, output discarded, without waiting for it.
bool spawnDetached(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = kv::Spawn(argv, {.in = kv::kNullStream, .out = kv::kNullStream, .err = kv::kNullStream});
    if (!pid) return false;
    std::lock_guard lock(childrenMu);
    children.push_back(*pid);
    return true;
}

// Runs the desktop's opener and waits for it, not for its output: an opener that leaves the
// browser running in the background returns at once.
bool runOpener(const std::string& opener, const std::string& url) {
    auto pid =
        kv::Spawn({opener, url}, {.in = kv::kNullStream, .out = kv::kNullStream, .err = kv::kNullStream});
    if (!pid) return false;
    auto ended = kv::WaitExit(*pid);
    return ended && ended->Success();
}

}  // namespace

std::string FindOnPath(const std::vector<std::string>& names) {
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    for (const auto& name : names) {
        std::size_t start = 0;
        for (;;) {
            auto colon = path.find(':', start);
            std::string_view dir = std::string_view(path).substr(
                start, colon == std::string::npos ? std::string::npos : colon - start);
            std::string full(dir.empty() ? std::string_view(".") : dir);
            full += '/';
            full += name;
            if (::access(full.c_str(), X_OK) == 0) return full;
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return {};
}

kv::Result<void> BrowserOpenURL(const std::string& url) {
    reapChildren();
    auto reply =
        client::RequestOk(constants::Message::GetSettingRequest, "{\n\t\t\"setting\": \"useBrowser\"\n\t}");
    if (!reply) return std::unexpected(reply.error());
    auto j = models::ParseJson(*reply);
    if (!j) return std::unexpected(j.error());
    models::Json config;
    if (j->is_object() && j->contains("content") && (*j)["content"].is_object() &&
        (*j)["content"].contains("config"))
        config = (*j)["content"]["config"];
    auto cfg = models::DecodeConfig(config);
    if (!cfg) return std::unexpected(cfg.error());

    if (models::IsNamedBrowser(cfg->useBrowser)) {
        auto fail = kv::Fail(fmt::format(fmt::runtime(kErrBrowser), models::BrowserLabel(cfg->useBrowser)));
        if (!isWebAddress(url)) return fail;
        std::string path = FindOnPath({cfg->useBrowser});
        if (path.empty() || !spawnDetached(path, {"--new-window", url})) return fail;
        return {};
    }
    auto fail = kv::Fail(std::string(kErrDefaultBrowser));
    if (!isWebAddress(url)) return fail;
    std::string opener = FindOnPath({"xdg-open", "x-www-browser", "www-browser"});
    if (opener.empty()) return fail;
    if (!runOpener(opener, url)) return fail;
    return {};
}

}  // namespace cliutils
