/*
 * Runs SendAll over a connected pair of Unix stream sockets, with a reader thread for the large
 * transfer and a closed peer for the failure.
 */
#include "common/kv/send_all.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/kv/unique_fd.h"

namespace kv {
namespace {

struct Pair {
    UniqueFd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.Reset(fds[0]);
        b.Reset(fds[1]);
    }
};

TEST(SendAll, SendsMoreThanTheSocketBufferHolds) {
    Pair p;
    int small = 4096;
    ::setsockopt(p.a.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string data(1 << 20, '\0');
    // 131 is odd, so any 256 successive bytes all differ: 0, 131, 6 (262 - 256) and so on.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
    std::string got;
    // Reads alongside the sender, which would otherwise block for good on full buffers.
    std::jthread reader([&] {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(p.b.Get(), buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    ASSERT_TRUE(SendAll(p.a.Get(), data).has_value());
    ASSERT_TRUE(SendAll(p.a.Get(), "").has_value());
    // Gives the reader its end of file; without it the join would never return.
    p.a.Reset();
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(SendAll, GoneAwayPeerIsAnErrorNotASignal) {
    Pair p;
    // Closed before the send, so the first call already fails.
    p.b.Reset();
    auto r = SendAll(p.a.Get(), "hello");  // SIGPIPE would end the test binary here
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EPIPE);
    EXPECT_EQ(r.error().message.rfind("send: ", 0), 0u) << r.error().message;

    auto bad = SendAll(-1, "x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, EBADF);
}

}  // namespace
}  // namespace kv
