#include "common/kv/socket_table.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/kv/ipv4_mapped.h"

namespace kv {
namespace {

// One end of a TCP connection. An IPv4 address is held in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), the form in which a dual-stack IPv6 socket shows an IPv4 connection, so that an
// end compares alike whichever table lists it.
struct End {
    in6_addr addr{};
    std::uint16_t port = 0;  // network byte order
};

Result<End> socketEnd(int fd, bool peer) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) return FailErrno(peer ? "getpeername" : "getsockname", errno);
    End end;
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        end.addr = MapIPv4(&in.sin_addr);
        end.port = in.sin_port;
    } else if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        end.addr = in6.sin6_addr;
        end.port = in6.sin6_port;
    } else {
        return Fail("not an IP connection");
    }
    return end;
}

bool sameEnd(const End& a, const End& b) {
    return a.port == b.port && std::memcmp(&a.addr, &b.addr, sizeof a.addr) == 0;
}

// An address of a socket-table entry, in End's form.
End diagEnd(std::uint8_t family, const __be32 (&addr)[4], __be16 port) {
    End end;
    if (family == AF_INET) {
        end.addr = MapIPv4(&addr[0]);
    } else {
        std::memcpy(&end.addr, addr, sizeof end.addr);
    }
    end.port = port;
    return end;
}

void putAddress(int family, const End& end, __be32 (&addr)[4]) {
    if (family == AF_INET)
        std::memcpy(&addr[0], &end.addr.s6_addr[12], 4);
    else
        std::memcpy(addr, &end.addr, sizeof end.addr);
}

// One exact look-up in the table of `family` of the socket whose own end is `remote` and whose other
// end is `local`.
Result<PeerSocket> lookupIn(int nl, unsigned seq, int family, const End& local, const End& remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 req;
    } msg{};
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = NLM_F_REQUEST;
    msg.header.nlmsg_seq = seq;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = remote.port;
    msg.req.id.idiag_dport = local.port;
    putAddress(family, remote, msg.req.id.idiag_src);
    putAddress(family, local, msg.req.id.idiag_dst);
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
            // The kernel may answer from the other family's view (a dual-stack socket found by its
            // IPv4 addresses): the entry is compared in End's form.
            if (!sameEnd(diagEnd(m->idiag_family, m->id.idiag_src, m->id.idiag_sport), remote) ||
                !sameEnd(diagEnd(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport), local))
                continue;
            return PeerSocket{.found = true,
                              .state = m->idiag_state,
                              .inode = m->idiag_inode,
                              .uid = static_cast<uid_t>(m->idiag_uid)};
        }
        if (ours) return PeerSocket{};
    }
}

Result<PeerSocket> lookupPeer(int nl, unsigned& seq, int fd) {
    auto local = socketEnd(fd, false);
    if (!local) return std::unexpected(local.error());
    auto remote = socketEnd(fd, true);
    if (!remote) return std::unexpected(remote.error());
    // A socket that connected to itself: the exact look-up below would find that very socket.
    if (sameEnd(*local, *remote)) return PeerSocket{.self = true};

    // The other end of an IPv4 connection is an IPv4 socket, or an IPv6 socket that takes IPv4 too
    // (a listener on [::] without IPV6_V6ONLY accepts it as ::ffff:a.b.c.d). The kernel finds the
    // latter by its IPv4 addresses and answers in its IPv6 form; where the IPv4 table does not find
    // it, the IPv6 table is asked with the mapped addresses.
    const bool v4 = IN6_IS_ADDR_V4MAPPED(&local->addr) && IN6_IS_ADDR_V4MAPPED(&remote->addr);
    Result<PeerSocket> peer = PeerSocket{};
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && !v4) continue;
        peer = lookupIn(nl, ++seq, family, *local, *remote);
        if (!peer || peer->found) break;
    }
    if (!peer || !peer->found) return peer;
    // The same socket all the same (the addresses changed meanwhile): a connection to itself.
    struct stat own {};
    if (peer->inode != 0 && ::fstat(fd, &own) == 0 && own.st_ino == peer->inode)
        return PeerSocket{.self = true};
    return peer;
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
    return lookupPeer(*socket, seq_, fd);
}

Result<bool> SocketTable::PeerClosed(int fd) {
    auto peer = Lookup(fd);
    if (!peer) return std::unexpected(peer.error());
    return !peer->self && !peer->Held();
}

}  // namespace kv
