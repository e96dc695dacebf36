#include "service/pkg/dgrambatch/dgrambatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/kv/unique_fd.h"

namespace {

// A connected UDP socket on loopback, its datagram BIO behind a batching BIO, and the receiver.
struct Link {
    kv::UniqueFd rx{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    kv::UniqueFd tx{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    BIO* bio = nullptr;

    Link() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(rx.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(rx.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        EXPECT_EQ(::connect(tx.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        BIO* dgram = BIO_new_dgram(tx.Get(), BIO_NOCLOSE);
        BIO_ctrl(dgram, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &a);
        bio = dgrambatch::New(dgram, tx.Get());
        BIO_free(dgram);  // the batching BIO holds its own reference
    }
    ~Link() { BIO_free_all(bio); }

    void write(const std::string& d) {
        size_t written = 0;
        ASSERT_EQ(BIO_write_ex(bio, d.data(), d.size(), &written), 1);
        EXPECT_EQ(written, d.size());
    }
    // The next datagram waiting at the receiver, or "" when none.
    std::string received() {
        char buf[4096];
        ssize_t n = ::recv(rx.Get(), buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

TEST(DatagramBatch, WritesGoStraightOutUntilGatheringIsOn) {
    Link l;
    l.write("hello");
    EXPECT_EQ(l.received(), "hello");
    EXPECT_EQ(dgrambatch::Sends(l.bio), 0u);
}

TEST(DatagramBatch, GatheredRecordsLeaveInOneSendInTheirOrder) {
    Link l;
    dgrambatch::Gather(l.bio);
    l.write("one");
    l.write("two");
    l.write(std::string(1400, 'x'));
    EXPECT_EQ(l.received(), "") << "nothing leaves before the flush";
    EXPECT_EQ(dgrambatch::Pending(l.bio), 3u);
    auto sent = dgrambatch::Flush(l.bio);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    EXPECT_EQ(dgrambatch::Sends(l.bio), 1u);
    EXPECT_EQ(dgrambatch::Pending(l.bio), 0u);
    EXPECT_EQ(l.received(), "one");
    EXPECT_EQ(l.received(), "two");
    EXPECT_EQ(l.received(), std::string(1400, 'x'));
    EXPECT_EQ(l.received(), "");
    // An empty flush sends nothing.
    ASSERT_TRUE(dgrambatch::Flush(l.bio));
    EXPECT_EQ(dgrambatch::Sends(l.bio), 1u);
}

TEST(DatagramBatch, AFullBatchIsSentToMakeRoomAndNothingIsLost) {
    Link l;
    dgrambatch::Gather(l.bio);
    const std::size_t n = dgrambatch::kMaxDatagrams + 3;
    for (std::size_t i = 0; i < n; ++i) l.write(std::to_string(i));
    EXPECT_EQ(dgrambatch::Pending(l.bio), 3u);
    ASSERT_TRUE(dgrambatch::Flush(l.bio));
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(l.received(), std::to_string(i));
    EXPECT_EQ(dgrambatch::Sends(l.bio), 2u);
}

TEST(DatagramBatch, ARecordTooLargeToKeepLeavesAfterTheKeptOnes) {
    Link l;
    dgrambatch::Gather(l.bio);
    l.write("first");
    const std::string large(dgrambatch::kMaxDatagram + 1000, 'L');
    l.write(large);
    EXPECT_EQ(dgrambatch::Pending(l.bio), 0u);
    EXPECT_EQ(l.received(), "first");
    EXPECT_EQ(l.received(), large);
    l.write("after");
    ASSERT_TRUE(dgrambatch::Flush(l.bio));
    EXPECT_EQ(l.received(), "after");
}

TEST(DatagramBatch, ControlsReachTheDatagramBio) {
    Link l;
    sockaddr_in want{}, got{};
    socklen_t len = sizeof want;
    ASSERT_EQ(::getpeername(l.tx.Get(), reinterpret_cast<sockaddr*>(&want), &len), 0);
    ASSERT_GT(BIO_dgram_get_peer(l.bio, &got), 0);
    EXPECT_EQ(got.sin_port, want.sin_port);
    EXPECT_EQ(BIO_ctrl(l.bio, BIO_CTRL_DGRAM_GET_FALLBACK_MTU, 0, nullptr),
              BIO_ctrl(BIO_next(l.bio), BIO_CTRL_DGRAM_GET_FALLBACK_MTU, 0, nullptr));
}

TEST(DatagramBatch, ASocketErrorIsReportedAndTheBatchDropped) {
    Link l;
    dgrambatch::Gather(l.bio);
    l.rx = kv::UniqueFd();  // nobody listens: the kernel answers with port unreachable
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
        l.write("lost");
        auto sent = dgrambatch::Flush(l.bio);
        failed = !sent;
        if (failed) {
            EXPECT_NE(sent.error().what().find("sendmmsg"), std::string::npos);
        }
        ::usleep(1000);
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(dgrambatch::Pending(l.bio), 0u);
}

}  // namespace
