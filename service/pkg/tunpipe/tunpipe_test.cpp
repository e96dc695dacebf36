#include "service/pkg/tunpipe/tunpipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(BatchRing, SaysWhenTheOtherSideMayWait) {
    tunpipe::BatchRing ring(2, 16);
    ASSERT_NE(ring.Head(), nullptr);
    EXPECT_TRUE(ring.Publish(3)) << "the consumer found it empty";
    ASSERT_NE(ring.Head(), nullptr);
    EXPECT_FALSE(ring.Publish(5));
    EXPECT_EQ(ring.Head(), nullptr) << "both batches wait";
    EXPECT_EQ(ring.Tail().size(), 3u);
    EXPECT_TRUE(ring.Release()) << "the producer found it full";
    ASSERT_NE(ring.Head(), nullptr);
    EXPECT_EQ(ring.Tail().size(), 5u);
    EXPECT_FALSE(ring.Release());
    EXPECT_TRUE(ring.Tail().empty());
}

// An IP-looking packet carrying its number; a first byte of 0 is not IP and the framer drops it.
std::string packet(std::uint32_t seq, std::size_t size, bool ip = true) {
    std::string p(size, static_cast<char>('a' + seq % 26));
    p[0] = ip ? '\x45' : '\0';
    std::memcpy(p.data() + 1, &seq, sizeof seq);
    return p;
}

std::uint32_t seqOf(const std::uint8_t* p) {
    std::uint32_t seq;
    std::memcpy(&seq, p + 1, sizeof seq);
    return seq;
}

void waitFor(int fd) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "no news from the device thread";
    std::uint64_t v;
    (void)!::read(fd, &v, sizeof v);
}

