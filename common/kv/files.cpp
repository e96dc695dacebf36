/*
 * Reads, lists, creates and atomically replaces files, with failures returned as Error values.
 * ReadFile and ReadRegularFile both end in ReadAtMost; they differ in the bound and in the check
 * that OpenRegularFile makes on the open descriptor. WriteFileAtomic writes a randomly named
 * sibling and renames it over the target, and RemoveAtomicWriteLeftovers finds such siblings by
 * the same name pattern. Where clean-up follows a failed call, errno is copied first, since the
 * clean-up could change it.
 */
#include "common/kv/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace kv {

Result<std::string> ReadFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return FailErrno("open " + path, errno);
    return ReadAtMost(fd.Get(), SIZE_MAX, path);
}

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
    // O_NONBLOCK keeps a read-only open of a FIFO without a writer from hanging, and O_NOCTTY
    // keeps a terminal from becoming the controlling one; fstat can refuse such files only after
    // the open.
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) return FailErrno("open " + path, errno);
    struct stat st {};
    // Asks the descriptor, not the path, so the file checked is the one opened even if the path is
    // replaced meanwhile.
    if (::fstat(fd.Get(), &st) != 0) return FailErrno("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: {}", path, kErrNotRegularFile), EINVAL);
    return fd;
}

Result<std::string> ReadAtMost(int fd, std::size_t limit, const std::string& path) {
    // One byte beyond the bound tells a file that holds more.
    const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
    // A regular file is read into one buffer of its size (and the one byte that finds its end).
    std::size_t size = 4096;
    struct stat st {};
    // A 100-byte file under a larger limit gets 101 bytes: the content fills 100 and the last read
    // finds the end in the spare one, without growing. Files that report size 0 or reach the bound
    // start from the default.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uintmax_t>(st.st_size) < most)
        size = static_cast<std::size_t>(st.st_size) + 1;
    std::string out(std::min(size, most), '\0');
    std::size_t got = 0;
    // A plain memset before a free may be optimized away; explicit_bzero is not. Buffers given up
    // on growth or failure are wiped so that the content read so far does not linger in freed
    // memory.
    auto wipe = [](std::string& s) { ::explicit_bzero(s.data(), s.size()); };
    auto tooLarge = [&] {
        wipe(out);
        return Fail(fmt::format("read {}: larger than {} bytes", path, limit), EFBIG);
    };
    for (;;) {
        if (got == out.size()) {
            if (out.size() == most) return tooLarge();
            // Comparing with half the bound keeps the doubling from overflowing or passing most.
            std::string bigger(out.size() > most / 2 ? most : out.size() * 2, '\0');
            std::memcpy(bigger.data(), out.data(), got);
            wipe(out);
            out.swap(bigger);
        }
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            wipe(out);
            return FailErrno("read " + path, err);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
    auto fd = OpenRegularFile(path);
    if (!fd) return std::unexpected(fd.error());
    return ReadAtMost(fd->Get(), limit, path);
}

Result<void> MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return FailErrno("mkdir " + path, ENOTDIR);
    }
    std::string parent = DirName(path);
    if (parent != path && parent != "." && parent != "/") {
        // Parents come first: with only /a present, /a/b/c recurses up to /a, then makes b and c
        // on the way back.
        if (auto r = MakeDirs(parent, mode); !r) return r;
    }
    // EEXIST is accepted because another process may create the folder between stat and mkdir. The
    // chmod after it restores what the umask took from mode; a folder found by the stat above
    // keeps its mode.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return FailErrno("mkdir " + path, errno);
    ::chmod(path.c_str(), mode);
    return {};
}

Result<void> MakeOwnFolder(const std::string& dir, mode_t mode) {
    if (auto m = MakeDirs(DirName(dir), 0755); !m) return m;
    if (auto m = MakeDirs(dir, mode); !m) return m;
    struct stat st {};
    // MakeDirs follows links and accepts one that leads to a folder; lstat looks at dir itself, so
    // here a link is refused.
    if (::lstat(dir.c_str(), &st) != 0) return FailErrno("lstat " + dir, errno);
    if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a folder", dir));
    if (st.st_uid != ::geteuid()) return Fail(fmt::format("{} is owned by uid {}", dir, st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Fail(fmt::format("{} is writable by others (mode {:04o})", dir, st.st_mode & 07777));
    return {};
}

namespace {

constexpr std::size_t kTempDigits = 16;
constexpr std::string_view kTempSuffix = ".tmp";

// ".NAME.<16 hex>.tmp": the one name pattern of WriteFileAtomic's temporary files.
std::string tempName(std::string_view base, std::uint64_t random) {
    return fmt::format(".{}.{:0{}x}{}", base, random, kTempDigits, kTempSuffix);
}

bool isTempNameOf(std::string_view base, std::string_view name) {
    // The length is checked first so that the indexing and substr calls below stay in range.
    if (name.size() != 1 + base.size() + 1 + kTempDigits + kTempSuffix.size()) return false;
    if (name[0] != '.' || name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return false;
    if (!name.ends_with(kTempSuffix)) return false;
    std::string_view digits = name.substr(base.size() + 2, kTempDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<std::vector<std::string>> ListFolder(int dirFd, const std::string& path) {
    // The listing gets its own descriptor, which closedir closes.
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FailErrno("read " + path, errno);
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const int err = errno;
        ::close(fd);
        return FailErrno("read " + path, err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must be zero before each call.
        errno = 0;
    }
    const int err = errno;
    ::closedir(listing);
    if (err != 0) return FailErrno("read " + path, err);
    return names;
}

// The temporary file of a write still in progress matches too, so this must not run alongside
// WriteFileAtomic for the same path, whose rename would then fail.
Result<std::vector<std::string>> RemoveAtomicWriteLeftovers(const std::string& path) {
    const std::string dir = DirName(path);
    const std::string_view base = BaseName(path);
    std::vector<std::string> removed;
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) {
        if (errno == ENOENT) return removed;
        return FailErrno("open " + dir, errno);
    }
    auto listed = ListFolder(dirFd.Get(), dir);
    if (!listed) return std::unexpected(listed.error());
    for (const std::string& name : *listed) {
        if (!isTempNameOf(base, name)) continue;
        struct stat st {};
        if (::fstatat(dirFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // A failed unlink is no error; the name is just left out of the result.
        if (::unlinkat(dirFd.Get(), name.c_str(), 0) == 0) removed.push_back(dir + "/" + name);
    }
    return removed;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        // The temporary file lies in the target's folder because rename cannot move a file to
        // another file system.
        tmp = DirName(path) + "/" + tempName(BaseName(path), rng());
        fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd && errno != EEXIST) return FailErrno("open " + tmp, errno);
    }
    if (!fd) return FailErrno("open " + tmp, EEXIST);
    auto fail = [&](std::string_view what) {
        int err = errno;
        fd.Reset();
        ::unlink(tmp.c_str());
        return FailErrno(std::string(what) + " " + tmp, err);
    };
    if (::fchmod(fd.Get(), mode) != 0) return fail("chmod");
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target
    // name on an empty or partial file.
    if (::fsync(fd.Get()) != 0) return fail("fsync");
    // The close of a written file is checked (it can report a failed write), so it is not left to UniqueFd.
    if (::close(fd.Release()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return FailErrno("close " + tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return FailErrno("rename " + path, err);
    }
    return {};
}

std::string DirName(const std::string& path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

// The view points into path, so the caller's string must outlive it. "/a/b/" gives an empty name.
std::string_view BaseName(std::string_view path) {
    auto pos = path.find_last_of('/');
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace kv
