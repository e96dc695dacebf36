#include "common/kv/socket_table.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace kv {
namespace {

Result<sockaddr_in> socketAddress(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) return FailErrno(peer ? "getpeername" : "getsockname", errno);
    if (a.sin_family != AF_INET) return Fail("not an IPv4 connection");
    return a;
}

bool sameEnd(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

Result<PeerSocket> lookupPeer(int nl, unsigned seq, int fd) {
    auto local = socketAddress(fd, false);
    if (!local) return std::unexpected(local.error());
    auto remote = socketAddress(fd, true);
    if (!remote) return std::unexpected(remote.error());
    // A socket that connected to itself: the exact look-up below would find that very socket.
    if (sameEnd(*local, *remote)) return PeerSocket{.self = true};

    // One exact look-up of the other end: its own address is the remote end of ours.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 req;
    } msg{};
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = NLM_F_REQUEST;
    msg.header.nlmsg_seq = seq;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = remote->sin_port;
    msg.req.id.idiag_dport = local->sin_port;
    msg.req.id.idiag_src[0] = remote->sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = local->sin_addr.s_addr;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return FailErrno("socket diagnostics request", errno);

    // The kernel has queued its answer by the time sendto returns; replies to earlier requests that
    // were left unread (a look-up that failed half-way) carry other numbers and are skipped.
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n;
        do {
            n = ::recv(nl, buf, sizeof buf, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return FailErrno("socket diagnostics reply", errno);
        int left = static_cast<int>(n);
        bool ours = false;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;
            ours = true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) break;
                // The exact look-up of a socket the kernel does not have.
                if (e->error == -ENOENT) return PeerSocket{};
                return FailErrno("socket diagnostics", e->error < 0 ? -e->error : EPROTO);
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->id.idiag_sport != remote->sin_port || m->id.idiag_dport != local->sin_port ||
                m->id.idiag_src[0] != remote->sin_addr.s_addr || m->id.idiag_dst[0] != local->sin_addr.s_addr)
                continue;
            PeerSocket peer{.found = true,
                            .state = m->idiag_state,
                            .inode = m->idiag_inode,
                            .uid = static_cast<uid_t>(m->idiag_uid)};
            // The same socket all the same (the addresses changed meanwhile): a connection to itself.
            struct stat own {};
            if (peer.inode != 0 && ::fstat(fd, &own) == 0 && own.st_ino == peer.inode)
                return PeerSocket{.self = true};
            return peer;
        }
        if (ours) return PeerSocket{};
    }
}

}  // namespace

bool PeerSocket::Held() const {
    // A socket its program has closed (time-wait, or an orphan without an inode) and one still in
    // its listener's queue may report uid 0 whoever opened it: that must not pass for root.
    return found && !self && inode != 0 && state != TCP_LISTEN && state != TCP_TIME_WAIT;
}

SocketTable::SocketTable() {
    (void)socketFd();
}

Result<int> SocketTable::socketFd() {
    if (!netlink_) {
        netlink_.Reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!netlink_) return FailErrno("socket diagnostics", errno);
    }
    return netlink_.Get();
}

Result<PeerSocket> SocketTable::Lookup(int fd) {
    auto socket = socketFd();
    if (!socket) return std::unexpected(socket.error());
    return lookupPeer(*socket, ++seq_, fd);
}

Result<uid_t> SocketTable::PeerUid(int fd) {
    auto peer = Lookup(fd);
    if (!peer) return std::unexpected(peer.error());
    if (peer->self) return Fail("the connection leads back to its own socket");
    if (!peer->found) return Fail("socket diagnostics: no such socket");
    if (!peer->Held()) return Fail("the socket at the other end is closed");
    return peer->uid;
}

Result<bool> SocketTable::PeerClosed(int fd) {
    auto peer = Lookup(fd);
    if (!peer) return std::unexpected(peer.error());
    return !peer->self && !peer->Held();
}

}  // namespace kv
