/*
 * Empties the service log on root's request and answers in JSON. Clear turns away other askers,
 * closes the logger's file, inspects the path, then truncates it through a descriptor of its own.
 * Each way out goes through reply, so the caller gets JSON text and not an error code.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "service/app/log/log.h"
#include "service/locale/locale.h"
#include "common/kv/error.h"
#include "common/kv/owner.h"
#include "common/kv/unique_fd.h"

namespace applog {
namespace {

constexpr const char* kClearFailedId = "logClearFailed";
constexpr const char* kRootOnlyId = "logClearRootOnly";

// `failedId` matters only when `ok` is false. An exception, such as dump() throws on text that is
// not UTF-8, becomes an empty object.
std::string reply(bool ok, const char* failedId = kClearFailedId) {
    try {
        nlohmann::ordered_json j;
        if (ok) {
            j["status"] = 0;
        } else {
            j["status"] = 1;
            j["content"]["defaultMessage"] = locale::Translate(failedId);
        }
        return j.dump();
    } catch (const std::exception& e) {
        logger::Errorf("Failed to marshal response, the err is {}\n", e.what());
        return "{}";
    }
}

// Empties the file at `path` without following a link put there after the check.
kv::Result<void> truncateFile(const std::string& path) {
    // O_NONBLOCK keeps a FIFO without a reader from hanging the handler; a directory fails here
    // too, since it cannot be opened for writing.
    kv::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return kv::FailErrno("truncate " + path, errno);
    if (::ftruncate(fd.Get(), 0) != 0) return kv::FailErrno("truncate " + path, errno);
    return {};
}

}  // namespace

std::string Clear(uid_t asker, const std::string& path) {
    // The log is the history of every user's work: nobody but root erases it.
    if (asker != kv::kRootUid) {
        logger::Infof("Clearing the service log is refused for uid {}: only root clears it\n", asker);
        return reply(false, kRootOnlyId);
    }
    logger::Debugf("clear service logs\n");
    // Closed first, so the next record opens the file anew, whichever branch logs it.
    logger::Close();

    struct stat st {};
    // lstat describes a link itself, where stat would describe its target.
    if (::lstat(path.c_str(), &st) != 0) {
        logger::Errorf("failed to get file info: {}\n",
                       fmt::format("lstat {}: {}", path, kv::ErrnoText(errno)));
        return reply(false);
    }
    if (S_ISLNK(st.st_mode)) {
        logger::Errorf("the service log file is broken\n");
        return reply(false);
    }
    if (auto r = truncateFile(path); !r) {
        logger::Errorf("Clear logs failed: {}\n", r.error());
        return reply(false);
    }
    logger::Infof("Clear service log successfully.\n");
    return reply(true);
}

}  // namespace applog
