#include "service/app/dtls/dtls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/kv/base64.h"
#include "service/app/dtls/test_peer.h"
#include "service/app/streamsession/test_peer.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/recording_runner.h"
#include "tests/support/testsupport.h"

namespace dtls {
namespace {

using namespace std::chrono_literals;
using testpeer::DtlsPeer;
using testpeer::Lv;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(KeepAlive, PingsUntilTheCounterMovesAndGivesUpAfterTheCount) {
    const KeepAliveTimings t{30s, 5, 1s};
    const auto t0 = Clock::now();
    KeepAlive k(t, t0);
    EXPECT_EQ(k.Deadline(), t0 + 30s);
    EXPECT_EQ(k.OnTimer(t0 + 29s, 0), KeepAlive::Action::kNone);  // early call: nothing
    // A link that answers: one ping, checked a second later, then the next period.
    EXPECT_EQ(k.OnTimer(t0 + 30s, 100), KeepAlive::Action::kPing);
    EXPECT_EQ(k.Deadline(), t0 + 31s);
    EXPECT_EQ(k.OnTimer(t0 + 31s, 104), KeepAlive::Action::kNone);
    EXPECT_EQ(k.Deadline(), t0 + 61s);
    // A dead link: five pings a second apart, then dead.
    auto now = t0 + 61s;
    for (int i = 0; i < 5; ++i, now += 1s) EXPECT_EQ(k.OnTimer(now, 104), KeepAlive::Action::kPing) << i;
    EXPECT_EQ(k.OnTimer(now, 104), KeepAlive::Action::kDead);
}

struct Host : streamsession::testpeer::TestHost {
    Host() : TestHost("dtls") { EXPECT_GE(host, 0) << "socketpair"; }
    Options options() { return TransportOptions<Options>(); }
};

Target target(std::uint16_t port, std::string pin) {
    Target t;
    t.host = "127.0.0.1";
    t.port = std::to_string(port);
    t.server = "127.0.0.1:" + t.port;
    t.trustCert = std::move(pin);
    t.sessionId = kv::Base64Encode("sid");
    return t;
}

tunnel::VpnParams params() {
    tunnel::VpnParams p;
    p.clientIPv4 = "203.0.113.9";
    p.allowedIPsv4 = "198.51.100.0/24";
    p.krRouteAllTrafficInTunnel = 1;
    return p;
}

DialOptions dial(std::string host, std::string port, std::string pin) {
    DialOptions d;
    d.server = host;
    d.host = std::move(host);
    d.port = std::move(port);
    d.trustCert = std::move(pin);
    return d;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The pin decides inside the handshake: a refused one sends no byte of the request.
TEST(Dtls, PinRefusedBeforeTheRequest) {
    DtlsPeer peer(DtlsPeer::Silent());
    struct Case {
        const char* name;
        std::string pin;
    } cases[] = {
        {"empty", ""},
        {"wrong", std::string(64, '0')},
        {"upper case", upper(peer.Thumbprint())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        Dtls t(h.options());
        auto r = t.StartTo(params(), target(peer.Port(), c.pin), tunnel::SessionLink({}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, streamsession::kErrConnectServer);
        EXPECT_TRUE(h.runner.Lines().empty());
    }
    EXPECT_EQ(peer.Request(), "");
    EXPECT_EQ(peer.Handshakes(), 0);
}

TEST(Dtls, DialFailures) {
    struct Case {
        const char* name;
        std::string host, port;
        std::string error;
    } cases[] = {
        {"a name for the host", "appliance.test", "443", streamsession::kErrParseHost},
        {"bad port", "127.0.0.1", "44x", "strconv.Atoi: parsing \"44x\": invalid syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialOptions d = dial(c.host, c.port, std::string(64, '0'));
        auto r = startServerConnection(d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
    // Nobody on the port: the kernel's refusal ends the handshake at once, not at its limit.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = std::to_string(ntohs(a.sin_port));
    ::close(fd);
    DialOptions d = dial("127.0.0.1", port, std::string(64, '0'));
    EXPECT_FALSE(startServerConnection(d));
}

// An appliance that never answers (UDP dropped on its way): a stop ends the handshake, not its limit.
TEST(Dtls, StopEndsAHandshakeThatGetsNoAnswer) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> stopped{false};
    DialOptions d = dial("127.0.0.1", std::to_string(ntohs(a.sin_port)), std::string(64, '0'));
    d.cancelled = [&] { return stopped.load(); };
    std::jthread stopper([&] {
        // The handshake is under way once its first flight arrived.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10'000);
        stopped.store(true);
    });
    auto r = startServerConnection(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kErrCanceled);
    ::close(fd);
}

TEST(Dtls, RefusedRequestLeavesNothing) {
    DtlsPeer peer(DtlsPeer::Reply({"HTTP/1.1 403 Forbidden\r\n\r\n"}));
    Host h;
    Dtls t(h.options());
    auto r = t.StartTo(params(), target(peer.Port(), peer.Thumbprint()), tunnel::SessionLink({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, streamsession::kErrForbidden);
    EXPECT_TRUE(h.runner.Lines().empty());
    EXPECT_TRUE(t.Stop());
    // The request carried the DTLS framing and the decoded session id.
    const auto req = peer.Request();
    EXPECT_TRUE(req.starts_with("CONNECT localhost:0 HTTP/1.0\r\nX-SSLVPN-PROTOCOL: 3.0\r\n")) << req;
    EXPECT_NE(req.find("Proxy-Authorization: sid\r\n"), std::string::npos);
}

// The appliance's records are cut like a stream: a record may hold several frames, a frame may span
// records (its length field included), and a length out of range drops what is held, after which
// the next record starts a frame again.
TEST(Dtls, PacketsBothWaysFramesAcrossRecordsAndBadLengths) {
    const std::string v4 = std::string(1, '\x45') + std::string(59, 'p');
    const std::string v6 = std::string(1, '\x60') + std::string(99, 's');
    const std::string big = std::string(1, '\x45') + std::string(1399, 'b');
    const std::string small = std::string(1, '\x45') + std::string(19, 'm');
    const std::string after = std::string(1, '\x45') + std::string(29, 'a');
    const std::string split = Lv(big);
    std::string badLength = Lv(std::string(1, '\x45') + std::string(15, 'x'));
    badLength[1] = '\x10';  // 1 MiB and more: beyond any frame
    DtlsPeer peer(DtlsPeer::Reply({
        Lv(v4) + Lv("pong") + Lv(v6),            // three frames in one record
        split.substr(0, 2),                      // a frame split inside its length field,
        split.substr(2, 700),                    // inside its body,
        split.substr(702) + Lv(small),           // and ending in front of another frame
        badLength + Lv(std::string(1, '\x45')),  // dropped whole, with what follows it
        Lv(after),                               // cut again from its own start
    }));
    Host h;
    Dtls t(h.options());
    ASSERT_TRUE(t.StartTo(params(), target(peer.Port(), peer.Thumbprint()), tunnel::SessionLink({})));

    char buf[2048];
    pollfd p{h.host, POLLIN, 0};
    for (const auto& want : {v4, v6, big, small, after}) {
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        const auto n = ::recv(h.host, buf, sizeof buf, 0);
        ASSERT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), want);
    }
    EXPECT_EQ(::recv(h.host, buf, sizeof buf, MSG_DONTWAIT), -1);  // the pong never reaches it
    EXPECT_EQ(t.Dropped(), 1u);
    EXPECT_EQ(t.Statistics().recvBytes, v4.size() + 4 + v6.size() + big.size() + small.size() + after.size());

    // A packet from the device leaves as one record.
    const std::string out = std::string(1, '\x60') + std::string(99, 'q');
    ASSERT_EQ(::send(h.host, out.data(), out.size(), 0), 100);
    ASSERT_TRUE(eventually([&] { return !peer.Records().empty(); }));
    EXPECT_EQ(peer.Records().front(), Lv(out));
    EXPECT_EQ(t.Statistics().sentBytes, 100u);
    bool addressed = false;
    for (const auto& l : h.runner.Lines()) addressed |= l.find("203.0.113.9") != std::string::npos;
    EXPECT_TRUE(addressed);

    ASSERT_TRUE(t.Stop());
    EXPECT_EQ(::recv(h.host, buf, sizeof buf, MSG_DONTWAIT), 0);  // the device is closed
    EXPECT_EQ(t.Statistics().recvBytes, 0u);
}

// The loop alone, with short keep-alive timings: pongs keep it running, silence ends it.
struct PumpRun {
    explicit PumpRun(DtlsPeer& peer, KeepAliveTimings ka) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        host = sv[1];
        auto dev = netconf::TunInterface::Adopt(sv[0], "t0");
        DialOptions d = dial("127.0.0.1", std::to_string(peer.Port()), peer.Thumbprint());
        auto conn = startServerConnection(d);
        EXPECT_TRUE(conn);
        streamsession::ConnectRequest req;
        req.pppFraming = false;
        req.sessionId = kv::Base64Encode("sid");
        req.peekTimeout = 100ms;
        auto first = sendConnectRequest(conn->get(), req);
        EXPECT_TRUE(first);
        pump = std::make_unique<Pump>(std::move(*conn), "", counters, ka, [dev] { return *dev; });
        thread = std::jthread([this] { result = pump->Run(); });
    }
    ~PumpRun() { ::close(host); }
    streamsession::Counters counters;
    std::unique_ptr<Pump> pump;
    kv::Result<void> result;
    std::jthread thread;
    int host = -1;
};

int pings(DtlsPeer& peer) {
    int n = 0;
    for (const auto& r : peer.Records()) n += r == Lv("ping");
    return n;
}

TEST(Dtls, KeepAliveAnsweredKeepsTheLoop) {
    DtlsPeer peer(DtlsPeer::Pong());
    PumpRun run(peer, {20ms, 3, 50ms});
    ASSERT_TRUE(eventually([&] { return pings(peer) >= 4; }));  // cycles of one ping each
    run.pump->Stop();
    run.thread.join();
    EXPECT_TRUE(run.result);
    EXPECT_GE(run.counters.sent.load(), 16u);
    EXPECT_GE(run.counters.recv.load(), 12u);  // the pongs count
}

TEST(Dtls, KeepAliveUnansweredEndsTheLoop) {
    DtlsPeer peer(DtlsPeer::Silent());
    PumpRun run(peer, {20ms, 3, 20ms});
    run.thread.join();  // ends by itself
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message, kErrLinkDead);
    EXPECT_TRUE(eventually([&] { return pings(peer) == 3; }));
    EXPECT_EQ(pings(peer), 3);
}

// Datagrams come in runs while the loop reads: a burst of reads can end with datagrams taken from
// the socket and not yet read, which poll no longer reports. Every one must still reach the device,
// in order, with nothing sent after them to wake the loop.
TEST(Dtls, ARunOfRecordsReachesTheDeviceWholeAndInOrder) {
    constexpr int kRecords = 600;
    auto packet = [](int i) { return std::string(1, '\x45') + std::to_string(i) + std::string(200, 'r'); };
    DtlsPeer peer([&](DtlsPeer& p, SSL* ssl, const std::atomic<bool>& stop) {
        std::this_thread::sleep_for(300ms);  // past the request's peek
        for (int i = 0; i < kRecords; ++i) {
            DtlsPeer::Write(ssl, Lv(packet(i)));
            if (i % 5 == 0) std::this_thread::sleep_for(50us);
        }
        DtlsPeer::Silent()(p, ssl, stop);
    });
    PumpRun run(peer, {});
    char buf[2048];
    pollfd p{run.host, POLLIN, 0};
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "packet " << i << " never came";
        const auto n = ::recv(run.host, buf, sizeof buf, 0);
        ASSERT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), packet(i));
    }
    run.pump->Stop();
    run.thread.join();
    EXPECT_TRUE(run.result);
}

// A burst from the device: the loop hands the reading to the device thread, whose batches of frames
// leave one record a frame. Every packet reaches the appliance whole and in order, the lone one read
// by the loop itself before the burst included.
TEST(Dtls, ABurstFromTheDeviceLeavesWholeAndInOrder) {
    constexpr int kPackets = 400;
    auto packet = [](int i) { return std::string(1, '\x45') + std::to_string(i) + std::string(300, 'd'); };
    DtlsPeer peer(DtlsPeer::Silent());
    PumpRun run(peer, {});
    for (int i = 0; i < kPackets; ++i) {
        const auto p = packet(i);
        ASSERT_EQ(::send(run.host, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        // The first alone; then in runs, paced so that the peer's socket queue keeps up.
        if (i == 0) {
            ASSERT_TRUE(eventually([&] { return peer.Records().size() == 1; }));
        }
        if (i % 20 == 19) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(eventually([&] { return peer.Records().size() >= kPackets; }))
        << peer.Records().size() << " records";
    const auto records = peer.Records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kPackets));
    std::size_t bytes = 0;
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_EQ(records[i], Lv(packet(i))) << "record " << i;
        bytes += packet(i).size();
    }
    EXPECT_EQ(run.counters.sent.load(), bytes);
    run.pump->Stop();
    run.thread.join();
    EXPECT_TRUE(run.result);
}

// The appliance renegotiates in a loop: the first renegotiation runs (its certificate checked again),
// the next is refused with one log line, which a server of the library takes as the end of the link.
TEST(Dtls, RenegotiationOncePerSession) {
    testsupport::TempDir dir("kv-dtls-test");
    const std::string log = dir.Path() + "/service.log";
    ASSERT_TRUE(logger::InitLogger(log, true));
    constexpr int kTries = 6;
    std::mutex mu;
    std::vector<bool> seen;  // the outcome of each renegotiation on the appliance's side
    DtlsPeer peer([&](DtlsPeer& p, SSL* ssl, const std::atomic<bool>& stop) {
        std::this_thread::sleep_for(300ms);  // past the request's peek
        for (int i = 0; i < kTries && !stop.load(); ++i) {
            bool ok = SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1;
            char c;
            for (int turn = 0; ok && turn < 25 && SSL_renegotiate_pending(ssl); ++turn) {
                int r = SSL_read(ssl, &c, 1);  // the client's flights; the socket waits 200 ms at most
                if (r > 0) continue;
                int e = SSL_get_error(ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ok = false;
                DTLSv1_handle_timeout(ssl);
            }
            ok = ok && !SSL_renegotiate_pending(ssl);
            std::lock_guard l(mu);
            seen.push_back(ok);
            if (!ok) break;
        }
        DtlsPeer::Silent()(p, ssl, stop);
    });
    {
        PumpRun run(peer, {});
        ASSERT_TRUE(eventually([&] {
            std::lock_guard l(mu);
            return seen.size() == kTries || (!seen.empty() && !seen.back());
        }));
        run.pump->Stop();
        run.thread.join();
    }
    logger::Close();
    {
        std::lock_guard l(mu);
        EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    }
    const std::string text = testsupport::ReadFile(log);
    std::size_t lines = 0;
    for (auto at = text.find("further renegotiation"); at != std::string::npos;
         at = text.find("further renegotiation", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text.substr(0, 2000);
}

}  // namespace
}  // namespace dtls
