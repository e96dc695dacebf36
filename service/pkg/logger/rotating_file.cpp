#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/kv/files.h"
#include "common/kv/unique_fd.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/logger/open_file.h"

namespace logger {

namespace detail {

namespace {

// The group whose members may read the service log, when the system has it; -1 otherwise.
gid_t readersGroup() {
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 4096);
    for (;;) {
        group gr{};
        group* found = nullptr;
        int rc = ::getgrnam_r(kLogReadersGroup, &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr ? found->gr_gid : static_cast<gid_t>(-1);
    }
}

// The log holds user names and the device id: owner read-write, the readers' group read-only.
void restrictAccess(int fd) {
    if (gid_t gid = readersGroup(); gid != static_cast<gid_t>(-1)) (void)::fchown(fd, static_cast<uid_t>(-1), gid);
    ::fchmod(fd, 0640);
}

}  // namespace

kv::Result<kv::UniqueFd> OpenLogFile(const std::string& path) {
    // A symbolic link in the log's place is never written through: it is removed and a fresh file
    // made. Bounded, since someone may put a link back between the removal and the creation.
    for (int attempt = 0; attempt < 3; ++attempt) {
        kv::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            restrictAccess(fd.Get());
            return fd;
        }
        if (errno != EEXIST) return kv::FailErrno("open " + path, errno);
        // O_NONBLOCK: a FIFO in the log's place must not hang the service; refused below.
        fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd) {
            struct stat st {};
            if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
                return kv::Fail("open " + path + ": not a regular file");
            restrictAccess(fd.Get());
            return fd;
        }
        if (errno == ELOOP) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kv::FailErrno("remove link " + path, errno);
            continue;
        }
        if (errno != ENOENT) return kv::FailErrno("open " + path, errno);
    }
    return kv::Fail("open " + path + ": keeps being replaced");
}

}  // namespace detail

namespace {

constexpr std::string_view kBackupExt = ".log";
constexpr std::string_view kGzExt = ".gz";
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr std::string_view kStampShape = "dddd-dd-ddTdd-dd-dd.ddd";

bool isStamp(std::string_view s) {
    if (s.size() != kStampShape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (kStampShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kStampShape[i]) return false;
    }
    return true;
}

std::string stampOf(std::chrono::system_clock::time_point when) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

kv::Result<void> writeAll(int fd, std::string_view data, std::uint64_t& written) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return kv::FailErrno("write", errno);
        }
        written += static_cast<std::uint64_t>(n);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Compresses `backup` into backup + ".gz" with the backup's mode, then removes the backup.
