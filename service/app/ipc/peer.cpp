/*
 * Turns a socket-table lookup into the owner's uid or an error, and tests a uid for root or group
 * membership.
 */
#include "service/app/ipc/peer.h"

#include <algorithm>

#include "common/kv/accounts.h"

namespace ipc {

kv::Result<uid_t> SocketTable::PeerUid(int fd) {
    auto peer = table_.Lookup(fd);
    if (!peer) return std::unexpected(peer.error());
    if (peer->self) return kv::Fail("the connection leads back to its own socket");
    if (!peer->found) return kv::Fail("socket diagnostics: no such socket");
    // Must come before the uid is returned: a closed socket reports uid 0, which IsRootOrMember
    // would accept as root.
    if (!peer->Held()) return kv::Fail("the client's socket is closed");
    return peer->uid;
}

kv::Result<uid_t> PeerUid(int fd) {
    SocketTable table;
    return table.PeerUid(fd);
}

bool IsRootOrMember(uid_t uid, const char* groupName) {
    // Needs no lookup, so root passes even when the group does not exist.
    if (uid == 0) return true;
    const auto want = kv::GroupNamed(groupName);
    const auto account = want ? kv::AccountOf(uid) : std::nullopt;
    if (!account) return false;
    if (account->gid == *want) return true;
    const auto groups = kv::GroupsOf(*account);
    // A failed lookup of the supplementary groups counts as no membership.
    return groups && std::ranges::find(*groups, *want) != groups->end();
}

}  // namespace ipc
