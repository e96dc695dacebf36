// Who holds the other end of a local TCP connection: the kernel's socket diagnostics (sock_diag,
// inet_diag) name the socket at the other end of a connection between two sockets of this host's
// network namespace, its state and its owner.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"

namespace kv {

// The socket at the other end of a connection, as the kernel's table holds it.
struct PeerSocket {
    // The other end is the connection's own socket: it connected to itself (TCP simultaneous open,
    // the same address and port at both ends). Nothing else is looked up then.
    bool self = false;
    // The kernel knows the socket.
    bool found = false;
    // The socket's TCP state (TCP_ESTABLISHED, TCP_TIME_WAIT, ...).
    std::uint8_t state = 0;
    // The socket's inode; 0 while no program holds it: one that waits in its listener's queue (not
    // yet accepted), or one its program has let go (an orphan).
    std::uint64_t inode = 0;
    // The owner as the kernel reports it. For a socket without an inode some kernels report 0
    // whoever its owner is: only a socket that a program holds has a meaningful owner.
    uid_t uid = 0;

    // A program holds the socket: it has an inode, and it is neither a listener nor in time-wait.
    bool Held() const;
};

// The kernel's socket table, asked about the other end of `fd`, a connected TCP socket between two
// sockets of this host's network namespace. The other end of an IPv4 connection may be an IPv6
// socket that takes IPv4 too (one accepted by a dual-stack listener on [::]), which the kernel shows
// with the addresses ::ffff:a.b.c.d: it is found as well. One netlink socket serves every look-up, so
// that a look-up costs two system calls (four when the IPv4 table is asked in vain); one thread at a
// time.
class SocketTable {
  public:
    // Opens its socket at once, so that a table kept for a program's life holds its one descriptor
    // from the start (when that fails, the first look-up tries again).
    SocketTable();
    // What the table holds of the socket at the other end. Fails when `fd` is no connected IP
    // socket or the kernel cannot be asked; a socket the kernel does not know is found == false.
    Result<PeerSocket> Lookup(int fd);
    // True once the program at the other end has let its socket go (closed, or gone from the table):
    // it can read nothing more. False while it holds it, also after it shut only its sending side.
    Result<bool> PeerClosed(int fd);

  private:
    Result<int> socketFd();
    UniqueFd netlink_;
    unsigned seq_ = 0;
};

}  // namespace kv
