/*
 * Turns uids, account names and group names into entries of the host's databases. The passwd and
 * group look-ups share one retry loop, lookup, which calls a reentrant libc function until its
 * buffer suffices; GroupsOf grows its own vector in a similar way. Failure and absence both come
 * back as an empty optional.
 */
#include "common/kv/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstddef>

namespace kv {
namespace {

constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 20;
constexpr int kMaxGroups = 65536;

// Calls a reentrant passwd/group lookup with a buffer that grows until the entry fits.
template <class Entry, class Lookup>
bool lookup(Entry& entry, std::vector<char>& buf, Lookup call) {
    // The strings of the found entry lie inside buf, so the caller owns the buffer and must keep
    // it until it has copied them.
    buf.resize(4096);
    for (;;) {
        Entry* found = nullptr;
        const int rc = call(&entry, buf.data(), buf.size(), &found);
        // From 4096, eight doublings reach the 1 MiB bound; an ERANGE there counts as failure.
        if (rc == ERANGE && buf.size() < kMaxEntryBytes) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A missing entry is no error code: the call returns 0 and leaves found null.
        return rc == 0 && found != nullptr;
    }
}

}  // namespace

std::optional<Account> AccountOf(uid_t uid) {
    passwd pw{};
    std::vector<char> buf;
    if (!lookup(pw, buf,
                [&](passwd* e, char* b, std::size_t s, passwd** r) { return ::getpwuid_r(uid, e, b, s, r); }))
        return std::nullopt;
    return Account{.uid = uid, .gid = pw.pw_gid, .name = pw.pw_name};
}

std::optional<Account> AccountNamed(const std::string& name) {
    passwd pw{};
    std::vector<char> buf;
    if (!lookup(pw, buf, [&](passwd* e, char* b, std::size_t s, passwd** r) {
            return ::getpwnam_r(name.c_str(), e, b, s, r);
        }))
        return std::nullopt;
    return Account{.uid = pw.pw_uid, .gid = pw.pw_gid, .name = pw.pw_name};
}

std::optional<gid_t> GroupNamed(const char* name) {
    group gr{};
    std::vector<char> buf;
    if (!lookup(gr, buf,
                [&](group* e, char* b, std::size_t s, group** r) { return ::getgrnam_r(name, e, b, s, r); }))
        return std::nullopt;
    return gr.gr_gid;
}

std::optional<std::vector<gid_t>> GroupsOf(const Account& account) {
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        // With 40 groups the first call fails for 32 slots and sets count to 40, and the second
        // fits. A count that asks for no more room would repeat the same call, so it ends the
        // loop.
        if (count <= static_cast<int>(groups.size()) || count > kMaxGroups) return std::nullopt;
        groups.resize(static_cast<std::size_t>(count));
    }
}

}  // namespace kv
