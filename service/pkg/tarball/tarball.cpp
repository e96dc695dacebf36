#include "service/pkg/tarball/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/kv/files.h"
#include "common/kv/unique_fd.h"

namespace tarball {
namespace {

constexpr mode_t kPermissionBits = 0777;
constexpr size_t kBlockSize = 10240;
// How deep Replace goes into a folder it removes.
constexpr int kMaxRemoveDepth = 32;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::unexpected<kv::Error> archiveError(archive* a) {
    const char* text = archive_error_string(a);
    return kv::Fail(text ? text : "archive read failed", archive_errno(a));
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

std::unexpected<kv::Error> tooLarge(const std::string& name, std::uint64_t limit, const char* what) {
    return kv::Fail(
        fmt::format("the archive entry {} is refused: {} would exceed {} bytes", name, what, limit));
}

// Removes `name` from the folder open at `dirFd`: a folder with all it holds, anything else (a link
// too) unlinked. 0, or the errno of the first failure.
int removeName(int dirFd, const std::string& name, int depth) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR) return errno;
    if (depth >= kMaxRemoveDepth) return ELOOP;
    kv::UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return errno;
    auto names = kv::ListFolder(sub.Get(), name);
    if (!names) return names.error().code;
    int first = 0;
    for (const auto& n : *names) {
        const int err = removeName(sub.Get(), n, depth + 1);
        if (first == 0) first = err;
    }
    if (first != 0) return first;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

struct Unpacked::State {
    struct File {
        std::string temp, target;  // the target is the destination folder and the entry's name
    };
    std::string destFolder;
    std::vector<File> files;           // in archive order, each still at its temporary name
    std::vector<std::string> folders;  // made by this unpacking, parents first
    std::set<std::string> names;       // of every entry, as it lies in the destination

    ~State() {
        for (const auto& f : files) ::unlink(f.temp.c_str());
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
    }

    // Renames the waiting files over their targets in archive order, those named `holdBack` left
    // waiting. A rename that fails stops there: it and the files after it keep waiting (and go with
    // the object), the files before it stay in place.
    kv::Result<void> putInPlace(std::string_view holdBack) {
        std::vector<File> waiting;
        std::optional<kv::Error> failed;
        for (auto& f : files) {
            if (!failed && std::string_view(f.target).substr(destFolder.size()) != holdBack) {
                // A rename replaces whatever stands at the name, a link too, without following it.
                if (::rename(f.temp.c_str(), f.target.c_str()) == 0) continue;
                failed = kv::FailErrno(fmt::format("put {} in place", f.target), errno).error();
            }
            waiting.push_back(std::move(f));
        }
        files = std::move(waiting);
        if (failed) return std::unexpected(*failed);
        return {};
    }

    // Creates a folder and its missing parents, keeping those it made; failures are ignored.
    void makeFolders(const std::string& path, mode_t mode) {
        for (size_t pos = 1; pos <= path.size(); ++pos) {
            if (pos != path.size() && path[pos] != '/') continue;
            std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), mode) == 0) folders.push_back(std::move(part));
        }
    }

    // The entry's data into a new file beside `target`, counted against both bounds.
    kv::Result<void> extractFile(archive* a, const std::string& target, mode_t mode, const Limits& limits,
                                 std::uint64_t& total) {
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        const std::string dir = target.substr(0, target.rfind('/') + 1);
        const std::string name = target.substr(dir.size());
        kv::UniqueFd out;
        std::string temp;
        for (int attempt = 0; attempt < 16 && !out; ++attempt) {
            temp = fmt::format("{}.{}.{:016x}.tmp", dir, name, rng());
            out.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!out && errno != EEXIST) return kv::FailErrno(fmt::format("open {}", temp), errno);
        }
        if (!out) return kv::FailErrno(fmt::format("open {}", temp), EEXIST);
        files.push_back({temp, target});
        std::uint64_t written = 0;
        std::vector<char> buf(64 * 1024);
        for (;;) {
            la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0) {
                if (n == ARCHIVE_WARN || n == ARCHIVE_RETRY) continue;
                return archiveError(a);
            }
            const auto size = static_cast<std::uint64_t>(n);
            if (size > limits.entryBytes - written) return tooLarge(name, limits.entryBytes, "its data");
            if (size > limits.totalBytes - total)
                return tooLarge(name, limits.totalBytes, "the archive's data");
            if (auto w = writeAll(out.Get(), buf.data(), static_cast<size_t>(n), target); !w) return w;
            written += size;
            total += size;
        }
        return {};
    }
};

