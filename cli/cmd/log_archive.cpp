#include "cli/cmd/log_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/kv/files.h"
#include "common/kv/unique_fd.h"

namespace cmd {
namespace {

// How deep subfolders are followed: each level holds its folder's descriptor while its entries are
// archived, and a deeper folder fails the archive.
constexpr int kMaxDepth = 64;
constexpr std::size_t kChunk = 64 * 1024;
// How many names a listing reads between two looks at the clock.
constexpr std::size_t kNamesPerTimeCheck = 1024;

struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The names of owners and groups, looked up once each: GNU tar stores them beside the numbers.
class OwnerNames {
  public:
    const std::string& User(uid_t uid) {
        return lookUp(users_, uid, [](uid_t id, char* buf, std::size_t size) -> std::string {
            passwd entry{};
            passwd* found = nullptr;
            return ::getpwuid_r(id, &entry, buf, size, &found) == 0 && found ? found->pw_name : "";
        });
    }
    const std::string& Group(gid_t gid) {
        return lookUp(groups_, gid, [](gid_t id, char* buf, std::size_t size) -> std::string {
            group entry{};
            group* found = nullptr;
            return ::getgrgid_r(id, &entry, buf, size, &found) == 0 && found ? found->gr_name : "";
        });
    }

  private:
    template <class Id, class Find>
    const std::string& lookUp(std::unordered_map<Id, std::string>& cache, Id id, Find find) {
        auto it = cache.find(id);
        if (it == cache.end()) {
            std::vector<char> buf(16 * 1024);
            it = cache.emplace(id, find(id, buf.data(), buf.size())).first;
        }
        return it->second;
    }

    std::unordered_map<uid_t, std::string> users_;
    std::unordered_map<gid_t, std::string> groups_;
};

class Writer {
  public:
    Writer(int out, std::chrono::seconds limit, std::size_t maxEntries)
        : out_(out),
          limit_(limit),
          entriesLeft_(maxEntries),
          maxEntries_(maxEntries),
          deadline_(std::chrono::steady_clock::now() + limit),
          a_(archive_write_new()),
          entry_(archive_entry_new()),
          buf_(kChunk) {}

    kv::Result<void> Open() {
        if (!a_ || !entry_) return kv::Fail("out of memory");
        if (::fstat(out_, &outStat_) != 0) return kv::FailErrno("stat the archive", errno);
        if (archive_write_set_format_gnutar(a_.get()) != ARCHIVE_OK ||
            archive_write_add_filter_gzip(a_.get()) != ARCHIVE_OK ||
            archive_write_open_fd(a_.get(), out_) != ARCHIVE_OK)
            return failure("the archive");
        return {};
    }

    // The entries of the folder open at `dir` (named `path` in errors), under `prefix`.
    kv::Result<void> Folder(int dir, const std::string& path, const std::string& prefix, int depth) {
        if (depth > kMaxDepth)
            return kv::Fail(fmt::format("{}: folders nested deeper than {}", path, kMaxDepth));
        auto names = list(dir, path);
        if (!names) return std::unexpected(names.error());
        std::sort(names->begin(), names->end());
        for (const std::string& name : *names) {
            if (auto r = entry(dir, path + "/" + name, name, prefix + name, depth); !r) return r;
        }
        return {};
    }

    kv::Result<void> Close() {
        if (archive_write_close(a_.get()) != ARCHIVE_OK) return failure("the archive");
        return {};
    }

  private:
    // The names in the folder open at `dir` but "." and "..", read on a descriptor of their own; each
    // name counts against the archive's bound of entries, and the clock is looked at before the
    // listing and every kNamesPerTimeCheck names of it.
    kv::Result<std::vector<std::string>> list(int dir, const std::string& path) {
        if (auto r = inTime(); !r) return std::unexpected(r.error());
        const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return kv::FailErrno("read " + path, errno);
        std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
        if (!listing) {
            const int err = errno;
            ::close(fd);
            return kv::FailErrno("read " + path, err);
        }
        std::vector<std::string> names;
        for (std::size_t read = 1;; ++read) {
            if (read % kNamesPerTimeCheck == 0) {
                if (auto r = inTime(); !r) return std::unexpected(r.error());
            }
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            if (!entry) break;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (entriesLeft_ == 0)
                return kv::Fail(fmt::format("{}: more than {} entries", path, maxEntries_));
            --entriesLeft_;
            names.emplace_back(name);
        }
        if (errno != 0) return kv::FailErrno("read " + path, errno);
        return names;
    }

