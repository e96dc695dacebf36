#pragma once
// The host's accounts: reentrant look-ups of the passwd and group databases, with buffers that grow
// until the entry fits (up to 1 MiB).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kv {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;  // the primary group
    std::string name;
};

// The passwd entry of `uid`, or of the account named `name`; none when there is none or it cannot be
// read.
std::optional<Account> AccountOf(uid_t uid);
std::optional<Account> AccountNamed(const std::string& name);
// The id of the group named `name`; none when there is none or it cannot be read.
std::optional<gid_t> GroupNamed(const char* name);
// Every group of `account`, its primary group included (getgrouplist); none when they cannot be read.
std::optional<std::vector<gid_t>> GroupsOf(const Account& account);

}  // namespace kv
