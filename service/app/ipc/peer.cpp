#include "service/app/ipc/peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/kv/unique_fd.h"

namespace ipc {
namespace {

kv::Result<sockaddr_in> address(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) return kv::FailErrno(peer ? "getpeername" : "getsockname", errno);
    if (a.sin_family != AF_INET) return kv::Fail("not an IPv4 connection");
    return a;
}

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

// What the table holds of the client's socket.
struct ClientEntry {
    bool found = false;   // the kernel still knows the socket
    bool closed = false;  // its program has let it go: time-wait, or an orphan without an inode
    uid_t uid = 0;        // meaningful only for a socket found and not closed
};

kv::Result<ClientEntry> lookupClient(int nl, unsigned seq, int fd) {
    auto local = address(fd, false);
    if (!local) return std::unexpected(local.error());
    auto remote = address(fd, true);
    if (!remote) return std::unexpected(remote.error());

    // One exact lookup of the client's socket: its own address is the remote end of ours.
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
        return kv::FailErrno("socket diagnostics request", errno);

    // The kernel has queued its answer by the time sendto returns; replies to earlier requests that
    // were left unread (a look-up that failed half-way) carry other numbers and are skipped.
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n;
        do {
            n = ::recv(nl, buf, sizeof buf, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return kv::FailErrno("socket diagnostics reply", errno);
        int left = static_cast<int>(n);
        bool ours = false;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;
            ours = true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) break;
                // The exact lookup of a socket the kernel no longer has.
                if (e->error == -ENOENT) return ClientEntry{};
                return kv::FailErrno("socket diagnostics", e->error < 0 ? -e->error : EPROTO);
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->id.idiag_sport != remote->sin_port || m->id.idiag_dport != local->sin_port ||
                m->id.idiag_src[0] != remote->sin_addr.s_addr || m->id.idiag_dst[0] != local->sin_addr.s_addr)
                continue;
            // A socket its program has closed (time-wait, or an orphan without an inode) reports uid 0
            // whoever opened it: that must not pass for root.
            if (m->idiag_state == TCP_LISTEN || m->idiag_state == TCP_TIME_WAIT || m->idiag_inode == 0)
                return ClientEntry{.found = true, .closed = true};
            return ClientEntry{.found = true, .closed = false, .uid = static_cast<uid_t>(m->idiag_uid)};
        }
        if (ours) return ClientEntry{};
    }
}

}  // namespace

SocketTable::SocketTable() {
    (void)socketFd();
}

kv::Result<int> SocketTable::socketFd() {
    if (!netlink_) {
        netlink_.Reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!netlink_) return kv::FailErrno("socket diagnostics", errno);
    }
    return netlink_.Get();
}

kv::Result<uid_t> SocketTable::PeerUid(int fd) {
    auto socket = socketFd();
    if (!socket) return std::unexpected(socket.error());
    auto entry = lookupClient(*socket, ++seq_, fd);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->found) return kv::Fail("socket diagnostics: no such socket");
    if (entry->closed) return kv::Fail("the client's socket is closed");
    return entry->uid;
}

kv::Result<bool> SocketTable::ClientClosed(int fd) {
    auto socket = socketFd();
    if (!socket) return std::unexpected(socket.error());
    auto entry = lookupClient(*socket, ++seq_, fd);
    if (!entry) return std::unexpected(entry.error());
    return !entry->found || entry->closed;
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
