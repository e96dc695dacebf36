// Who is at the other end of a local connection: the kernel's socket diagnostics name the owner of
// the client's socket, and only root and the service's group may command the service.
#pragma once

#include <sys/types.h>

#include "common/kv/error.h"

namespace ipc {

// The group whose members may command the service besides root.
inline constexpr const char* kServiceGroup = "koravel";

// The uid that owns the client's end of `fd`, an accepted TCP connection over IPv4 between two
// sockets of this host's network namespace. Fails when the kernel knows no such socket, or only a
// socket whose program has already let it go (no owner is known then).
kv::Result<uid_t> PeerUid(int fd);

// Root, or a user whose primary group or one of whose supplementary groups is `group`. False when
// the user or the group is unknown to the system.
bool IsRootOrMember(uid_t uid, const char* group = kServiceGroup);

}  // namespace ipc
