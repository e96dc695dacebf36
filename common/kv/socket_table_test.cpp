#include "common/kv/socket_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

using kv::UniqueFd;

sockaddr_in loopback(std::uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

UniqueFd tcpSocket() {
    return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

sockaddr_in boundAddress(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
}

// The client's view of the server's end: while the connection waits in the listener's queue no
// program holds that end (its owner is not known yet); once accepted it is the listener's owner's
// socket; once the server has closed it, it is let go.
TEST(SocketTable, TheServersEndBeforeAndAfterAcceptAndClose) {
    UniqueFd listener = tcpSocket();
    auto at = loopback();
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    at = boundAddress(listener.Get());
    UniqueFd client = tcpSocket();
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

    kv::SocketTable table;
    auto queued = table.Lookup(client.Get());
    ASSERT_TRUE(queued.has_value()) << queued.error().message;
    EXPECT_TRUE(queued->found);
    EXPECT_FALSE(queued->self);
    EXPECT_EQ(queued->state, TCP_ESTABLISHED);
    EXPECT_EQ(queued->inode, 0u);
    EXPECT_FALSE(queued->Held());

    UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    struct stat st {};
    ASSERT_EQ(::fstat(server.Get(), &st), 0);
    auto taken = table.Lookup(client.Get());
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    EXPECT_TRUE(taken->Held());
    EXPECT_EQ(taken->inode, st.st_ino);
    EXPECT_EQ(taken->uid, ::geteuid());
    EXPECT_EQ(table.PeerClosed(client.Get()), false);

    server.Reset();
    char c;
    ASSERT_EQ(::read(client.Get(), &c, 1), 0);  // the server's close has arrived
    auto closed = table.Lookup(client.Get());
    ASSERT_TRUE(closed.has_value()) << closed.error().message;
    EXPECT_FALSE(closed->Held());
    EXPECT_EQ(table.PeerClosed(client.Get()), true);
}

// A socket that connects to its own address and port (a simultaneous open, as a client that retries
// a closed port in the ephemeral range may do) finds itself at the other end, owned by its own
// user: it is told apart, and no owner is given for it.
TEST(SocketTable, AConnectionToItselfIsToldApart) {
    UniqueFd probe = tcpSocket();
    auto at = loopback();
    ASSERT_EQ(::bind(probe.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    at = boundAddress(probe.Get());
    probe.Reset();
    UniqueFd self = tcpSocket();
    int one = 1;
    ASSERT_EQ(::setsockopt(self.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::bind(self.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::connect(self.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

    kv::SocketTable table;
    auto end = table.Lookup(self.Get());
    ASSERT_TRUE(end.has_value()) << end.error().message;
    EXPECT_TRUE(end->self);
    EXPECT_FALSE(end->Held());
    EXPECT_EQ(table.PeerClosed(self.Get()), false);
}

// A listener on [::] that takes IPv4 too holds the other end of an IPv4 connection to 127.0.0.1 as
// an IPv6 socket (::ffff:127.0.0.1), which the kernel lists in its IPv6 table only: each end finds
// the other, in whichever table it is.
TEST(SocketTable, TheOtherEndOfAnIPv4ConnectionInTheIPv6Table) {
    UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    int off = 0;
    ASSERT_EQ(::setsockopt(listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    socklen_t len = sizeof any;
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
    auto at = loopback(ntohs(any.sin6_port));
    UniqueFd client = tcpSocket();
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);

    kv::SocketTable table;
    struct stat st {};
    for (auto [from, to] : {std::pair{client.Get(), server.Get()}, std::pair{server.Get(), client.Get()}}) {
        ASSERT_EQ(::fstat(to, &st), 0);
        auto end = table.Lookup(from);
        ASSERT_TRUE(end.has_value()) << end.error().message;
        EXPECT_TRUE(end->found);
        EXPECT_FALSE(end->self);
        EXPECT_TRUE(end->Held());
        EXPECT_EQ(end->inode, st.st_ino);
        EXPECT_EQ(end->uid, ::geteuid());
    }
}

TEST(SocketTable, NoConnectedIPSocketFails) {
    kv::SocketTable table;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(table.Lookup(p[0]).has_value());
    ::close(p[0]);
    ::close(p[1]);
    UniqueFd unconnected = tcpSocket();
    EXPECT_FALSE(table.Lookup(unconnected.Get()).has_value());
}

}  // namespace
