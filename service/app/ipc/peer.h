// Who is at the other end of a local connection: the kernel's socket diagnostics name the owner of
// the client's socket, and only root and the service's group may command the service.
#pragma once

#include <sys/types.h>

#include "common/kv/error.h"
#include "common/kv/socket_table.h"

namespace ipc {

// The group whose members may command the service besides root.
inline constexpr const char* kServiceGroup = "koravel";

// The kernel's socket table, asked about the client's end of `fd`, an accepted TCP connection over
// IPv4 between two sockets of this host's network namespace (kv::SocketTable, which kvcli asks about
// the service's end of its own connections). One thread at a time.
class SocketTable {
  public:
    // The uid that owns the client's socket. Fails when the kernel knows no such socket, or only a
    // socket whose program has already let it go (no owner is known then).
    kv::Result<uid_t> PeerUid(int fd);
    // True once the client's program has let its socket go (closed, or gone from the table): it can
    // read nothing more. False while it holds it, also after it shut only its sending side.
    kv::Result<bool> ClientClosed(int fd) { return table_.PeerClosed(fd); }

  private:
    kv::SocketTable table_;
};

// As SocketTable::PeerUid, with a table of its own.
kv::Result<uid_t> PeerUid(int fd);

// Root, or a user whose primary group or one of whose supplementary groups is `group`. False when
// the user or the group is unknown to the system.
bool IsRootOrMember(uid_t uid, const char* group = kServiceGroup);

}  // namespace ipc