// A socketpair stands in for the device: the pipe holds one end, the test plays the kernel on the
// other. Batches are small so that both rings fill.
struct PipeFixture {
    int sv[2] = {-1, -1};
    kv::UniqueFd notify{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::unique_ptr<tunpipe::Pipe> pipe;

    PipeFixture() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        int big = 8 << 20;
        (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        (void)::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        tunpipe::Options o;
        o.fd = sv[0];
        ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
        o.headroom = 4;
        o.readSize = 1500;
        o.frame = [](std::uint8_t* head, tunpipe::ByteView p) {
            if (p[0] == 0) return false;
            const auto len = static_cast<std::uint32_t>(p.size());
            std::memcpy(head, &len, sizeof len);
            return true;
        };
        o.notifyFd = notify.Get();
        o.batches = 2;
        o.batchSize = 8 * 1024;
        pipe = std::make_unique<tunpipe::Pipe>(std::move(o));
    }
    ~PipeFixture() {
        pipe->Stop();
        ::close(sv[0]);
        if (sv[1] >= 0) ::close(sv[1]);
    }
};

// One wait of the stream thread: for the device thread's news, or for the device while this thread
// reads it, which it then reads into `own`. Gives the bytes ReadHere framed (0 when it did not read).
kv::Result<std::size_t> streamTurn(PipeFixture& f, std::span<std::uint8_t> own) {
    pollfd p[2] = {{f.notify.Get(), POLLIN, 0}, {f.pipe->ReadFd(), POLLIN, 0}};
    if (::poll(p, 2, 10'000) <= 0) return kv::Fail("no news from the device thread");
    std::uint64_t v;
    if (p[0].revents) (void)!::read(f.notify.Get(), &v, sizeof v);
    if (p[1].fd >= 0 && p[1].revents) return f.pipe->ReadHere(own);
    return 0;
}

TEST(Pipe, DevicePacketsComeAsFramesInOrderThroughFullBatches) {
    PipeFixture f;
    ASSERT_TRUE(f.pipe->Start());
    constexpr std::uint32_t kCount = 600;
    std::thread device([&] {
        for (std::uint32_t i = 0; i < kCount; ++i) {
            auto p = packet(i, 60 + (i * 37) % 1400, i % 50 != 7);
            ASSERT_EQ(::send(f.sv[1], p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
            // Now and then a pause, in which the device thread may give the reading back.
            if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Taken in small pieces, as a socket that takes part of each write would, while the device
    // thread waits for room; when the device thread gives the reading back (the writer is slower
    // than the pipe), this thread reads the device itself.
    std::vector<std::uint8_t> stream, own(4 * (4 + 1500));
    std::uint32_t next = 0;
    auto cut = [&] {
        std::size_t pos = 0;
        while (stream.size() - pos >= 4) {
            std::uint32_t len;
            std::memcpy(&len, stream.data() + pos, 4);
            if (stream.size() - pos < 4 + len) break;
            while (next % 50 == 7) ++next;  // dropped by the framer
            ASSERT_EQ(seqOf(stream.data() + pos + 4), next);
            ASSERT_EQ(len, 60 + (next * 37) % 1400);
            ++next;
            pos += 4 + len;
        }
        stream.erase(stream.begin(), stream.begin() + pos);
    };
    while (next < kCount) {
        auto out = f.pipe->Outgoing();
        if (!out.empty()) {
            const std::size_t n = std::min<std::size_t>(out.size(), 700);
            stream.insert(stream.end(), out.begin(), out.begin() + n);
            f.pipe->Consumed(n);
        } else {
            auto n = streamTurn(f, own);
            ASSERT_TRUE(n) << n.error().message;
            stream.insert(stream.end(), own.begin(), own.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        cut();
        if (::testing::Test::HasFatalFailure()) return;
    }
    device.join();
    EXPECT_TRUE(stream.empty());
    EXPECT_FALSE(f.pipe->Failure());
}

// Pushes `count` packets of 100 + i % `spread` bytes, handing every third over (every other of those
// a quiet hand-over, which may write on this thread: never out of order), while a reader takes them
// from the device, pausing 5 ms before every `pauseEvery`-th (0: never), each whole and in order.
// Gives the times this thread waited for room.
int pushThrough(PipeFixture& f, std::uint32_t count, std::uint32_t spread, std::uint32_t pauseEvery) {
    std::thread device([&] {
        std::vector<char> buf(70000);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (pauseEvery && i % pauseEvery == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pollfd p{f.sv[1], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "packet " << i << " never came";
            ssize_t n = ::recv(f.sv[1], buf.data(), buf.size(), 0);
            ASSERT_EQ(n, static_cast<ssize_t>(100 + i % spread));
            ASSERT_EQ(seqOf(reinterpret_cast<std::uint8_t*>(buf.data())), i);
        }
    });
    int waits = 0;
    bool ok = true;
    for (std::uint32_t i = 0; i < count && ok; ++i) {
        auto p = packet(i, 100 + i % spread);
        while (!f.pipe->Reserve(p.size() + 8)) {
            ++waits;
            waitFor(f.notify.Get());
        }
        ok = f.pipe->Push(tunpipe::ByteView(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
        if (ok && i % 3 == 0) ok = static_cast<bool>(f.pipe->Publish(i % 2 == 0));
    }
    EXPECT_TRUE(ok);
    EXPECT_TRUE(f.pipe->Publish());
    device.join();
    f.pipe->Stop();  // the device thread counts a packet after its write: final once it ended
    EXPECT_EQ(f.pipe->PacketsToDevice(), count);
    EXPECT_FALSE(f.pipe->Failure());
    return waits;
}

TEST(Pipe, PushedPacketsReachTheDeviceInOrder) {
    PipeFixture f;
    ASSERT_TRUE(f.pipe->Start());
    EXPECT_GT(pushThrough(f, 2000, 1300, 0), 0) << "two batches of 8 KiB cannot hold 2000 packets";
}

// A device that takes packets more slowly than they come (a small queue, a slow reader): what it
// refuses for want of room waits for it, on the device thread or handed there from a quiet write on
// this one, and holds this thread back in turn. Nothing is lost or reordered.
TEST(Pipe, ADeviceWithAFullQueueGetsEveryPacketInOrder) {
    PipeFixture f;
    int small = 4096;
    ASSERT_EQ(::setsockopt(f.sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_TRUE(f.pipe->Start());
    pushThrough(f, 600, 700, 50);
}

TEST(Pipe, AQuietLonePacketIsWrittenAtOnce) {
    PipeFixture f;
    ASSERT_TRUE(f.pipe->Start());
    auto p = packet(9, 300);
    ASSERT_TRUE(f.pipe->Reserve(p.size() + 8));
    ASSERT_TRUE(f.pipe->Push(tunpipe::ByteView(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())));
    ASSERT_TRUE(f.pipe->Publish(true));
    // On the device already when Publish returns: this thread wrote it.
    std::vector<char> buf(1000);
    EXPECT_EQ(::recv(f.sv[1], buf.data(), buf.size(), MSG_DONTWAIT), 300);
    EXPECT_EQ(f.pipe->PacketsToDevice(), 1u);
}

TEST(Pipe, AQuietDeviceIsReadByTheStreamThreadUntilItGetsBusy) {
    PipeFixture f;
    ASSERT_TRUE(f.pipe->Start());
    while (f.pipe->ReadFd() < 0) waitFor(f.notify.Get());  // the device thread found it quiet
    // Room for four reads of the largest packet.
    std::vector<std::uint8_t> own(4 * (4 + 1500));
    auto sendPackets = [&](std::uint32_t from, std::uint32_t count) {
        for (std::uint32_t i = from; i < from + count; ++i) {
            auto p = packet(i, 200);
            ASSERT_EQ(::send(f.sv[1], p.data(), p.size(), 0), 200);
        }
    };
    auto seqs = [](tunpipe::ByteView frames) {
        std::vector<std::uint32_t> out;
        for (std::size_t pos = 0; pos + 4 <= frames.size(); pos += 4 + 200)
            out.push_back(seqOf(frames.data() + pos + 4));
        return out;
    };

    // A lone packet: read and framed here, and this thread keeps the reading.
    sendPackets(0, 1);
    auto n = f.pipe->ReadHere(own);
    ASSERT_TRUE(n);
    EXPECT_EQ(seqs(tunpipe::ByteView(own.data(), *n)), std::vector<std::uint32_t>{0});
    EXPECT_GE(f.pipe->ReadFd(), 0);

    // After the loop slept, one read whatever waits: the next readiness takes the rest.
    sendPackets(1, 2);
    n = f.pipe->ReadHere(own, /*lone=*/true);
    ASSERT_TRUE(n);
    EXPECT_EQ(seqs(tunpipe::ByteView(own.data(), *n)), std::vector<std::uint32_t>{1});
    EXPECT_GE(f.pipe->ReadFd(), 0);
    n = f.pipe->ReadHere(own);
    ASSERT_TRUE(n);
    EXPECT_EQ(seqs(tunpipe::ByteView(own.data(), *n)), std::vector<std::uint32_t>{2});
    EXPECT_GE(f.pipe->ReadFd(), 0);

    // More than a few: the first reads here, the rest through the device thread, in order.
    sendPackets(3, 10);
    n = f.pipe->ReadHere(own);
    ASSERT_TRUE(n);
    auto got = seqs(tunpipe::ByteView(own.data(), *n));
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(f.pipe->ReadFd(), -1) << "busy: the device thread reads";
    while (got.size() < 10) {
        auto out = f.pipe->Outgoing();
        if (out.empty()) {
            waitFor(f.notify.Get());
            continue;
        }
        auto more = seqs(out);
        got.insert(got.end(), more.begin(), more.end());
        f.pipe->Consumed(out.size());
    }
    std::vector<std::uint32_t> want(10);
    for (std::uint32_t i = 0; i < 10; ++i) want[i] = i + 3;
    EXPECT_EQ(got, want);
}

TEST(Pipe, ADeviceThatEndsIsReported) {
    PipeFixture f;
    ASSERT_TRUE(f.pipe->Start());
    ::close(f.sv[1]);
    f.sv[1] = -1;
    // Whichever thread reads the device at the time reports its end: the device thread through
    // Failure, the stream thread from ReadHere.
    std::vector<std::uint8_t> own(4 * (4 + 1500));
    std::string why;
    while (why.empty()) {
        if (auto failure = f.pipe->Failure()) {
            why = failure->message;
            break;
        }
        auto n = streamTurn(f, own);
        if (!n) why = n.error().message;
    }
    EXPECT_EQ(why, "read tun: EOF");
}

TEST(Pipe, StopEndsBothDirectionsWhileBusy) {
    PipeFixture f;
    ASSERT_TRUE(f.pipe->Start());
    // The device floods the pipe and nobody takes the frames; the stream pushes until it must wait.
    auto p = packet(1, 1200);
    while (::send(f.sv[1], p.data(), p.size(), MSG_DONTWAIT) > 0) {
    }
    const tunpipe::ByteView view(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    for (int i = 0; i < 5000 && f.pipe->Reserve(p.size() + 8); ++i) (void)f.pipe->Push(view);
    f.pipe->Stop();
    f.pipe->Stop();  // a second stop is harmless
    EXPECT_FALSE(f.pipe->Failure());
}

}  // namespace
