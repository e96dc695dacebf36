#include "service/app/ipc/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

#include "common/kv/unique_fd.h"

namespace {

using Fd = kv::UniqueFd;

// A listener on 127.0.0.1 with a port of the system's choice.
struct Listener {
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    Listener() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.Get(), 8), 0);
        EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    }
    Fd Accept() { return Fd(::accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A client socket opened by a child process as `uid`; the child keeps it open until told to close
// it (a byte on the pipe), then waits for the pipe to close.
struct ForeignClient {
    pid_t pid = -1;
    int toChild = -1;
    ForeignClient(uid_t uid, const sockaddr_in& to) {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(p[1]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
            char c;
            (void)!::read(p[0], &c, 1);
            ::close(s);
            (void)!::read(p[0], &c, 1);
            ::_exit(0);
        }
        ::close(p[0]);
        toChild = p[1];
    }
    void CloseSocket() { (void)!::write(toChild, "x", 1); }
    ~ForeignClient() {
        ::close(toChild);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
};

TEST(PeerUid, NamesTheOwnerOfTheClientsSocket) {
    Listener l;
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr), 0);
    Fd conn = l.Accept();
    auto uid = ipc::PeerUid(conn.Get());
    ASSERT_TRUE(uid.has_value()) << uid.error().message;
    EXPECT_EQ(*uid, ::geteuid());
}

TEST(PeerUid, AnotherUsersSocketAndOneClosedMeanwhile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    Listener l;
    ForeignClient child(kNobody, l.addr);
    Fd conn = l.Accept();
    auto uid = ipc::PeerUid(conn.Get());
    ASSERT_TRUE(uid.has_value()) << uid.error().message;
    EXPECT_EQ(*uid, kNobody);

    // Once the client's program has closed its socket the kernel reports uid 0 for what is left of
    // it: the lookup must fail rather than name root.
    child.CloseSocket();
    char c;
    ASSERT_EQ(::read(conn.Get(), &c, 1), 0);  // the client's close has arrived
    auto after = ipc::PeerUid(conn.Get());
    ASSERT_FALSE(after.has_value()) << *after;
    EXPECT_EQ(after.error().message, "the client's socket is closed");
}

// No owner is given for an end that no program holds: the service's end of a connection still in its
// listener's queue (asked from the client's side), and a socket connected to itself (a simultaneous
// open, as a client that retries a closed port in the ephemeral range may make), whose other end is
// its own.
TEST(PeerUid, AQueuedPeerAndAConnectionToItselfHaveNoOwner) {
    ipc::SocketTable table;
    Listener l;
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr), 0);
    auto queued = table.PeerUid(client.Get());
    ASSERT_FALSE(queued.has_value()) << *queued;
    EXPECT_EQ(queued.error().message, "the client's socket is closed");
    Fd conn = l.Accept();
    auto taken = table.PeerUid(client.Get());
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    EXPECT_EQ(*taken, ::geteuid());

    // A port that was free a moment ago, bound again and dialled from itself.
    sockaddr_in at = l.addr;
    at.sin_port = 0;
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(probe.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    probe.Reset();
    Fd self(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ASSERT_EQ(::setsockopt(self.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::bind(self.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::connect(self.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    auto itself = table.PeerUid(self.Get());
    ASSERT_FALSE(itself.has_value()) << *itself;
    EXPECT_EQ(itself.error().message, "the connection leads back to its own socket");
}

TEST(PeerUid, ANonSocketFails) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(ipc::PeerUid(p[0]).has_value());
    ::close(p[0]);
    ::close(p[1]);
}

TEST(IsRootOrMember, RootAndPrimaryOrSupplementaryMembersOnly) {
    struct Case {
        uid_t uid;
        const char* group;
        bool want;
    };
    const Case cases[] = {
        {0, "no-such-group-xyz", true},  // root always
        {1, "daemon", true},             // daemon's primary group
        {65534, "daemon", false},
        {1, "no-such-group-xyz", false},
        {4000123, "daemon", false},  // no such user
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipc::IsRootOrMember(c.uid, c.group), c.want) << c.uid << " " << c.group;
    }
}

}  // namespace
