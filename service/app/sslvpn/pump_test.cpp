#include "service/app/sslvpn/pump.h"
#include "common/kv/base64.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/app/sslvpn/test_peer.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/logger/logger.h"
#include "tests/support/testsupport.h"

namespace sslvpn {
namespace {

using namespace std::chrono_literals;
using testpeer::TlsPeer;

std::string frame(std::string body) {
    std::string f(4, '\0');
    f[0] = static_cast<char>(body.size() >> 24);
    f[1] = static_cast<char>(body.size() >> 16);
    f[2] = static_cast<char>(body.size() >> 8);
    f[3] = static_cast<char>(body.size());
    return f + body;
}
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}
std::string ipPacket(int version, std::size_t size, char fill) {
    std::string p(size, fill);
    p[0] = static_cast<char>(version << 4 | 5);
    return p;
}

// The appliance's side of the shortest negotiation (no IPv6): its own LCP request, the Ack of the
// client's, the IPCP Ack that hands out 203.0.113.5.
const std::string kNegotiation =
    frame(bytes({0xff, 0x03, 0xc0, 0x21, 0x01, 0x02, 0x00, 0x04})) +
    frame(bytes({0xff, 0x03, 0xc0, 0x21, 0x02, 0x01, 0x00, 0x04})) +
    frame(bytes({0xff, 0x03, 0x80, 0x21, 0x02, 0x01, 0x00, 0x0a, 0x03, 0x06, 203, 0, 113, 5}));

// Records every whole frame the client sends.
struct Frames {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    bool WaitFor(std::function<bool(const std::vector<std::string>&)> pred) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 5s, [&] { return pred(got); });
    }
};

// `echo`: every IP frame goes straight back, as a host behind the appliance answering a ping would.
TlsPeer::Session appliance(std::string send, std::shared_ptr<Frames> frames, bool echo) {
    return [send, frames, echo](SSL* ssl, const std::string&, const std::atomic<bool>& stop) {
        testpeer::WriteAll(ssl, send);
        std::string buf;
        for (;;) {
            if (!testpeer::ReadExact(ssl, buf, 4, stop)) return;
            std::size_t n = (std::size_t(std::uint8_t(buf[0])) << 24) |
                            (std::size_t(std::uint8_t(buf[1])) << 16) |
                            (std::size_t(std::uint8_t(buf[2])) << 8) | std::uint8_t(buf[3]);
            if (!testpeer::ReadExact(ssl, buf, 4 + n, stop)) return;
            if (echo && n >= 4 && buf[6] == 0x00 && buf[7] == 0x21)
                testpeer::WriteAll(ssl, buf.substr(0, 4 + n));
            std::lock_guard l(frames->mu);
            frames->got.push_back(buf.substr(0, 4 + n));
            buf.erase(0, 4 + n);
            frames->cv.notify_all();
        }
    };
}

