/*
 * Gives the appliance's connections blocking-style reads and writes, plain or TLS, that a timeout
 * or a stop signal can cut short. Each operation first tries the socket or OpenSSL call, and when
 * that would block it waits in WaitFd on both the connection and the stop signal's eventfd, then
 * tries again. This depends on non-blocking sockets, since a call that blocked inside the kernel
 * would not notice the signal. TLS output also passes through a buffer, so a TLS write is complete
 * only after its final flush.
 */
#include "tests/appliance/stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace appliance {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into poll's timeout: negative stays "no limit", and a passed deadline becomes
// 0, so poll still checks once. With a 5000 ms limit and 1200 ms gone it gives 3800, so retries
// don't restart the clock.
int RemainingMs(Clock::time_point deadline, int timeoutMs) {
    if (timeoutMs < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::Trigger() {
    uint64_t one = 1;
    // Nothing here reads the counter back, so the descriptor stays readable and one trigger
    // reaches all waiters, present and later.
    [[maybe_unused]] auto n = ::write(fd_.Get(), &one, sizeof(one));
}

bool StopSignal::Triggered() const {
    pollfd p{fd_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// True means the time ran out, false that the stop signal came first. A negative time waits for
// the signal alone.
bool StopSignal::Sleep(int ms) const {
    pollfd p{fd_.Get(), POLLIN, 0};
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = RemainingMs(deadline, ms);
        int rc = ::poll(&p, 1, left);
        if (rc > 0) return false;
        if (rc == 0) return true;
        if (errno != EINTR) return true;
    }
}

IoStatus WaitFd(int fd, short events, const StopSignal& stop, int timeoutMs) {
    pollfd p[2] = {{fd, events, 0}, {stop.Fd(), POLLIN, 0}};
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int rc = ::poll(p, 2, RemainingMs(deadline, timeoutMs));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return IoStatus::kError;
        }
        if (rc == 0) return IoStatus::kTimeout;
        // Stop is checked before readiness, so a peer that keeps sending cannot hold off a
        // shutdown.
        if (p[1].revents != 0) return IoStatus::kStopped;
        return IoStatus::kOk;  // ready, or an error/hang-up that the next call reports
    }
}

// Queued data is returned without looking at the stop signal. `len` must be above 0, because a
// zero-length recv returns 0, which counts as closed here. Errors such as a reset are also
// reported as closed.
IoStatus PlainStream::Read(char* buf, size_t len, size_t& got, int timeoutMs) {
    got = 0;
    for (;;) {
        ssize_t n = ::recv(fd_.Get(), buf, len, 0);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return IoStatus::kOk;
        }
        if (n == 0) return IoStatus::kClosed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::kClosed;
        IoStatus st = WaitFd(fd_.Get(), POLLIN, stop_, timeoutMs);
        if (st != IoStatus::kOk) return st;
    }
}

IoStatus PlainStream::WriteAll(std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the whole process.
        ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The 30 seconds apply to each wait, not to the whole write, so a slow peer that keeps
            // draining data isn't cut off.
            IoStatus st = WaitFd(fd_.Get(), POLLOUT, stop_, 30000);
            if (st != IoStatus::kOk) return st;
            continue;
        }
        return IoStatus::kClosed;
    }
    return IoStatus::kOk;
}

namespace {
// Encrypted bytes gathered for one send: the records of one WriteAll leave together.
constexpr int kWriteGather = 256 * 1024;
}  // namespace

TlsStream::TlsStream(UniqueFd fd, SSL* ssl, const StopSignal& stop)
    : fd_(std::move(fd)), ssl_(ssl), stop_(stop) {
    // Reads straight from the socket; writes through a buffer that WriteAll (and OpenSSL after
    // handshake messages and alerts) flushes, so a burst costs one send, not one per record.
    BIO* rbio = BIO_new_socket(fd_.Get(), BIO_NOCLOSE);
    BIO* buffer = BIO_new(BIO_f_buffer());
    BIO* sink = BIO_new_socket(fd_.Get(), BIO_NOCLOSE);
    if (rbio && buffer && sink && BIO_set_write_buffer_size(buffer, kWriteGather) > 0) {
        // The SSL object now owns both BIOs, the pushed pair as one chain. BIO_NOCLOSE leaves
        // closing the descriptor to fd_.
        SSL_set_bio(ssl_.get(), rbio, BIO_push(buffer, sink));
        return;
    }
    BIO_free(rbio);
    BIO_free(buffer);
    BIO_free(sink);
    // Fallback when a BIO could not be set up: one unbuffered socket BIO, on which flushWrites
    // simply succeeds.
    SSL_set_fd(ssl_.get(), fd_.Get());
}

// Bytes the socket refuses stay in the buffer BIO, so calling BIO_flush again resumes where it
// left off.
IoStatus TlsStream::flushWrites() {
    BIO* wbio = SSL_get_wbio(ssl_.get());
    for (;;) {
        if (BIO_flush(wbio) > 0) return IoStatus::kOk;
        if (!BIO_should_retry(wbio)) return IoStatus::kClosed;
        IoStatus st = WaitFd(fd_.Get(), POLLOUT, stop_, 30000);
        if (st != IoStatus::kOk) return st;
    }
}