Unpacked::Unpacked(std::unique_ptr<State> state) : state_(std::move(state)) {}
Unpacked::Unpacked(Unpacked&&) noexcept = default;
Unpacked& Unpacked::operator=(Unpacked&&) noexcept = default;
Unpacked::~Unpacked() = default;

kv::Result<void> Unpacked::Commit() {
    if (!state_) return {};
    state_->folders.clear();  // the archive's folders stay from here on
    return state_->putInPlace({});
}

kv::Result<void> Unpacked::Replace(std::string_view last) {
    if (!state_) return {};
    state_->folders.clear();
    if (auto placed = state_->putInPlace(last); !placed) return placed;
    if (state_->names.empty()) return {};  // nothing came: what is installed stays
    const std::string& folder = state_->destFolder;
    kv::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return kv::FailErrno(fmt::format("open {}", folder), errno);
    auto present = kv::ListFolder(dir.Get(), folder);
    if (!present) return std::unexpected(present.error());
    std::set<std::string_view> waiting;  // the temporary names of what is put in place last
    for (const auto& f : state_->files) waiting.insert(std::string_view(f.temp).substr(folder.size()));
    std::optional<kv::Error> first;
    for (const auto& name : *present) {
        if (state_->names.contains(name) || waiting.contains(name)) continue;
        if (const int err = removeName(dir.Get(), name, 0); err != 0 && !first)
            first = kv::FailErrno(fmt::format("remove {}{}", folder, name), err).error();
    }
    if (first) return std::unexpected(*first);
    return state_->putInPlace({});
}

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

kv::Result<Unpacked> Unpack(const std::string& archivePath, const std::string& destFolder,
                            const Limits& limits) {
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

    // Every way out before the end removes what was written so far.
    auto state = std::make_unique<Unpacked::State>();
    state->destFolder = destFolder;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return Unpacked(std::move(state));
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get());
        if (++count > limits.entries)
            return kv::Fail(fmt::format("the archive holds more than {} entries", limits.entries));

        const char* name = archive_entry_pathname(entry);
        if (name == nullptr) return kv::Fail(kErrFailed);
        const std::string target = CleanPath(destFolder + "/" + name);
        // The entry must lie directly in the destination: its folder part, up to and including
        // the last "/", must be the destination byte for byte.
        const size_t slash = target.rfind('/');
        if (slash == std::string::npos || target.substr(0, slash + 1) != destFolder)
            return kv::Fail(kErrFailed);
        state->names.insert(target.substr(slash + 1));

        const mode_t mode = archive_entry_perm(entry) & kPermissionBits;
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            state->makeFolders(target, mode);
            continue;
        }
        // The size the header declares (a sparse entry's with its holes) is refused before a byte is
        // written; the count while writing holds whatever the header says.
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
            const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
            if (declared > limits.entryBytes)
                return tooLarge(target.substr(slash + 1), limits.entryBytes, "its data");
            if (declared > limits.totalBytes - total)
                return tooLarge(target.substr(slash + 1), limits.totalBytes, "the archive's data");
        }
        if (auto w = state->extractFile(a.get(), target, mode, limits, total); !w)
            return std::unexpected(w.error());
    }
}

kv::Result<void> ExtractTgz(const std::string& archivePath, const std::string& destFolder,
                            const Limits& limits) {
    auto unpacked = Unpack(archivePath, destFolder, limits);
    if (!unpacked) return std::unexpected(unpacked.error());
    return unpacked->Commit();
}

}  // namespace tarball
