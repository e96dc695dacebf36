// A user's access to the host's files, taken by a thread of the service (which runs as root).
//
// A Worker is a thread of its own whose file-system credentials are one user's: its supplementary
// groups, then its fs gid and fs uid, are set with the raw per-thread system calls (glibc's
// setgroups() would change every thread of the process), and every capability leaves its sets
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER among them, so no permission check is passed
// as root's). The kernel checks each open, stat and folder read of that thread against the user's uid
// and groups at the moment of the access, so there is no window between a check and the use. The
// credentials stay with the thread and end with it: nothing but the work handed to Run() runs there.
// That work only reads: a file made or a log line written there would be made with the user's rights.
//
//     auto user = fsaccess::UserOf(uid);              // passwd entry: primary and supplementary groups
//     auto worker = fsaccess::Worker::Start(*user);   // an error: the credentials could not be taken
//     (*worker)->Run([&] { st = fsaccess::Stat(path); });
//
// On a worker, Open(), Stat() and Glob() reach a path as the user's own process would: ordinary
// symbolic links are followed, but /proc's links that jump to an object (fd/, cwd, root, exe,
// map_files) are not, nor is anything inside the service's own process entries of /proc: the kernel
// lets a thread into its own process's entries whatever its credentials, and those links lead past the
// folders' permissions to what the service holds open. Whatever the user cannot reach reads as missing
// (ENOENT).
#pragma once

#include <glob.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"

namespace fsaccess {

struct User {
    uid_t uid = 0;
    gid_t gid = 0;              // the passwd entry's primary group
    std::vector<gid_t> groups;  // every group of the user, the primary one included
};

// The user of `uid` from its passwd entry, with its groups (getgrouplist); an error when there is none.
kv::Result<User> UserOf(uid_t uid);

class Worker {
  public:
    // Starts the thread and gives it the credentials of `user`; an error (the thread has ended) when
    // any step fails or does not read back as set, or when the kernel has no openat2() for Open().
    static kv::Result<std::unique_ptr<Worker>> Start(const User& user);
    ~Worker();  // ends the thread and joins it
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs `work` on the thread and waits for it; what `work` throws is thrown here. One call at a time.
    void Run(const std::function<void()>& work);

  private:
    Worker() = default;
    void serve();

    std::mutex runMu_;  // one Run at a time; taken before mu_
    std::mutex mu_;     // leaf
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    bool done_ = false;
    bool quit_ = false;
    std::exception_ptr thrown_;
    std::thread thread_;
};

// openat2() of `path` with `flags` (O_CLOEXEC added) as described above; the errno otherwise (EACCES,
// EPERM and ELOOP read as ENOENT).
std::expected<kv::UniqueFd, int> Open(const std::string& path, int flags);
// stat() (lstat() with `follow` false) through Open(); the errno otherwise.
std::expected<struct stat, int> Stat(const std::string& path, bool follow = true);
// glob() whose folders are read and whose names are stat'ed through Open().
int Glob(const char* pattern, int flags, glob_t* out);

}  // namespace fsaccess