struct Fixture {
    // `vnet`: the device's reads and writes carry the virtio_net_hdr, as with offloads.
    // `sndbuf`: the stream socket's send buffer when not 0 (small: sends are taken in part).
    explicit Fixture(std::string send, bool vnet = false, int sndbuf = 0, bool echo = false)
        : frames(std::make_shared<Frames>()), peer(appliance(std::move(send), frames, echo)) {
        ServerOptions o;
        o.host = "127.0.0.1";
        o.port = std::to_string(peer.Port());
        o.server = "127.0.0.1:" + o.port;
        o.trustCert = peer.Thumbprint();
        auto s = startServerConnection(o);
        EXPECT_TRUE(s);
        streamsession::ConnectRequest r;
        r.sessionId = kv::Base64Encode("sid");
        r.peekTimeout = 200ms;
        EXPECT_TRUE(sendConnectRequest(s->get(), r));
        if (sndbuf) ::setsockopt((*s)->Fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        host = sv[1];
        tunEnd = sv[0];
        // A kernel TUN device takes every write; the pair's queue must not drop packets the test
        // reads later (the pump drops a packet when the device's queue is full, as a link would).
        int big = 8 << 20;
        ::setsockopt(tunEnd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        ::setsockopt(tunEnd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        pump =
            std::make_unique<Pump>(std::move(*s), ppp::Negotiator("", ""), counters,
                                   [this, vnet](const ppp::Up& up) -> std::shared_ptr<netconf::TunInterface> {
                                       upAddress = up.ipv4;
                                       auto t = netconf::TunInterface::Adopt(tunEnd, "tun-test", vnet);
                                       return t ? *t : nullptr;
                                   });
        loop = std::jthread([this] { result = pump->Run(); });
    }
    ~Fixture() {
        pump->Stop();
        loop.join();
        ::close(host);
    }
    // One packet from the host side of the device, waiting up to 5 s.
    std::string hostRead() {
        pollfd p{host, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return "";
        char buf[70000];
        ssize_t n = ::recv(host, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }

    std::shared_ptr<Frames> frames;
    TlsPeer peer;
    streamsession::Counters counters;
    int host = -1, tunEnd = -1;
    std::string upAddress;
    std::unique_ptr<Pump> pump;
    kv::Result<void> result;
    std::jthread loop;
};

TEST(Pump, NegotiatesThenForwardsBothWays) {
    const std::string v4 = ipPacket(4, 60, 'a');
    // After the negotiation: an LCP Echo-Request and an IPCP request (both dropped, never answered),
    // then an IPv4 packet cut over the same TLS record as the negotiation.
    Fixture f(kNegotiation + frame(bytes({0xff, 0x03, 0xc0, 0x21, 0x09, 0x07, 0x00, 0x08, 0, 0, 0, 0})) +
              frame(bytes({0xff, 0x03, 0x80, 0x21, 0x01, 0x09, 0x00, 0x04})) +
              frame(bytes({0xff, 0x03, 0x00, 0x21}) + v4));
    EXPECT_EQ(f.hostRead(), v4);
    EXPECT_EQ(f.upAddress, "203.0.113.5");
    EXPECT_EQ(f.pump->PppState(), 3);
    EXPECT_EQ(f.counters.recv.load(), 60u);

    const std::string v6 = ipPacket(6, 1400, 'b');
    const std::string junk = ipPacket(5, 40, 'c');  // neither 4 nor 6: dropped
    ASSERT_EQ(::send(f.host, junk.data(), junk.size(), 0), 40);
    ASSERT_EQ(::send(f.host, v6.data(), v6.size(), 0), 1400);
    const std::string want = bytes({0x00, 0x00, 0x05, 0x7c, 0xff, 0x03, 0x00, 0x57}) + v6;
    ASSERT_TRUE(f.frames->WaitFor([&](auto& got) { return !got.empty() && got.back() == want; }));
    EXPECT_EQ(f.counters.sent.load(), 1400u);
    // Nothing but negotiation frames and the one packet went out: no answer to the echo request.
    std::lock_guard l(f.frames->mu);
    for (std::size_t i = 0; i + 1 < f.frames->got.size(); ++i) {
        const auto& g = f.frames->got[i];
        ASSERT_GE(g.size(), 10u);
        EXPECT_NE(static_cast<std::uint8_t>(g[8]), 0x0a) << "LCP Echo-Reply sent";
        EXPECT_NE(g.substr(6, 2), bytes({0x00, 0x21}));
    }
}

// An IPv4 TCP segment with valid checksums (the pump's device writes are merged only from those).
std::string tcpSegment(std::uint32_t seq, std::size_t payload, std::uint8_t flags, std::uint8_t id) {
    std::vector<std::uint8_t> b(40 + payload, 0);
    b[0] = 0x45;
    b[2] = static_cast<std::uint8_t>(b.size() >> 8);
    b[3] = static_cast<std::uint8_t>(b.size());
    b[5] = id;
    b[6] = 0x40;
    b[8] = 64;
    b[9] = 6;
    const std::uint8_t addrs[8] = {203, 0, 113, 1, 203, 0, 113, 5};
    std::memcpy(&b[12], addrs, 8);
    std::uint16_t c = static_cast<std::uint16_t>(~tunoffload::Sum16(tunoffload::ByteView(b.data(), 20)));
    std::memcpy(&b[10], &c, 2);
    b[21] = 80;
    b[22] = 0x9c;
    b[23] = 0x40;
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    b[31] = 1;     // ACK number 1
    b[32] = 0x50;  // 20-byte header
    b[33] = flags;
    b[34] = 0x20;  // window
    for (std::size_t i = 0; i < payload; ++i) b[40 + i] = static_cast<std::uint8_t>(seq + i);
    const std::uint8_t pseudo[4] = {0, 6, static_cast<std::uint8_t>((b.size() - 20) >> 8),
                                    static_cast<std::uint8_t>(b.size() - 20)};
    std::uint16_t sum = tunoffload::Sum16(tunoffload::ByteView(pseudo, 4));
    sum = tunoffload::Sum16(tunoffload::ByteView(b.data() + 12, 8), sum);
    c = static_cast<std::uint16_t>(
        ~tunoffload::Sum16(tunoffload::ByteView(b.data() + 20, b.size() - 20), sum));
    std::memcpy(&b[36], &c, 2);
    return std::string(b.begin(), b.end());
}

// The device write the offload library makes of these packets.
std::string merged(const std::vector<std::string>& packets) {
    tunoffload::Coalescer c;
    for (const auto& p : packets)
        EXPECT_TRUE(c.Add(tunoffload::ByteView(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())));
    EXPECT_EQ(c.Items(), 1u);
    std::string out(c.ItemSize(0), '\0');
    c.WriteItem(0, tunoffload::MutableBytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    return out;
}

TEST(Pump, OffloadedDeviceTakesMergedWritesAndGivesSegmentsAsFrames) {
    constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;
    const std::vector<std::string> down = {tcpSegment(1000, 1000, kAck, 1), tcpSegment(2000, 1000, kAck, 2),
                                           tcpSegment(3000, 400, kAck | kPsh, 3)};
    std::string stream = kNegotiation;
    for (const auto& p : down) stream += frame(bytes({0xff, 0x03, 0x00, 0x21}) + p);
    Fixture f(stream, true);
    // The three segments of one read burst reach the device as one super-packet.
    const std::string super = merged(down);
    ASSERT_EQ(super[1], 1) << "not a TCPV4 super-packet";
    EXPECT_EQ(f.hostRead(), super);
    EXPECT_EQ(f.counters.recv.load(), 1040u + 1040u + 440u);

    // A super-packet from the device goes out as the frames of its segments, as without offloads.
    // (The IP IDs go up by one, as the kernel's segmentation makes them.)
    const std::vector<std::string> up = {tcpSegment(7000, 1000, kAck, 7), tcpSegment(8000, 1000, kAck, 8),
                                         tcpSegment(9000, 1000, kAck, 9),
                                         tcpSegment(10000, 10, kAck | kPsh, 10)};
    const std::string read = merged(up);
    ASSERT_EQ(::send(f.host, read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
    // A plain packet behind it, with a zero header.
    const std::string plain = std::string(tunoffload::kVnetHdrSize, '\0') + ipPacket(6, 100, 'z');
    ASSERT_EQ(::send(f.host, plain.data(), plain.size(), 0), static_cast<ssize_t>(plain.size()));
    std::vector<std::string> want;
    for (const auto& p : up) want.push_back(frame(bytes({0xff, 0x03, 0x00, 0x21}) + p));
    want.push_back(frame(bytes({0xff, 0x03, 0x00, 0x57}) + plain.substr(tunoffload::kVnetHdrSize)));
    ASSERT_TRUE(f.frames->WaitFor([&](auto& got) {
        return got.size() >= want.size() &&
               std::equal(want.begin(), want.end(), got.end() - static_cast<long>(want.size()));
    }));
    EXPECT_EQ(f.counters.sent.load(), 3u * 1040u + 50u + 100u);
}

TEST(Pump, ManyPacketsInOrderAcrossCuts) {
    // 200 packets of varied sizes in one go from the appliance: every frame boundary falls at a
    // different place in the TLS records.
    std::string stream = kNegotiation;
    std::vector<std::string> packets;
    for (int i = 0; i < 200; ++i) {
        packets.push_back(
            ipPacket(4, 20 + static_cast<std::size_t>(i * 37 % 1400), static_cast<char>('A' + i % 26)));
        stream += frame(bytes({0xff, 0x03, 0x00, 0x21}) + packets.back());
    }
    Fixture f(stream);
    for (const auto& p : packets) ASSERT_EQ(f.hostRead(), p);
}

TEST(Pump, BurstThroughASocketThatTakesPartOfEachSend) {
    Fixture f(kNegotiation, false, 4096);
    for (int i = 0; i < 500 && f.pump->PppState() != 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f.pump->PppState(), 3);
    std::vector<std::string> want;
    std::uint64_t bytesSent = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string p = ipPacket(4, 1400 - static_cast<std::size_t>(i % 13), static_cast<char>(i));
        want.push_back(frame(bytes({0xff, 0x03, 0x00, 0x21}) + p));
        bytesSent += p.size();
        ASSERT_EQ(::send(f.host, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    }
    ASSERT_TRUE(f.frames->WaitFor([&](auto& got) { return !got.empty() && got.back() == want.back(); }));
    std::lock_guard l(f.frames->mu);
    const auto& got = f.frames->got;
    ASSERT_GE(got.size(), want.size());
    // Negotiation frames first, then every packet once and in order.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.end() - static_cast<long>(want.size())));
    EXPECT_EQ(f.counters.sent.load(), bytesSent);
}

// A lone packet each way wakes the loop once and goes on at once: no turn waits for more, and the
// stream is not read again once a read found nothing more behind the record.
class PumpLonePacket : public ::testing::TestWithParam<bool> {};

TEST_P(PumpLonePacket, TakesOneTurnAndOneReadEachWay) {
    const bool vnet = GetParam();
    Fixture f(kNegotiation, vnet, 0, true);
    auto ping = [&](char fill) {
        const std::string p =
            (vnet ? std::string(tunoffload::kVnetHdrSize, '\0') : "") + ipPacket(4, 84, fill);
        EXPECT_EQ(::send(f.host, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        return f.hostRead() == p;
    };
    // The first round trip settles what the start left behind. Once the device has been quiet for
    // a moment, the stream loop reads it itself: a round trip is then one wake-up for the device's
    // packet and one for the answer, with no hand-over to the device thread either way.
    ASSERT_TRUE(ping('a'));
    for (int i = 0; i < 500 && !f.pump->ReadsDevice(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(f.pump->ReadsDevice());
    for (char fill : {'b', 'c'}) {
        const auto turns = f.pump->Turns();
        const auto reads = f.pump->SocketReads();
        ASSERT_TRUE(ping(fill));
        EXPECT_EQ(f.pump->Turns() - turns, 2u) << "the device's packet, then the answer";
        EXPECT_EQ(f.pump->SocketReads() - reads, 1u);
    }
}
INSTANTIATE_TEST_SUITE_P(Device, PumpLonePacket, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithOffloads" : "Plain"; });

TEST(Pump, BrokenStreamEndsTheLoop) {
    struct Case {
        std::string name, tail, error;
    } cases[] = {
        {"empty body", frame("") + "x", "not valid ppp packet"},
        {"length beyond any packet", bytes({0x00, 0x01, 0x00, 0x04}),
         "stream frame length 65540 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(kNegotiation + c.tail);
        f.loop.join();
        ASSERT_FALSE(f.result);
        EXPECT_EQ(f.result.error().message, c.error);
        f.loop = std::jthread([] {});
    }
}

// With debug on, a flood of frames of other protocols once the link is open writes each protocol's
// line once and its count when the loop ends, not a line per frame.
TEST(Pump, FloodOfOtherProtocolsAfterTheNegotiationWritesBoundedLines) {
    testsupport::TempDir dir("kv-pump-test");
    const std::string log = dir.Path() + "/service.log";
    ASSERT_TRUE(logger::InitLogger(log, true));
    logger::SetDebugMode(true);
    constexpr int kEach = 4000;
    std::string flood;
    for (int i = 0; i < kEach; ++i) {
        flood += frame(bytes({0xff, 0x03, 0x80, 0xfd, 0x01, 0x01, 0x00, 0x04}));  // CCP
        flood += frame(bytes({0xff, 0x03, 0xc0, 0x23, 0x01, 0x01, 0x00, 0x04}));  // PAP
    }
    const std::string v4 = ipPacket(4, 40, 'f');
    {
        Fixture f(kNegotiation + flood + frame(bytes({0xff, 0x03, 0x00, 0x21}) + v4));
        EXPECT_EQ(f.hostRead(), v4);  // every frame before it was read
    }
    logger::SetDebugMode(false);
    logger::Close();
    const std::string text = testsupport::ReadFile(log);
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("pppProtocol = "), 4u) << text.substr(0, 2000);
    for (const char* proto : {"33021", "49187"}) {
        SCOPED_TRACE(proto);
        EXPECT_EQ(count(fmt::format("] pppProtocol = {}\n", proto)), 1u);
        EXPECT_EQ(count(fmt::format("] pppProtocol = {} ({} more lines like it were not logged)\n", proto,
                                    kEach - 1)),
                  1u);
    }
}

TEST(Pump, StopEndsASilentNegotiation) {
    Fixture f("");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.pump->PppState(), 1);
    auto t0 = std::chrono::steady_clock::now();
    f.pump->Stop();
    f.loop.join();
    EXPECT_TRUE(f.result);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    f.loop = std::jthread([] {});
}

}  // namespace
}  // namespace sslvpn
