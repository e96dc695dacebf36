/*
 * Carries a TLS connection over a socket through a custom OpenSSL BIO that can gather outgoing
 * records and send them together. startServerConnection dials directly or through a proxy, ties
 * socket, BIO and SSL into a TlsStream and runs the handshake; sendConnectRequest then writes the
 * tunnel-mode request and judges the first bytes of the answer. The blocking helpers try the SSL
 * call first and wait for the socket only when the call asks for it, up to a deadline. Once
 * gathering is on, written records stay in the BIO's buffer until a flush, or a lack of room,
 * sends them.
 */
#include "service/app/sslvpn/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "service/app/sslvpn/dial.h"
#include "service/app/streamsession/host.h"
#include "service/app/streamsession/link.h"
#include "service/pkg/logger/logger.h"

namespace sslvpn {

using Clock = std::chrono::steady_clock;

namespace {

std::string opensslError() {
    return streamsession::TakeSslError("unknown TLS error");
}

// A blocking helper's SSL call (`what`) that did not go through with `err`, other than at the end of
// the stream: waits until the deadline for what it wants, or says why it ended (a certificate the pin
// refused, a renegotiation's included, or the library's error).
kv::Result<void> awaitSocket(int fd, const streamsession::PinState& pin, const char* what, int err,
                             Clock::time_point deadline) {
    // No events means that the call does not want the socket but has failed for good. The pin's
    // reason comes before the library's error, since it says why the certificate was refused.
    short ev = streamsession::WantedEvents(err);
    if (!ev) {
        if (!pin.failure.empty())
            return kv::Fail(fmt::format("{}: tls: failed to verify certificate: {}", what, pin.failure));
        return kv::Fail(fmt::format("{}: {}", what, opensslError()));
    }
    // Three outcomes: an error, false when the deadline has passed, true when the socket is ready.
    // An empty result tells the caller to repeat its SSL call.
    auto ready = detail::waitFd(fd, ev, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return kv::Fail(streamsession::kErrTimeout);
    return {};
}

}  // namespace

TlsStream::TlsStream(kv::UniqueFd fd, std::string thumbprint)
    : Link(std::move(fd), std::move(thumbprint)), bio_(std::make_unique<detail::SocketBio>()) {
    // The BIO state only borrows the descriptor number; fd_ stays the owner and closes it.
    bio_->fd = fd_.Get();
}

void TlsStream::GatherWrites() {
    // Allocated at the first call only, and left uninitialised: head and len say which bytes
    // count.
    if (!bio_->buf) bio_->buf = std::make_unique_for_overwrite<std::uint8_t[]>(kGatherSize);
    // From here on a successful SSL_write may only mean that the record is in the buffer, so a
    // FlushWrites has to follow.
    bio_->gather = true;
}

TlsStream::~TlsStream() {
    // Freeing the SSL also frees its BIO, which points to bio_ and uses the socket, so this comes
    // before the descriptor is closed. Plaintext left unread is wiped before its memory goes back.
    ssl_.reset();
    if (!buffered_.empty()) OPENSSL_cleanse(buffered_.data(), buffered_.size());
    fd_.Reset();
}

kv::Result<void> TlsStream::WriteAll(std::string_view data, Clock::time_point deadline) {
    // A handshake that failed through a proxy is kept here by startServerConnection and comes out
    // at the first write.
    if (broken_) return std::unexpected(*broken_);
    while (!data.empty()) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call could make a plain retry look like a failure.
        ERR_clear_error();
        int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // `data` is not cut before the retry, because OpenSSL expects an unfinished write to be
        // repeated with the same bytes.
        if (auto r = awaitSocket(fd_.Get(), pin_, "write", SSL_get_error(ssl_.get(), n), deadline); !r)
            return r;
    }
    return {};
}

// Returns at once if `want` bytes are already buffered. A read may bring more than asked: with
// want = 5 and a record of 200 bytes, all 200 stay in buffered_.
kv::Result<void> TlsStream::Fill(std::size_t want, Clock::time_point deadline) {
    char buf[4096];
    while (buffered_.size() < want) {
        ERR_clear_error();
        int n = SSL_read(ssl_.get(), buf, sizeof buf);
        if (n > 0) {
            buffered_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_ZERO_RETURN) return kv::Fail(kErrEof);
        // The connection ended without a TLS close message, or the socket failed without an entry
        // in the queue; both count as the end of the stream, like the orderly close above.
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return kv::Fail(kErrEof);
        if (auto r = awaitSocket(fd_.Get(), pin_, "read", err, deadline); !r) return r;
    }
    return {};
}

namespace {

detail::SocketBio* socketOf(BIO* b) {
    return static_cast<detail::SocketBio*>(BIO_get_data(b));
}

// One send of the gathered bytes: the count sent, or -1 with errno (EAGAIN when the socket is full).
ssize_t sendGathered(detail::SocketBio& s) {
    for (;;) {
        ssize_t n = ::send(s.fd, s.buf.get() + s.head, s.len, MSG_NOSIGNAL);
        // Repeated before counting, so an interrupted call is not counted as a send and callers
        // never see EINTR.
        if (n < 0 && errno == EINTR) continue;
        detail::SocketBio::Count(s.sends);
        if (n > 0) {
            // The rest stays where it is and only head moves: of 3000 bytes with 1000 sent, head
            // is 1000 and len 2000. An emptied buffer starts again at 0.
            s.head += static_cast<std::size_t>(n);
            s.len -= static_cast<std::size_t>(n);
            if (s.len == 0) s.head = 0;
        }
        return n;
    }
}

// A socket BIO whose writes never raise SIGPIPE: a peer that has gone away is an error value. While
// gathering, a write only appends to the buffer; the socket is written when the buffer lacks room.
int bioWrite(BIO* b, const char* data, int len) {
    // The flags stay set between calls; a leftover one would make SSL take a real error for a
    // retry.
    BIO_clear_retry_flags(b);
    auto& s = *socketOf(b);
    const auto size = static_cast<std::size_t>(len);
    if (!s.gather) {
        ssize_t n = ::send(s.fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
        return static_cast<int>(n);
    }
    // Room counts only behind the last gathered byte. Say the buffer held 100 bytes, with head 20
    // and len 70: 10 are free. A write of 30 first sends, perhaps 40, then moves the remaining 30
    // to the front, which leaves 70 free.
    if (kGatherSize - s.head - s.len < size) {
        // A full socket is no error yet, as moving the rest to the front may still make enough
        // room.
        if (s.len > 0 && sendGathered(s) < 0 && errno != EAGAIN) return -1;
        if (s.head > 0 && s.len > 0) std::memmove(s.buf.get(), s.buf.get() + s.head, s.len);
        s.head = 0;
        // Nothing of `data` has been taken at this point, so the retry can pass it again whole.
        if (kGatherSize - s.len < size) {
            BIO_set_retry_write(b);
            return -1;
        }
    }
    std::memcpy(s.buf.get() + s.head + s.len, data, size);
    s.len += size;
    return len;
}

int bioRead(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    auto& s = *socketOf(b);
    ssize_t n = ::recv(s.fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    detail::SocketBio::Count(s.reads);
    // Fewer bytes than asked for means that the socket had no more waiting; an error or the end of
    // the stream sets this too.
    s.drained = n < len;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

// A flush (after handshake messages) sends what is gathered.
long bioCtrl(BIO* b, int cmd, long, void*) {
    if (cmd != BIO_CTRL_FLUSH) return 0;
    BIO_clear_retry_flags(b);
    auto& s = *socketOf(b);
    // Without gathering len is 0, so the flush reports success at once.
    while (s.len > 0) {
        if (sendGathered(s) >= 0) continue;
        if (errno != EAGAIN) return -1;
        BIO_set_retry_write(b);
        return 0;
    }
    return 1;
}

int bioCreate(BIO* b) {
    // A BIO with its own create function counts as uninitialised until this is set, and OpenSSL
    // refuses reads and writes on it.
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* socketMethod() {
    // Built once, at first use, and never freed, because every BIO made from it keeps pointing to
    // it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sslvpn socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

kv::Result<void> handshake(SSL* ssl, int fd, Clock::time_point deadline, const streamsession::PinState& pin) {
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(ssl);
        if (rc == 1) return {};
        int err = SSL_get_error(ssl, rc);
        short ev = streamsession::WantedEvents(err);
        if (!ev) {
            if (!pin.failure.empty()) {
                // The pin's reason replaces the library's error, which is removed here so that no
                // later call on this thread finds it.
                ERR_clear_error();
                return kv::Fail(fmt::format("tls: failed to verify certificate: {}", pin.failure));
            }
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return kv::Fail("tls handshake: EOF");
            return kv::Fail(fmt::format("tls handshake: {}", opensslError()));
        }
        auto ready = detail::waitFd(fd, ev, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return kv::Fail("tls handshake: i/o timeout");
    }
}

}  // namespace

// True means that the buffer is empty; false asks the caller to wait for POLLOUT and call again.
kv::Result<bool> TlsStream::FlushWrites() {
    if (bio_->len == 0) return true;
    // One send: a socket that took only part has no room for the rest until POLLOUT.
    if (sendGathered(*bio_) >= 0) return bio_->len == 0;
    if (errno == EAGAIN) return false;
    return kv::FailErrno("write", errno);
}

kv::Result<std::unique_ptr<TlsStream>> startServerConnection(const ServerOptions& o) {
    auto target = streamsession::BeginDial(o);
    if (!target) return std::unexpected(target.error());

    auto ctx = streamsession::NewPinnedContext(TLS_client_method());
    if (!ctx) return kv::Fail(fmt::format("tls: {}", opensslError()));
    // Without this mode OpenSSL refuses a repeated write whose buffer has moved, even when the
    // bytes are the same.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // One time limit for connecting, the proxy's part and the TLS handshake together.
    const auto deadline = Clock::now() + o.timeout;
    // A proxy that is enabled but lacks a server or a port counts as none, and the dial goes
    // direct.
    const bool viaProxy = o.proxy.enabled && !o.proxy.server.empty() && !o.proxy.port.empty();
    // Closed on every way out until the stream owns it.
    auto socket =
        viaProxy ? detail::connectThroughProxy(o, deadline) : detail::tcpConnect(o.host, o.port, deadline);
    if (!socket) {
        if (!viaProxy) logger::Errorf("Failed to setup server connection, the err is {}", socket.error());
        return std::unexpected(socket.error());
    }
    // Taken now because the move below leaves `socket` empty.
    const int fd = socket->Get();

    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(*socket), o.trustCert));
    stream->ssl_.reset(SSL_new(ctx.get()));
    BIO* bio = stream->ssl_ ? BIO_new(socketMethod()) : nullptr;
    if (!bio) return kv::Fail(fmt::format("tls: {}", opensslError()));
    BIO_set_data(bio, stream->bio_.get());
    // One BIO serves both directions, and the SSL takes over its single reference; the state
    // behind it stays with the stream.
    SSL_set_bio(stream->ssl_.get(), bio, bio);
    stream->Identify(target->serverName);

    auto hs = handshake(stream->ssl_.get(), fd, deadline, stream->pin_);
    if (!hs) {
        if (viaProxy) {
            // The failure shows at the tunnel-mode request, whose write fails with it.
            logger::Errorf("TLS handshake failed: {}", hs.error());
            stream->broken_ = hs.error();
            return stream;
        }
        logger::Errorf("Failed to setup server connection, the err is {}", hs.error());
        return std::unexpected(hs.error());
    }
    if (!viaProxy) logger::Infof("Server connection has been established");
    return stream;
}

kv::Result<void> sendConnectRequest(TlsStream* stream, const streamsession::ConnectRequest& r) {
    auto deadline = streamsession::SendTunnelModeRequest(
        stream != nullptr, r,
        [stream](std::string_view text, Clock::time_point d) { return stream->WriteAll(text, d); });
    if (!deadline) return std::unexpected(deadline.error());
    // Fill leaves the bytes in the stream's buffer, so judging them uses nothing up and a later
    // reader still finds the answer from its first byte.
    auto peek = stream->Fill(5, *deadline);
    return streamsession::JudgePeek(peek, peek ? std::string_view(stream->Buffered()) : std::string_view());
}

}  // namespace sslvpn