// On any failure the uncompressed backup stays and a partial archive is removed.
void compress(const std::string& backup) {
    kv::UniqueFd in(::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return;  // pruned meanwhile
    struct stat st {};
    ::fstat(in.Get(), &st);
    const std::string gz = backup + std::string(kGzExt);
    kv::UniqueFd out(::open(gz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return;
    ::fchmod(out.Get(), st.st_mode & 0777);
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(out.Get(), st.st_uid, st.st_gid);
    gzFile g = ::gzdopen(out.Get(), "wb");
    if (g == nullptr) {
        out.Reset();
        ::unlink(gz.c_str());
        return;
    }
    (void)out.Release();  // gzclose closes it
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (::gzwrite(g, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            ok = false;
            break;
        }
    }
    if (::gzclose(g) != Z_OK) ok = false;
    in.Reset();
    ::unlink(ok ? backup.c_str() : gz.c_str());
}

}  // namespace

struct RotatingFile::Impl {
    std::string path;
    std::string dir;
    std::string stem;  // base name without its extension
    Options options;

    // The writer's lock: guards fd and size. Taken under the logger's lock; beneath it only the
    // compressor's queue lock is taken.
    std::mutex mu;
    kv::UniqueFd fd;
    std::uint64_t size = 0;

    // The compressor: backups waiting for gzip, handled one at a time by `worker`.
    std::mutex queueMu;
    std::condition_variable_any queued;
    std::condition_variable idle;
    std::deque<std::string> queue;
    bool busy = false;
    std::jthread worker;  // declared last: stopped and joined before the members above go

    Impl(std::string p, Options o) : path(std::move(p)), options(o) {
        dir = kv::DirName(path);
        std::string base(kv::BaseName(path));
        auto dot = base.rfind('.');
        stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
        worker = std::jthread([this](std::stop_token stop) { compressLoop(stop); });
    }

    kv::Result<void> openFile() {
        if (auto r = kv::MakeDirs(dir, 0755); !r) return r;
        auto opened = detail::OpenLogFile(path);
        if (!opened) return std::unexpected(opened.error());
        fd = std::move(*opened);
        struct stat st {};
        size = ::fstat(fd.Get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        return {};
    }

    std::string backupName() const {
        auto when = std::chrono::system_clock::now();
        for (;;) {
            std::string name = fmt::format("{}/{}-{}{}", dir, stem, stampOf(when), kBackupExt);
            // Two rotations within one millisecond would otherwise overwrite a backup.
            if (!exists(name) && !exists(name + std::string(kGzExt))) return name;
            when += std::chrono::milliseconds(1);
        }
    }

    // Moves the full file aside and opens a new, empty one with the same owner.
    kv::Result<void> rotate() {
        struct stat st {};
        const bool haveStat = ::fstat(fd.Get(), &st) == 0;
        fd.Reset();
        const std::string backup = backupName();
        const bool moved = ::rename(path.c_str(), backup.c_str()) == 0;
        if (auto r = openFile(); !r) return r;
        if (!moved) return {};  // keep appending to the old file rather than lose the record
        // The new file keeps the owner; its mode is the log's own (see OpenLogFile), so an old,
        // wider mode is not carried on.
        if (haveStat && st.st_uid != ::geteuid()) (void)::fchown(fd.Get(), st.st_uid, static_cast<gid_t>(-1));
        std::lock_guard lock(queueMu);
        queue.push_back(backup);
        queued.notify_one();
        return {};
    }

    // Deletes every backup but the newest keepBackups (0 keeps them all).
    void prune() {
        if (options.keepBackups <= 0) return;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return;
        const std::string prefix = stem + "-";
        std::set<std::string, std::greater<>> stamps;
        std::vector<std::pair<std::string, std::string>> files;  // stamp, name
        while (dirent* e = ::readdir(d)) {
            std::string_view name(e->d_name);
            if (!name.starts_with(prefix)) continue;
            std::string_view rest = name.substr(prefix.size());
            if (rest.ends_with(kGzExt)) rest.remove_suffix(kGzExt.size());
            if (!rest.ends_with(kBackupExt)) continue;
            rest.remove_suffix(kBackupExt.size());
            if (!isStamp(rest)) continue;
            stamps.emplace(rest);
            files.emplace_back(rest, name);
        }
        ::closedir(d);
        if (stamps.size() <= static_cast<size_t>(options.keepBackups)) return;
        auto firstOld = std::next(stamps.begin(), options.keepBackups);
        std::set<std::string, std::greater<>> old(firstOld, stamps.end());
        for (const auto& [stamp, name] : files) {
            if (old.contains(stamp)) ::unlink((dir + "/" + name).c_str());
        }
    }

    void compressLoop(std::stop_token stop) {
        std::unique_lock lock(queueMu);
        for (;;) {
            // Backups still queued when the writer goes are compressed before the task ends.
            queued.wait(lock, stop, [&] { return !queue.empty(); });
            if (queue.empty()) return;
            std::string backup = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            try {
                compress(backup);
                prune();
            } catch (...) {
                // This thread's last handler: the backup stays uncompressed and the task goes on. It
                // logs nothing, since it serves the log writer itself.
            }
            lock.lock();
            busy = false;
            if (queue.empty()) idle.notify_all();
        }
    }
};

RotatingFile::RotatingFile(std::string path, Options options)
    : impl_(std::make_unique<Impl>(std::move(path), options)) {}

RotatingFile::~RotatingFile() = default;

kv::Result<void> RotatingFile::Write(std::string_view record) {
    auto& m = *impl_;
    std::lock_guard lock(m.mu);
    if (!m.fd) {
        if (auto r = m.openFile(); !r) return r;
    }
    // An empty file is never rotated, so a record longer than the limit still gets written.
    if (m.size > 0 && m.size + record.size() > m.options.maxBytes) {
        if (auto r = m.rotate(); !r) return r;
    }
    return writeAll(m.fd.Get(), record, m.size);
}

void RotatingFile::Close() {
    auto& m = *impl_;
    std::lock_guard lock(m.mu);
    m.fd.Reset();
}

void RotatingFile::Flush() {
    auto& m = *impl_;
    std::unique_lock lock(m.queueMu);
    m.idle.wait(lock, [&] { return m.queue.empty() && !m.busy; });
}

}  // namespace logger
