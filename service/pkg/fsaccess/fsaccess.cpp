/*
 * Runs work on a thread that has one user's file system rights, and opens paths under rules suited
 * to that. Worker::Start makes the thread take the credentials and reports whether it did; Run
 * then hands it one job at a time and waits, both sides sharing the job state under mu_. Open,
 * Stat and Glob act with the credentials of the thread that calls them, so they apply the user's
 * rights only from within a job. Stat and Glob reach the file system through Open, which holds the
 * path rules.
 */
#include "service/pkg/fsaccess/fsaccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/kv/accounts.h"

namespace fsaccess {
namespace {

#ifdef SYS_setgroups32
// On platforms that have both forms, the plain calls take 16-bit ids, which would not hold larger
// uids and gids.
constexpr long kSetGroups = SYS_setgroups32;
constexpr long kGetGroups = SYS_getgroups32;
constexpr long kSetFsGid = SYS_setfsgid32;
constexpr long kSetFsUid = SYS_setfsuid32;
#else
constexpr long kSetGroups = SYS_setgroups;
constexpr long kGetGroups = SYS_getgroups;
constexpr long kSetFsGid = SYS_setfsgid;
constexpr long kSetFsUid = SYS_setfsuid;
#endif

// The calling thread's credentials become `user`'s for the file system, and it keeps no capability.
std::optional<std::string> takeCredentials(const User& user) {
    // Per thread: the raw calls, not glibc's wrappers of setgroups() (which change every thread).
    if (::syscall(kSetGroups, user.groups.size(), user.groups.data()) != 0)
        return fmt::format("setgroups: {}", kv::ErrnoText(errno));
    ::syscall(kSetFsGid, user.gid);
    // setfsgid() returns the previous id and reports no error. A second call with the invalid id
    // -1 changes nothing and returns the current one, which shows whether the first took; the uid
    // is checked likewise.
    if (static_cast<gid_t>(::syscall(kSetFsGid, static_cast<gid_t>(-1))) != user.gid)
        return fmt::format("setfsgid {} did not take", user.gid);
    ::syscall(kSetFsUid, user.uid);
    if (static_cast<uid_t>(::syscall(kSetFsUid, static_cast<uid_t>(-1))) != user.uid)
        return fmt::format("setfsuid {} did not take", user.uid);
    // The kernel drops the file capabilities from the effective set when the fs uid leaves 0, unless
    // the process's securebits keep them: every capability goes explicitly, from every set.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    // This must come after the group and id calls, which need the capabilities it gives up. The
    // header's pid 0 means the calling thread.
    if (::syscall(SYS_capset, &header, none) != 0) return fmt::format("capset: {}", kv::ErrnoText(errno));
    __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, now) != 0) return fmt::format("capget: {}", kv::ErrnoText(errno));
    for (const auto& d : now)
        if (d.effective || d.permitted || d.inheritable) return "a capability is still held";
    // One place more than wanted lets an extra group show up in the comparison, and keeps the size
    // above 0, for which getgroups() would only return the count.
    std::vector<gid_t> held(user.groups.size() + 1);
    const long n = ::syscall(kGetGroups, held.size(), held.data());
    if (n < 0) return fmt::format("getgroups: {}", kv::ErrnoText(errno));
    held.resize(static_cast<std::size_t>(n));
    std::vector<gid_t> want = user.groups;
    std::ranges::sort(held);
    std::ranges::sort(want);
    if (held != want) return "the supplementary groups did not take";
    // Open() needs openat2() (Linux 5.6): without it no path could be reached as described.
    if (auto root = Open("/", O_PATH | O_DIRECTORY); !root && root.error() == ENOSYS)
        return "the kernel has no openat2()";
    return std::nullopt;
}

// Turns refusals into "not found", so a caller cannot tell a forbidden path from a missing one.
// Other errors pass unchanged; takeCredentials relies on that for ENOSYS.
int unreachable(int e) {
    return e == EACCES || e == EPERM || e == ELOOP ? ENOENT : e;
}

// Whether the opened object is on procfs inside an entry of this very process (a thread of it): the
// kernel's same-process exception would let the worker in where the user's own process is not.
bool insideOwnProcess(int fd) {
    struct statfs fs {};
    // Whatever cannot be determined counts as inside, here and at the readlink, so that Open
    // refuses it.
    if (::fstatfs(fd, &fs) != 0) return true;
    if (fs.f_type != PROC_SUPER_MAGIC) return false;
    char target[4096];
    const ssize_t n = ::readlink(fmt::format("/proc/thread-self/fd/{}", fd).c_str(), target, sizeof target);
    // readlink() adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return true;
    std::string_view rest(target, static_cast<std::size_t>(n));
    // Each part of the path is tried, since procfs may be mounted anywhere and a thread's entry
    // may lie deeper: "/proc/123/task/456" tests 123 and then 456.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        unsigned long id = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) continue;
        struct stat st {};
        // The task folder lists the threads of this process, the main one under the process id, so
        // a hit means the entry is our own.
        if (::stat(fmt::format("/proc/self/task/{}", id).c_str(), &st) == 0) return true;
    }
    return false;
}