// Repeats one OpenSSL call until it succeeds, fails or runs out of time; all its waits share one
// deadline. The direction to wait for comes from OpenSSL, not from the caller, since a read may
// need to write and a write may need to read.
template <class Op>
IoStatus TlsStream::drive(Op op, int timeoutMs, int& result) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // SSL_get_error also inspects the thread's error queue, so a stale entry from an earlier
        // call could make a plain retry look fatal.
        ERR_clear_error();
        result = op();
        if (result > 0) return IoStatus::kOk;
        int err = SSL_get_error(ssl_.get(), result);
        short events = 0;
        if (err == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) {
            return IoStatus::kClosed;
        } else {
            return IoStatus::kError;
        }
        IoStatus st = WaitFd(fd_.Get(), events, stop_, RemainingMs(deadline, timeoutMs));
        if (st != IoStatus::kOk) return st;
    }
}

IoStatus TlsStream::Handshake(int timeoutMs) {
    int rc = 0;
    return drive([&] { return SSL_accept(ssl_.get()); }, timeoutMs, rc);
}

IoStatus TlsStream::Read(char* buf, size_t len, size_t& got, int timeoutMs) {
    got = 0;
    int rc = 0;
    return drive([&] { return SSL_read_ex(ssl_.get(), buf, len, &got); }, timeoutMs, rc);
}

IoStatus TlsStream::WriteAll(std::string_view data) {
    while (!data.empty()) {
        size_t written = 0;
        int rc = 0;
        // A retried SSL write must repeat the same data, so `data` moves forward only after
        // success.
        IoStatus st =
            drive([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &written); }, 30000, rc);
        if (st != IoStatus::kOk) return st;
        data.remove_prefix(written);
    }
    // Without this flush the last records could sit in the buffer while the peer waits for them.
    return flushWrites();
}

void TlsStream::Shutdown() {
    // One close_notify, without waiting for the peer's.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
}

std::string TlsStream::Protocol() const {
    return SSL_get_version(ssl_.get());
}

std::string TlsStream::ServerName() const {
    const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
}

// The pointer is borrowed from the SSL object: callers must not free it.
X509* TlsStream::PeerCertificate() const {
    return SSL_get0_peer_certificate(ssl_.get());
}

// True means the exchange went through, not that a certificate arrived, so callers still have to
// check PeerCertificate. The request and the wait for its answer are timed separately: with 5000
// ms the call can take about 10 seconds.
bool TlsStream::RequestClientCertificate(int timeoutMs) {
    if (PeerCertificate() != nullptr) return true;
    SSL* ssl = ssl_.get();
    // The callback accepts whatever chain is presented, and without the fail-if-missing flag a
    // client that has no certificate can also continue.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    int rc = 0;
    if (SSL_version(ssl) >= TLS1_3_VERSION) {
        ERR_clear_error();
        // Fails at once if the client did not offer post-handshake authentication in its hello.
        if (SSL_verify_client_post_handshake(ssl) != 1) return false;
        if (drive([&] { return SSL_do_handshake(ssl); }, timeoutMs, rc) != IoStatus::kOk) return false;
        // The client answers right away; peeking processes its handshake records without
        // taking application data.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (PeerCertificate() == nullptr && Clock::now() < deadline) {
            char byte = 0;
            size_t got = 0;
            ERR_clear_error();
            int peek = SSL_peek_ex(ssl, &byte, 1, &got);
            if (peek > 0) break;  // application data came first: the client sent no certificate
            int err = SSL_get_error(ssl, peek);
            if (err != SSL_ERROR_WANT_READ) return false;
            // The peek may have taken in the certificate and still want more input; waiting then
            // would last until application data came or time ran out.
            if (PeerCertificate() != nullptr) break;
            if (WaitFd(fd_.Get(), POLLIN, stop_, RemainingMs(deadline, timeoutMs)) != IoStatus::kOk)
                return false;
        }
        return true;
    }
    ERR_clear_error();
    if (SSL_renegotiate(ssl) != 1) return false;
    // This only sends the request to renegotiate; the client's new handshake is processed by the
    // peeks below, and the pending flag clears when it completes.
    if (drive([&] { return SSL_do_handshake(ssl); }, timeoutMs, rc) != IoStatus::kOk) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (SSL_renegotiate_pending(ssl) == 1 && Clock::now() < deadline) {
        char byte = 0;
        size_t got = 0;
        ERR_clear_error();
        int peek = SSL_peek_ex(ssl, &byte, 1, &got);
        if (peek > 0) break;
        int err = SSL_get_error(ssl, peek);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        if (SSL_renegotiate_pending(ssl) == 0) break;
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        if (WaitFd(fd_.Get(), events, stop_, RemainingMs(deadline, timeoutMs)) != IoStatus::kOk) return false;
    }
    return SSL_renegotiate_pending(ssl) == 0;
}

}  // namespace appliance
