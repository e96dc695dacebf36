#include "service/app/streamsession/pin.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "common/kv/unique_fd.h"
#include "service/app/streamsession/test_peer.h"

namespace streamsession {
namespace {

struct Handshake {
    bool clientOk = false;
    bool serverOk = false;
};

// One TLS handshake over a socket pair: the server presents `cert`, the client's context has only the
// pin check, and `pin` (null: none) is the client SSL object's PinState.
Handshake handshake(const testpeer::PeerCert& cert, PinState* pin) {
    Handshake h;
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    kv::UniqueFd clientFd(sv[0]), serverFd(sv[1]);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> serverCtx(SSL_CTX_new(TLS_server_method()),
                                                                &SSL_CTX_free);
    testpeer::UsePeerCert(serverCtx.get(), cert);
    std::thread server([&] {
        // The server's last writes (TLS 1.3 session tickets) may meet a client that has gone: an
        // error, not a signal that ends the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(serverCtx.get()), &SSL_free);
        SSL_set_fd(ssl.get(), serverFd.Get());
        h.serverOk = SSL_accept(ssl.get()) == 1;
        ERR_clear_error();
    });

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    UsePinCheck(ctx.get());
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), clientFd.Get());
    if (pin) SSL_set_app_data(ssl.get(), pin);
    h.clientOk = SSL_connect(ssl.get()) == 1;
    ERR_clear_error();
    // A refusing client has sent its alert; closing its end ends a server still waiting.
    ssl.reset();
    clientFd.Reset();
    server.join();
    return h;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(PinCheck, OnlyTheExactThumbprintConnects) {
    const auto cert = testpeer::MakePeerCert(1);
    const auto other = testpeer::MakePeerCert(2);
    struct Case {
        std::string name, pin;
        bool ok;
    } cases[] = {
        {"exact", cert.thumbprint, true},
        {"empty", "", false},
        {"upper case", upper(cert.thumbprint), false},
        {"another certificate's", other.thumbprint, false},
        {"other", std::string(64, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PinState pin;
        pin.thumbprint = c.pin;
        pin.failure = "left from before";
        auto h = handshake(cert, &pin);
        EXPECT_EQ(h.clientOk, c.ok);
        EXPECT_EQ(h.serverOk, c.ok);
        // A pass clears what an earlier refusal left; a refusal says why.
        EXPECT_EQ(pin.failure, c.ok ? "" : kErrNotTrusted);
    }
}

// An SSL object that was given no pin is refused: the check cannot be skipped by leaving it out.
TEST(PinCheck, NoPinStateNeverConnects) {
    const auto cert = testpeer::MakePeerCert(3);
    auto h = handshake(cert, nullptr);
    EXPECT_FALSE(h.clientOk);
    EXPECT_FALSE(h.serverOk);
}

}  // namespace
}  // namespace streamsession
