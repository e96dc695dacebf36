#include "service/app/ipc/peer.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace ipc {
namespace {

// Calls a reentrant passwd/group lookup with a buffer that grows until the entry fits.
template <class Entry, class Lookup>
bool lookup(Entry& entry, std::vector<char>& buf, Lookup call) {
    buf.resize(4096);
    for (;;) {
        Entry* found = nullptr;
        int rc = call(&entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

}  // namespace

kv::Result<uid_t> SocketTable::PeerUid(int fd) {
    auto peer = table_.Lookup(fd);
    if (!peer) return std::unexpected(peer.error());
    if (peer->self) return kv::Fail("the connection leads back to its own socket");
    if (!peer->found) return kv::Fail("socket diagnostics: no such socket");
    if (!peer->Held()) return kv::Fail("the client's socket is closed");
    return peer->uid;
}

kv::Result<uid_t> PeerUid(int fd) {
    SocketTable table;
    return table.PeerUid(fd);
}

bool IsRootOrMember(uid_t uid, const char* groupName) {
    if (uid == 0) return true;
    std::vector<char> buf;
    struct group gr {};
    if (!lookup(gr, buf, [&](struct group* e, char* b, std::size_t s, struct group** r) {
            return ::getgrnam_r(groupName, e, b, s, r);
        }))
        return false;
    const gid_t want = gr.gr_gid;
    passwd pw{};
    if (!lookup(pw, buf,
                [&](passwd* e, char* b, std::size_t s, passwd** r) { return ::getpwuid_r(uid, e, b, s, r); }))
        return false;
    if (pw.pw_gid == want) return true;
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    for (gid_t g : groups)
        if (g == want) return true;
    return false;
}

}  // namespace ipc
