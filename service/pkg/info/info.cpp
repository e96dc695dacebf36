#include "service/pkg/info/info.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include "common/kv/files.h"
#include "common/kv/process.h"
#include "common/kv/unique_fd.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/crypto/secrets.h"

namespace info {
namespace {

constexpr mode_t kDeviceIdFileMode = 0600;
constexpr mode_t kDeviceIdFolderMode = 0755;
constexpr std::string_view kPrettyName = "PRETTY_NAME=";

// Lock order: stands last; nothing is taken under it except the log's.
std::mutex& deviceIdMutex() {
    static std::mutex m;
    return m;
}
Paths& paths() {  // guarded by deviceIdMutex()
    static Paths current;
    return current;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

kv::Result<std::string> createDeviceId(const std::string& path) {
    if (auto made = kv::MakeDirs(kv::DirName(path), kDeviceIdFolderMode); !made)
        return std::unexpected(made.error());
    auto id = detail::NewUuid();
    if (!id) return id;
    auto sealed = crypto::Encrypt(*id, crypto::ServiceSecrets().deviceIdPassphrase);
    if (!sealed) return std::unexpected(sealed.error());
    // Written whole through a temporary file, so a failure leaves no file behind.
    if (auto written = kv::WriteFileAtomic(path, *sealed, kDeviceIdFileMode); !written) {
        return std::unexpected(written.error());
    }
    return id;
}

}  // namespace

void SetPaths(Paths p) {
    std::lock_guard lock(deviceIdMutex());
    paths() = std::move(p);
}

void InitDeviceIdFile(const std::string& path) {
    SetPaths(Paths{.deviceIdFile = path});
}

kv::Result<std::string> GetDeviceId() {
    // Checking for the file, making it and reading it are one step, so two tasks never make two ids.
    std::lock_guard lock(deviceIdMutex());
    const std::string path = paths().deviceIdFile;
    if (!pathExists(path)) return createDeviceId(path);

    // Only a regular file is read: anything else at the path fails like a file that cannot be opened
    // and stays. A file beyond the bound holds no id (the sealed id is 88 bytes): it is broken.
    auto content = kv::ReadRegularFile(path, kv::kMaxSmallStoreBytes);
    if (!content && content.error().code != EFBIG) return content;
    auto id = content ? crypto::Decrypt(*content, crypto::ServiceSecrets().deviceIdPassphrase)
                      : kv::Result<std::string>(std::unexpected(content.error()));
    if (!id) {
        ::unlink(path.c_str());
        return kv::Fail(kErrUuidBroken);
    }
    if (id->empty()) {
        ::unlink(path.c_str());
        return kv::Fail(kErrNoUuid);
    }
    return id;
}

kv::Result<std::string> GetDeviceName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return kv::FailErrno("gethostname", errno);
    return std::string(name);
}

kv::Result<std::string> GetDeviceVersion(const std::string& osRelease) {
    if (!pathExists(osRelease)) return kv::Fail(fmt::format("get no path for {}", osRelease));
    auto out = kv::Run({"cat", osRelease});
    if (!out) return std::unexpected(out.error());
    return detail::PrettyName(out->out);
}

namespace detail {

// The first "PRETTY_NAME=" followed, on the same line, by an optional double quote, a value and a
// closing double quote right before a line feed; the value lies between the quotes.
std::string PrettyName(std::string_view text) {
    for (size_t at = text.find(kPrettyName); at != std::string_view::npos;
         at = text.find(kPrettyName, at + 1)) {
        const size_t start = at + kPrettyName.size();
        const size_t eol = text.find('\n', start);
        if (eol == std::string_view::npos) return {};  // no later line can end with a line feed either
        std::string_view rest = text.substr(start, eol - start);
        if (rest.empty() || rest.back() != '"') continue;
        rest.remove_suffix(1);
        if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
        return std::string(rest);
    }
    return {};
}

kv::Result<std::string> NewUuid() {
    auto raw = crypto::RandomBytes(16);
    if (!raw) return std::unexpected(raw.error());
    auto& b = *raw;
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
    }
    return out;
}

}  // namespace detail
}  // namespace info
