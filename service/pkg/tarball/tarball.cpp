#include "service/pkg/tarball/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/kv/unique_fd.h"

namespace tarball {
namespace {

constexpr mode_t kPermissionBits = 0777;
constexpr size_t kBlockSize = 10240;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::unexpected<kv::Error> archiveError(archive* a) {
    const char* text = archive_error_string(a);
    return kv::Fail(text ? text : "archive read failed", archive_errno(a));
}

// Creates a folder and its missing parents; failures are left to the caller to ignore.
void makeFolders(const std::string& path, mode_t mode) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), mode);
    }
}

kv::Result<void> writeAll(int fd, const char* data, size_t size, const std::string& target) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kv::FailErrno(fmt::format("write {}", target), errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

kv::Result<void> extractFile(archive* a, const std::string& target, mode_t mode) {
    // O_NOFOLLOW: a symbolic link planted at the target is refused, never written through.
    kv::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return kv::FailErrno(fmt::format("open {}", target), errno);
    std::vector<char> buf(64 * 1024);
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (n == ARCHIVE_WARN || n == ARCHIVE_RETRY) continue;
            return archiveError(a);
        }
        if (auto w = writeAll(out.Get(), buf.data(), static_cast<size_t>(n), target); !w) return w;
    }
    return {};
}

}  // namespace

std::string CleanPath(const std::string& path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path keeps the parts that climb above it
            }
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

kv::Result<void> ExtractTgz(const std::string& archivePath, const std::string& destFolder) {
    kv::UniqueFd in(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return kv::FailErrno(fmt::format("open {}", archivePath), errno);

    // Tar only and no decompression filter: a compressed file is refused at its first header. The
    // "empty" format lets a zero-length file count as an archive without entries.
    ArchivePtr a(archive_read_new());
    if (!a) return kv::Fail("archive_read_new failed");
    if (archive_read_support_filter_none(a.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
        archive_read_support_format_empty(a.get()) != ARCHIVE_OK)
        return archiveError(a.get());
    if (archive_read_open_fd(a.get(), in.Get(), kBlockSize) != ARCHIVE_OK) return archiveError(a.get());

    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get());

        const char* name = archive_entry_pathname(entry);
        if (name == nullptr) return kv::Fail(kErrFailed);
        const std::string target = CleanPath(destFolder + "/" + name);
        // The entry must lie directly in the destination: its folder part, up to and including
        // the last "/", must be the destination byte for byte.
        const size_t slash = target.rfind('/');
        if (slash == std::string::npos || target.substr(0, slash + 1) != destFolder)
            return kv::Fail(kErrFailed);

        const mode_t mode = archive_entry_perm(entry) & kPermissionBits;
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            makeFolders(target, mode);
            continue;
        }
        if (auto w = extractFile(a.get(), target, mode); !w) return w;
    }
}

}  // namespace tarball