    // The entry `name` of the folder open at `dir` as the member `member`; `where` names it in errors.
    kv::Result<void> entry(int dir, const std::string& where, const std::string& name,
                           const std::string& member, int depth) {
        if (auto r = inTime(); !r) return r;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? kv::Result<void>() : kv::FailErrno("stat " + where, errno);
        // Only files and folders are opened, and what is read is what the descriptor's own status
        // says: an entry swapped in between is taken as what it has become (a link refuses the open).
        kv::UniqueFd fd;
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            fd.Reset(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!fd) return errno == ENOENT ? kv::Result<void>() : kv::FailErrno("open " + where, errno);
            if (::fstat(fd.Get(), &st) != 0) return kv::FailErrno("stat " + where, errno);
        }
        if (S_ISSOCK(st.st_mode) || (st.st_dev == outStat_.st_dev && st.st_ino == outStat_.st_ino)) return {};
        std::string target;
        if (S_ISLNK(st.st_mode)) {
            target.resize(PATH_MAX);
            const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
            if (n < 0)
                return errno == ENOENT ? kv::Result<void>() : kv::FailErrno("read link " + where, errno);
            target.resize(static_cast<std::size_t>(n));
        }
        archive_entry* e = entry_.get();
        archive_entry_clear(e);
        archive_entry_copy_stat(e, &st);
        if (!S_ISREG(st.st_mode)) archive_entry_set_size(e, 0);
        archive_entry_copy_pathname(e, S_ISDIR(st.st_mode) ? (member + "/").c_str() : member.c_str());
        if (const std::string& user = owners_.User(st.st_uid); !user.empty())
            archive_entry_copy_uname(e, user.c_str());
        if (const std::string& group = owners_.Group(st.st_gid); !group.empty())
            archive_entry_copy_gname(e, group.c_str());
        if (S_ISLNK(st.st_mode)) archive_entry_copy_symlink(e, target.c_str());
        if (archive_write_header(a_.get(), e) != ARCHIVE_OK) return failure(where);
        if (S_ISREG(st.st_mode)) return copy(fd.Get(), st.st_size, where);
        if (S_ISDIR(st.st_mode)) return Folder(fd.Get(), where, member + "/", depth + 1);
        return {};
    }

    // At most `size` bytes of `fd`: a file that shrank since is padded with zeros by the archive.
    kv::Result<void> copy(int fd, off_t size, const std::string& where) {
        for (off_t left = size; left > 0;) {
            if (auto r = inTime(); !r) return r;
            const ssize_t n =
                ::read(fd, buf_.data(), static_cast<std::size_t>(std::min<off_t>(left, kChunk)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return kv::FailErrno("read " + where, errno);
            if (n == 0) break;
            if (archive_write_data(a_.get(), buf_.data(), static_cast<std::size_t>(n)) != n)
                return failure(where);
            left -= n;
        }
        return {};
    }

    kv::Result<void> inTime() const {
        if (std::chrono::steady_clock::now() < deadline_) return {};
        return kv::Fail(fmt::format("no result within {} seconds", limit_.count()), ETIMEDOUT);
    }

    std::unexpected<kv::Error> failure(std::string_view what) {
        const char* text = archive_error_string(a_.get());
        return kv::Fail(fmt::format("{}: {}", what, text ? text : "cannot be written"),
                        archive_errno(a_.get()));
    }

    int out_;
    std::chrono::seconds limit_;
    std::size_t entriesLeft_;
    std::size_t maxEntries_;
    std::chrono::steady_clock::time_point deadline_;
    struct stat outStat_ {};
    std::unique_ptr<archive, WriterFree> a_;
    std::unique_ptr<archive_entry, EntryFree> entry_;
    std::vector<char> buf_;
    OwnerNames owners_;
};

}  // namespace

kv::Result<void> WriteFolderArchive(int out, std::span<const ArchivedFolder> folders,
                                    std::chrono::seconds limit, std::size_t maxEntries) {
    Writer w(out, limit, maxEntries);
    if (auto r = w.Open(); !r) return r;
    for (const ArchivedFolder& f : folders) {
        if (auto r = w.Folder(f.fd, f.path, "./", 0); !r) return r;
    }
    return w.Close();
}

}  // namespace cmd