void* openFolder(const char* path) {
    auto fd = Open(path, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        errno = fd.error();
        return nullptr;
    }
    DIR* d = ::fdopendir(fd->Get());
    // On success the DIR owns the descriptor and closes it; on failure it stays with `fd`, which
    // closes it on return.
    if (d) (void)fd->Release();
    return d;
}
dirent* readFolder(void* d) {
    return ::readdir(static_cast<DIR*>(d));
}
void closeFolder(void* d) {
    ::closedir(static_cast<DIR*>(d));
}
// Turns Stat's result into the -1 and errno convention that glob() expects of its callbacks.
int statOf(const char* path, struct stat* st, bool follow) {
    auto r = Stat(path, follow);
    if (!r) {
        errno = r.error();
        return -1;
    }
    *st = *r;
    return 0;
}
int statFollowing(const char* path, struct stat* st) {
    return statOf(path, st, true);
}
int statNotFollowing(const char* path, struct stat* st) {
    return statOf(path, st, false);
}

}  // namespace

kv::Result<User> UserOf(uid_t uid) {
    const auto account = kv::AccountOf(uid);
    if (!account) return kv::Fail(fmt::format("no passwd entry for uid {}", uid));
    auto groups = kv::GroupsOf(*account);
    // Fails instead of returning a User with no groups, who would silently have other rights than
    // the account.
    if (!groups) return kv::Fail(fmt::format("the groups of uid {} cannot be read", uid));
    return User{uid, account->gid, std::move(*groups)};
}

kv::Result<std::unique_ptr<Worker>> Worker::Start(const User& user) {
    std::unique_ptr<Worker> w(new Worker());
    std::promise<std::optional<std::string>> taken;
    auto outcome = taken.get_future();
    try {
        // The promise is the thread's: it is done with it once the value is set.
        w->thread_ = std::thread([self = w.get(), user, taken = std::move(taken)]() mutable {
            std::optional<std::string> failed;
            try {
                failed = takeCredentials(user);
            } catch (...) {
                // An exception leaving the thread's function would end the process, so it becomes
                // a failure text for Start.
                failed = "the credential calls failed";
            }
            const bool ok = !failed;
            taken.set_value(std::move(failed));
            // Start waits for the value set above, so a Worker it returns already has its
            // credentials. On failure the thread ends here and Start can join it.
            if (ok) self->serve();
        });
    } catch (const std::system_error& e) {
        return kv::Fail(fmt::format("no thread for uid {}: {}", user.uid, e.what()));
    }
    if (auto failed = outcome.get()) {
        w->thread_.join();
        return kv::Fail(fmt::format("the file access of uid {} cannot be taken: {}", user.uid, *failed));
    }
    return w;
}

Worker::~Worker() {
    {
        std::lock_guard lock(mu_);
        // Set under the mutex so that serve() cannot miss it between testing its condition and
        // going to sleep. A running job is finished first, as the join waits for it.
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Worker::serve() {
    std::unique_lock lock(mu_);
    for (;;) {
        // Testing done_ keeps a finished job from running again before Run has cleared job_.
        cv_.wait(lock, [&] { return quit_ || (job_ && !done_); });
        if (quit_) return;
        const std::function<void()>* job = job_;
        // The job runs unlocked. Its function stays valid because Run, which holds only a pointer
        // to the caller's object, does not return before done_ is set.
        lock.unlock();
        std::exception_ptr thrown;
        try {
            (*job)();
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        thrown_ = thrown;
        done_ = true;
        cv_.notify_all();
    }
}

void Worker::Run(const std::function<void()>& work) {
    // Held for the whole exchange, so callers queue and one job's result cannot reach another. A
    // job must not call Run on its own worker: it would wait for itself.
    std::lock_guard one(runMu_);
    std::exception_ptr thrown;
    {
        std::unique_lock lock(mu_);
        job_ = &work;
        done_ = false;
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_; });
        job_ = nullptr;
        // Taken out and cleared, so the next job does not inherit the exception; it is rethrown on
        // the caller's thread once mu_ is released.
        thrown = std::exchange(thrown_, nullptr);
    }
    if (thrown) std::rethrow_exception(thrown);
}

std::expected<kv::UniqueFd, int> Open(const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // Refuses procfs links such as /proc/PID/root or /proc/PID/fd/N, which jump to their target
    // without the usual walk through its folders. Ordinary symbolic links are still followed.
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) return std::unexpected(unreachable(errno));
    kv::UniqueFd out(static_cast<int>(fd));
    // Tests the opened object and not the path's text, so a route through symbolic links is caught
    // as well.
    if (insideOwnProcess(out.Get())) return std::unexpected(ENOENT);
    return out;
}

std::expected<struct stat, int> Stat(const std::string& path, bool follow) {
    // O_PATH needs no read permission on the object itself; with O_NOFOLLOW it opens a final
    // symbolic link as such, so fstat() describes the link.
    auto fd = Open(path, O_PATH | (follow ? 0 : O_NOFOLLOW));
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0) return std::unexpected(unreachable(errno));
    return st;
}

int Glob(const char* pattern, int flags, glob_t* out) {
    out->gl_opendir = openFolder;
    out->gl_readdir = readFolder;
    out->gl_closedir = closeFolder;
    out->gl_stat = statFollowing;
    out->gl_lstat = statNotFollowing;
    // GLOB_ALTDIRFUNC makes glob() use the callbacks set above, so its folder reads and stats obey
    // the same rules as Open.
    return ::glob(pattern, flags | GLOB_ALTDIRFUNC, nullptr, out);
}

}  // namespace fsaccess
