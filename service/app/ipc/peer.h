// Who is at the other end of a local connection: the kernel's socket diagnostics name the owner of
// the client's socket, and only root and the service's group may command the service.
#pragma once

#include <sys/types.h>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"

namespace ipc {

// The group whose members may command the service besides root.
inline constexpr const char* kServiceGroup = "koravel";

// The kernel's socket table, asked about the client's end of `fd`, an accepted TCP connection over
// IPv4 between two sockets of this host's network namespace. One netlink socket serves every look-up,
// so that a look-up right after accept costs two system calls; one thread at a time.
class SocketTable {
  public:
    // Opens its socket at once, so that a table kept for the service's life holds its one descriptor
    // from the start (when that fails, the first look-up tries again).
    SocketTable();
    // The uid that owns the client's socket. Fails when the kernel knows no such socket, or only a
    // socket whose program has already let it go (no owner is known then).
    kv::Result<uid_t> PeerUid(int fd);
    // True once the client's program has let its socket go (closed, or gone from the table): it can
    // read nothing more. False while it holds it, also after it shut only its sending side.
    kv::Result<bool> ClientClosed(int fd);

  private:
    kv::Result<int> socketFd();
    kv::UniqueFd netlink_;
    unsigned seq_ = 0;
};

// As SocketTable::PeerUid, with a table of its own.
kv::Result<uid_t> PeerUid(int fd);

// Root, or a user whose primary group or one of whose supplementary groups is `group`. False when
// the user or the group is unknown to the system.
bool IsRootOrMember(uid_t uid, const char* group = kServiceGroup);

}  // namespace ipc
