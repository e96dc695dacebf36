/*
 * Drives the batching BIO over real loopback UDP sockets and checks both the datagrams that arrive
 * and the number of system calls behind them. Link joins a sending socket with its BIO to a plain
 * receiving socket; Receiver puts a second batching BIO on a receiving socket for the read tests.
 * A typical write test calls Gather, writes records, calls Flush, then compares the arrivals in
 * order and the counters.
 */
#include "service/pkg/dgrambatch/dgrambatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/kv/unique_fd.h"

namespace {

// A connected UDP socket on loopback, its datagram BIO behind a batching BIO, and the receiver.
struct Link {
    // The sockets belong to these members, which are destroyed after the destructor's body, so the
    // BIO chain is freed while its descriptor is still open.
    kv::UniqueFd rx{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    kv::UniqueFd tx{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    BIO* bio = nullptr;

    Link() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is left 0, so the kernel picks a free one; getsockname() reads it back into `a`
        // for the connect.
        EXPECT_EQ(::bind(rx.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(rx.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        EXPECT_EQ(::connect(tx.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // BIO_NOCLOSE leaves the descriptor to tx; otherwise it would be closed twice.
        BIO* dgram = BIO_new_dgram(tx.Get(), BIO_NOCLOSE);
        // The datagram BIO is told its peer, so it sends on the connected socket without giving an
        // address each time.
        BIO_ctrl(dgram, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &a);
        bio = dgrambatch::New(dgram, tx.Get());
        BIO_free(dgram);  // the batching BIO holds its own reference
    }
    // Frees the batching BIO and, through the chain, the last reference to the datagram BIO.
    ~Link() { BIO_free_all(bio); }

    void write(const std::string& d) {
        size_t written = 0;
        ASSERT_EQ(BIO_write_ex(bio, d.data(), d.size(), &written), 1);
        EXPECT_EQ(written, d.size());
    }
    // The next datagram waiting at the receiver, or "" when none.
    std::string received() {
        // Larger than the longest datagram sent here (2048 + 1000 = 3048 bytes), as recv() would
        // cut a longer one silently.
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
    // The sizes 3, 3 and 1400 make two messages, since a longer record cannot join a run, yet both
    // leave in a single sendmmsg.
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
    // With 64 slots and 67 records, the 65th write finds the batch full and sends it, and the last
    // three stay kept. That send and the final Flush make the two calls expected below.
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
    // At 3048 bytes this does not fit a slot, so the write itself sends "first" and then passes
    // the record straight down; nothing is left pending although Flush was not called.
    l.write(large);
    EXPECT_EQ(dgrambatch::Pending(l.bio), 0u);
    EXPECT_EQ(l.received(), "first");
    EXPECT_EQ(l.received(), large);
    l.write("after");
    ASSERT_TRUE(dgrambatch::Flush(l.bio));
    EXPECT_EQ(l.received(), "after");
}

TEST(DatagramBatch, ARunOfOneSizeLeavesAsOneMessageTheKernelCutsIntoItsDatagrams) {
    Link l;
    dgrambatch::Gather(l.bio);
    // The ten records of 1400 bytes and the one of 700 make a run of 11 segments and 14700 bytes,
    // within both limits. "ping" cannot join because the record before it is already shorter than
    // the first; with "pong" it makes the second segmented message.
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) sent.push_back(std::string(1400, static_cast<char>('a' + i)));
    sent.push_back(std::string(700, 'z'));  // a shorter last one ends the run
    sent.push_back("ping");                 // and the next starts another
    sent.push_back("pong");
    for (const auto& d : sent) l.write(d);
    ASSERT_TRUE(dgrambatch::Flush(l.bio));
    EXPECT_EQ(dgrambatch::Sends(l.bio), 1u);
    EXPECT_EQ(dgrambatch::Segmented(l.bio), 2u);
    for (const auto& d : sent) EXPECT_EQ(l.received(), d);
    EXPECT_EQ(l.received(), "");
}

TEST(DatagramBatch, ASocketThatRefusesSegmentingGetsPlainDatagrams) {
    Link l;
    // Without checksums the kernel cannot cut a message into datagrams and refuses it.
    int on = 1;
    ASSERT_EQ(::setsockopt(l.tx.Get(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    dgrambatch::Gather(l.bio);
    // The first round takes two calls, the refused one and the plain repeat. The refusal is
    // remembered, so the second round takes one call: three in all.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 5; ++i) l.write(std::string(1000, static_cast<char>('a' + i)));
        auto sent = dgrambatch::Flush(l.bio);
        ASSERT_TRUE(sent) << sent.error().what();
        EXPECT_TRUE(*sent);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(l.received(), std::string(1000, static_cast<char>('a' + i)));
    }
    EXPECT_EQ(dgrambatch::Segmented(l.bio), 0u);
    EXPECT_EQ(dgrambatch::Sends(l.bio), 3u) << "one refused, then plain ones only";
}

TEST(DatagramBatch, ControlsReachTheDatagramBio) {
    Link l;
    sockaddr_in want{}, got{};
    socklen_t len = sizeof want;
    ASSERT_EQ(::getpeername(l.tx.Get(), reinterpret_cast<sockaddr*>(&want), &len), 0);
    // Link set this peer on the datagram BIO alone, so a right answer must have passed through the
    // filter.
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
    // The port unreachable caused by one send is reported by a later call on the socket, so the
    // first flush may well succeed; hence the repeats with a short pause.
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

// The receiving end of a link behind its own batching BIO.
struct Receiver {
    BIO* bio = nullptr;
    explicit Receiver(int fd) {
        // No peer is set here, since the tests only read through this BIO.
        BIO* dgram = BIO_new_dgram(fd, BIO_NOCLOSE);
        bio = dgrambatch::New(dgram, fd);
        BIO_free(dgram);
    }
    ~Receiver() { BIO_free_all(bio); }
    // The next datagram the library would get, "<retry>" when the read must wait, "<error>".
    std::string read() {
        char buf[4096];
        size_t got = 0;
        // A failed read returns 0 in both cases; only the retry flag tells an empty socket from a
        // real error.
        if (BIO_read_ex(bio, buf, sizeof buf, &got) != 1) return BIO_should_retry(bio) ? "<retry>" : "<error>";
        return std::string(buf, got);
    }
};

TEST(DatagramBatch, GatheredReadsTakeWhatWaitsInOneReceiveAndGiveItOneDatagramARead) {
    Link l;
    Receiver r(l.rx.Get());
    ASSERT_EQ(::send(l.tx.Get(), "plain", 5, 0), 5);
    EXPECT_EQ(r.read(), "plain") << "not gathering: straight from the datagram BIO";
    EXPECT_EQ(dgrambatch::Receives(r.bio), 0u);

    dgrambatch::Gather(r.bio);
    const std::string large(3000, 'L');  // beyond a kept write, within a read
    for (const std::string& d : {std::string("one"), std::string(), large, std::string("three")})
        ASSERT_EQ(::send(l.tx.Get(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    EXPECT_EQ(r.read(), "one");
    // One receive took all four datagrams. The three left include the empty one, which fills a
    // place in the batch until a read skips it.
    EXPECT_EQ(dgrambatch::Unread(r.bio), 3u);
    // The filter answers this control from its own count and does not pass it on.
    EXPECT_EQ(BIO_ctrl_pending(r.bio), 3u);
    EXPECT_EQ(r.read(), large) << "the empty datagram holds no record";
    EXPECT_EQ(r.read(), "three");
    EXPECT_EQ(dgrambatch::Receives(r.bio), 1u);
    EXPECT_EQ(dgrambatch::Unread(r.bio), 0u);
    // The batch is used up, so this read makes a second recvmmsg, which finds the socket empty.
    EXPECT_EQ(r.read(), "<retry>");
    EXPECT_EQ(dgrambatch::Receives(r.bio), 2u);
}

TEST(DatagramBatch, AReadErrorIsAnErrorNotARetry) {
    Link l;
    // The receiver's socket talks to a port nobody listens on: the kernel's port unreachable comes
    // back as ECONNREFUSED on its next read.
    sockaddr_in self{};
    socklen_t len = sizeof self;
    // The sender got its port when Link connected it; the address must be read before that socket
    // is closed below.
    ASSERT_EQ(::getsockname(l.tx.Get(), reinterpret_cast<sockaddr*>(&self), &len), 0);
    ASSERT_EQ(::connect(l.rx.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    l.tx = kv::UniqueFd();
    Receiver r(l.rx.Get());
    dgrambatch::Gather(r.bio);
    ASSERT_EQ(::send(l.rx.Get(), "x", 1, 0), 1);
    std::string got = r.read();
    // The kernel's answer may take a moment to arrive, so a retry is tolerated up to 100 times, 1
    // ms apart.
    for (int i = 0; i < 100 && got == "<retry>"; ++i) {
        ::usleep(1000);
        got = r.read();
    }
    EXPECT_EQ(got, "<error>");
    EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
