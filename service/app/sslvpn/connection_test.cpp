#include "service/app/sslvpn/connection.h"
#include "common/kv/base64.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "service/app/sslvpn/test_peer.h"
#include "service/pkg/crypto/crypto.h"

namespace sslvpn {
namespace {

using testpeer::Proxy;
using testpeer::TlsPeer;
using namespace std::chrono_literals;

const std::string kCookie = "cookie-\x01\xfe-secret";

ServerOptions direct(const TlsPeer& peer, std::string pin) {
    ServerOptions o;
    o.server = "127.0.0.1:" + std::to_string(peer.Port());
    o.host = "127.0.0.1";
    o.port = std::to_string(peer.Port());
    o.trustCert = std::move(pin);
    return o;
}

// The options of a connection to `peer` through the stand-in `proxy` on the loopback address.
ServerOptions throughProxy(const TlsPeer& peer, const Proxy& proxy) {
    ServerOptions o = direct(peer, peer.Thumbprint());
    o.proxy.enabled = true;
    o.proxy.server = "127.0.0.1";
    o.proxy.port = std::to_string(proxy.Port());
    return o;
}

streamsession::ConnectRequest request(std::chrono::milliseconds peek = 300ms) {
    streamsession::ConnectRequest r;
    r.sessionId = kv::Base64Encode(kCookie);
    r.userAgent = "Koravel/1.0 (Linux)";
    r.deviceId = "dev-42";
    r.peekTimeout = peek;
    return r;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Waits until the peer has recorded `n` bytes (the request travels while the client peeks).
std::string receivedAtLeast(TlsPeer& peer, std::size_t n) {
    for (int i = 0; i < 100 && peer.Received().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return peer.Received();
}

// The options that make a silent peer end the stream: keep-alive probes and the user timeout.
void expectDeadPeerOptions(int fd) {
    auto get = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
        return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 20'000);
}

TEST(Connection, OnlyTheExactPinConnectsAndARefusalSendsNoRequestByte) {
    TlsPeer peer(TlsPeer::Silent());
    struct Case {
        std::string name, pin;
        bool ok;
    } cases[] = {
        {"exact", peer.Thumbprint(), true},
        {"empty", "", false},
        {"upper case", upper(peer.Thumbprint()), false},
        {"other", std::string(64, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = startServerConnection(direct(peer, c.pin));
        if (!c.ok) {
            ASSERT_FALSE(s);
            EXPECT_NE(s.error().message.find(streamsession::kErrNotTrusted), std::string::npos)
                << s.error().message;
            // No unpinned fallback: a refused stream cannot be used for the request either.
            EXPECT_FALSE(sendConnectRequest(nullptr, request()));
            continue;
        }
        ASSERT_TRUE(s) << s.error().message;
        expectDeadPeerOptions((*s)->Fd());
        ASSERT_TRUE(sendConnectRequest(s->get(), request()));
    }
    // Only the pinned connection delivered a request; the refused ones delivered no byte at all.
    std::string got = receivedAtLeast(peer, 1);
    EXPECT_EQ(got, streamsession::TunnelModeRequest(true, kCookie, "Koravel/1.0 (Linux)", "dev-42"));
}

TEST(Connection, HostMustBeAnIpLiteral) {
    ServerOptions o;
    o.server = o.host = "appliance.example";
    o.port = "443";
    o.trustCert = std::string(64, 'a');
    auto s = startServerConnection(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, streamsession::kErrParseHost);
}

TEST(Connection, AnswerToTheRequest) {
    const std::string frame("\x00\x00\x00\x08\xff\x03\xc0\x21\x01\x01\x00\x04", 12);
    struct Case {
        std::string name;
        TlsPeer::Session session;
        std::string error;  // empty: accepted
        std::string buffered;
    } cases[] = {
        {"HTTP refusal", TlsPeer::Reply("HTTP/1.1 403 Forbidden\r\n\r\n"), streamsession::kErrForbidden, ""},
        {"any HTTP status", TlsPeer::Reply("HTTP/1.0 500 Oops\r\n\r\n"), streamsession::kErrForbidden, ""},
        {"first frame at once", TlsPeer::Reply(frame), "", frame},
        {"silent", TlsPeer::Silent(), "", ""},
        {"closed", TlsPeer::CloseNow(), std::string(streamsession::kErrPeekFirstPacket) + ": " + kErrEof, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer(c.session);
        auto s = startServerConnection(direct(peer, peer.Thumbprint()));
        ASSERT_TRUE(s) << s.error().message;
        auto r = sendConnectRequest(s->get(), request());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ((*s)->Buffered(), c.buffered);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(Connection, BadSessionIdSendsNothing) {
    TlsPeer peer(TlsPeer::Silent());
    auto s = startServerConnection(direct(peer, peer.Thumbprint()));
    ASSERT_TRUE(s);
    auto req = request();
    req.sessionId = "not base64!";
    auto r = sendConnectRequest(s->get(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, streamsession::kErrDecodeSessionId);
    s->reset();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.Received(), "");
}

TEST(Connection, SilentServerEndsWithinTheLimit) {
    // Accepts TCP and never answers the ClientHello.
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    ServerOptions o;
    o.port = std::to_string(ntohs(a.sin_port));
    o.host = "127.0.0.1";
    o.server = "127.0.0.1:" + o.port;
    o.trustCert = std::string(64, 'a');
    o.timeout = 400ms;
    auto t0 = std::chrono::steady_clock::now();
    auto s = startServerConnection(o);
    auto took = std::chrono::steady_clock::now() - t0;
    ::close(l);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("timeout"), std::string::npos) << s.error().message;
    EXPECT_LT(took, 3s);
}

TEST(Connection, ThroughProxy) {
    TlsPeer peer(TlsPeer::Silent());
    {
        Proxy proxy("200 Connection established", peer.Port());
        auto o = direct(peer, peer.Thumbprint());
        o.server = "appliance.example";  // no port: the target names 443
        o.proxy.enabled = true;
        o.proxy.server = "[127.0.0.1]";
        o.proxy.port = std::to_string(proxy.Port());
        o.proxyAuth = {{"username", "u"}, {"password", "p:w"}};
        auto s = startServerConnection(o);
        ASSERT_TRUE(s) << s.error().message;
        expectDeadPeerOptions((*s)->Fd());  // the socket to the proxy carries the stream
        ASSERT_TRUE(sendConnectRequest(s->get(), request()));
        EXPECT_EQ(proxy.Request(),
                  "CONNECT appliance.example:443 HTTP/1.1\r\n"
                  "Proxy-Connection: Keep-Alive\r\n"
                  "Connection: Keep-Alive\r\n"
                  "Proxy-Authorization: Basic " +
                      kv::Base64Encode("u:p:w") + "\r\n\r\n");
        EXPECT_EQ(receivedAtLeast(peer, 10),
                  streamsession::TunnelModeRequest(true, kCookie, "Koravel/1.0 (Linux)", "dev-42"));
    }
    {
        Proxy proxy("407 Proxy Authentication Required", peer.Port());
        auto s = startServerConnection(throughProxy(peer, proxy));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "failed to establish proxy: 407 Proxy Authentication Required");
        EXPECT_EQ(proxy.Request().find("Proxy-Authorization"), std::string::npos);
    }
    EXPECT_EQ(peer.Handshakes(), 1);
}

// The proxy's status is exactly three digits: a longer number, a sign or a glued reason is no 200.
TEST(Connection, ProxyStatusIsExactlyThreeDigits) {
    TlsPeer peer(TlsPeer::Silent());
    for (const char* status : {"2000 Connection established", "200x", "20", "+20 OK", "-20 OK", " 200 OK"}) {
        SCOPED_TRACE(status);
        Proxy proxy(status, peer.Port());
        auto s = startServerConnection(throughProxy(peer, proxy));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, std::string(kErrReadProxyReply) + ": malformed HTTP status code \"" +
                                         status + "\"");
    }
    {
        Proxy proxy("200", peer.Port());  // no reason phrase
        auto s = startServerConnection(throughProxy(peer, proxy));
        EXPECT_TRUE(s) << s.error().message;
    }
    // No refused status led to a TLS session; the peer counts the good one in its own thread, which
    // may not have got to it yet.
    EXPECT_LE(peer.Handshakes(), 1);
}

TEST(Connection, ProxyTargetAndCredentials) {
    EXPECT_EQ(ProxyTarget("appliance.example", "443"), "appliance.example:443");
    EXPECT_EQ(ProxyTarget("appliance.example", "8443"), "appliance.example:443");
    EXPECT_EQ(ProxyTarget("[2001:db8::1]:4433", "4433"), "[2001:db8::1]:4433");
    EXPECT_EQ(ProxyTarget("[2001:db8::1]", "4433"), "[2001:db8::1]:443");
    // An empty user name with an empty password still sends the credential line (the colon alone).
    EXPECT_NE(ProxyConnectRequest("h:443", std::string(":")).find("Proxy-Authorization: Basic Og==\r\n"),
              std::string::npos);
}

}  // namespace
}  // namespace sslvpn

namespace sslvpn {
namespace {

// TLS 1.2: the appliance may renegotiate once; the pin is checked again and a second one is refused.
TEST(Connection, Renegotiation) {
    struct Case {
        std::string name;
        int renegotiations;
        bool newCert;
        std::vector<bool> serverSees;  // outcome of each renegotiation on the appliance's side
        bool dataArrives;
    } cases[] = {
        {"once, same certificate", 1, false, {true}, true},
        {"once, another certificate", 1, true, {false}, false},
        // The second is refused, which the appliance takes as the end of the connection.
        {"twice", 2, false, {true, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::vector<bool> seen;
        TlsPeer peer(
            [&](SSL* ssl, const std::string&, const std::atomic<bool>&) {
                for (int i = 0; i < c.renegotiations; ++i) {
                    bool ok = testpeer::Renegotiate(ssl, c.newCert);
                    std::lock_guard l(mu);
                    seen.push_back(ok);
                }
                testpeer::WriteAll(ssl, "hello");
            },
            TLS1_2_VERSION);
        auto s = startServerConnection(direct(peer, peer.Thumbprint()));
        ASSERT_TRUE(s) << s.error().message;
        auto req = request(100ms);
        // The handshakes run inside the client's reads: the peek's, then the one that waits for data.
        auto r = sendConnectRequest(s->get(), req);
        if (r) r = (*s)->Fill(5, std::chrono::steady_clock::now() + 3s);
        EXPECT_EQ(r.has_value() && (*s)->Buffered() == "hello", c.dataArrives)
            << (r ? "" : r.error().message);
        if (c.newCert) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message.find(streamsession::kErrNotTrusted), std::string::npos)
                << r.error().message;
        }
        s->reset();
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard l(mu);
                if (seen.size() == c.serverSees.size()) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard l(mu);
        EXPECT_EQ(seen, c.serverSees);
    }
}

}  // namespace
}  // namespace sslvpn

namespace sslvpn {
namespace {

// Writing to an appliance that has gone away is an error value, never a SIGPIPE that ends the service.
TEST(Connection, WriteAfterThePeerLeftFails) {
    TlsPeer peer(TlsPeer::CloseNow());
    auto s = startServerConnection(direct(peer, peer.Thumbprint()));
    ASSERT_TRUE(s);
    ASSERT_TRUE(sendConnectRequest(s->get(), request())
                    .error()
                    .message.starts_with(streamsession::kErrPeekFirstPacket));
    kv::Result<void> w;
    for (int i = 0; i < 50 && w; ++i) {
        w = (*s)->WriteAll(std::string(16384, 'x'), std::chrono::steady_clock::now() + 1s);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(w);
}

}  // namespace
}  // namespace sslvpn

namespace sslvpn {
namespace {

// Gathered records reach the kernel in one send when the socket has room; a socket that takes only
// part of a send keeps the rest for later sends, and the peer reads every byte once and in order.
TEST(Connection, GatheredRecordsGoOutWhole) {
    struct Case {
        std::string name;
        int sndbuf;
        std::size_t size;
    } cases[] = {
        {"room for all: one send", 1 << 20, 100 * 1024},
        {"small socket buffer: partial sends", 4096, 400 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer reads exactly what the client writes after the request.
        struct Sink {
            std::string got;
            std::atomic<bool> done{false};
        };
        auto sink = std::make_shared<Sink>();
        TlsPeer peer([sink, size = c.size](SSL* ssl, const std::string&, const std::atomic<bool>& stop) {
            testpeer::ReadExact(ssl, sink->got, size, stop);
            sink->done.store(true);
            std::string rest;
            testpeer::ReadExact(ssl, rest, 1, stop);
        });
        auto s = startServerConnection(direct(peer, peer.Thumbprint()));
        ASSERT_TRUE(s);
        TlsStream& st = **s;
        ASSERT_TRUE(sendConnectRequest(&st, request(50ms)));
        ASSERT_EQ(::setsockopt(st.Fd(), SOL_SOCKET, SO_SNDBUF, &c.sndbuf, sizeof c.sndbuf), 0);
        st.GatherWrites();
        std::string data(c.size, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
        std::size_t written = 0;
        while (written < data.size()) {
            const int n = SSL_write(st.Ssl(), data.data() + written, static_cast<int>(data.size() - written));
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            ASSERT_EQ(SSL_get_error(st.Ssl(), n), SSL_ERROR_WANT_WRITE);
            pollfd p{st.Fd(), POLLOUT, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
        }
        for (;;) {
            auto done = st.FlushWrites();
            ASSERT_TRUE(done);
            if (*done) break;
            pollfd p{st.Fd(), POLLOUT, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
        }
        EXPECT_FALSE(st.WritesPending());
        if (c.sndbuf > 4096) {
            EXPECT_EQ(st.GatheredSends(), 1u);
        } else {
            EXPECT_GT(st.GatheredSends(), 1u);
        }
        for (int i = 0; i < 500 && !sink->done.load(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(sink->done.load());
        ASSERT_EQ(sink->got.size(), data.size());
        EXPECT_TRUE(sink->got == data);
    }
}

}  // namespace
}  // namespace sslvpn
