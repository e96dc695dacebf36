/*
 * Opens a DTLS client connection over a connected, non-blocking UDP socket and carries records
 * over it. startServerConnection builds socket, context and BIO chain, then runs the handshake;
 * sendConnectRequest follows on the finished connection and hands back the first record, if one
 * came. Handshake, Read and Write share one pattern: try the OpenSSL call, and when it wants the
 * socket, let waitFor poll until readiness, deadline or cancellation, then try again. The SSL
 * object and the batch functions work on the same batching BIO.
 */
#include "service/app/dtls/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <openssl/err.h>

#include "common/kv/ipv4_mapped.h"
#include "service/app/streamsession/host.h"
#include "service/app/tunnel/address.h"
#include "service/pkg/dgrambatch/dgrambatch.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace dtls {

using Clock = std::chrono::steady_clock;

namespace {

// Rounds down, so 0.9 ms left gives 0 and poll returns at once; waitFor then loops until the clock
// really reaches the deadline. The cap keeps a far deadline within poll's int.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string opensslError() {
    return streamsession::TakeSslError("unknown DTLS error");
}

// Waits for `events` on fd until the deadline, or until the library's retransmission timer runs out
// (then DTLSv1_handle_timeout resends the flight): false when the deadline passed.
kv::Result<bool> waitFor(SSL* ssl, int fd, short events, Clock::time_point deadline,
                         const std::function<bool()>& cancelled) {
    for (;;) {
        if (cancelled && cancelled()) return kv::Fail(kErrCanceled);
        int timeout = msLeft(deadline);
        // poll cannot see the callback, so it sleeps in slices of at most 100 ms and a
        // cancellation is noticed within about that time.
        if (cancelled) timeout = std::min(timeout, 100);
        timeval tv{};
        bool timer = DTLSv1_get_timeout(ssl, &tv) == 1;
        if (timer) {
            // The added millisecond makes up for the microseconds cut off by the division, so poll
            // does not wake just before the timer runs out: 1 s and 500 us gives 1000 + 0 + 1 =
            // 1001 ms.
            long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000 + 1;
            timeout = static_cast<int>(std::min<long long>(timeout, ms));
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, timeout);
        // Error conditions such as POLLERR count as ready too; the caller's next OpenSSL call then
        // meets the error.
        if (n > 0) return true;
        if (n < 0) {
            // The timeout is worked out anew from the deadline, so repeated signals do not
            // lengthen the wait.
            if (errno == EINTR) continue;
            return kv::FailErrno("poll", errno);
        }
        // A poll that ran out may have ended only a 100 ms slice or the retransmission timer, so
        // the clock decides whether time is up.
        if (Clock::now() >= deadline) return false;
        timeval left{};
        if (timer && DTLSv1_get_timeout(ssl, &left) == 1 && left.tv_sec == 0 && left.tv_usec == 0 &&
            DTLSv1_handle_timeout(ssl) < 0)
            return kv::Fail(fmt::format("dtls: {}", opensslError()));
    }
}

}  // namespace

Conn::Conn(kv::UniqueFd fd, std::string thumbprint, std::function<bool()> cancelled)
    : Link(std::move(fd), std::move(thumbprint)), cancelled_(std::move(cancelled)) {}

Conn::~Conn() {
    // A close_notify lets the appliance end the session at once rather than at its own time-out.
    if (ssl_ && SSL_is_init_finished(ssl_.get())) {
        // The error queue belongs to the thread, not to this connection: leftovers must neither
        // disturb the shutdown nor, afterwards, the next OpenSSL call made here.
        ERR_clear_error();
        (void)SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    // The SSL object goes first because its BIOs still refer to the descriptor, which they do not
    // close themselves.
    ssl_.reset();
    fd_.Reset();
}

// Sends one record per call. When OpenSSL wants the socket first, the loop repeats SSL_write with
// the same buffer and length, as OpenSSL requires of a retry.
kv::Result<void> Conn::Write(std::string_view record, Clock::time_point deadline) {
    for (;;) {
        // SSL_get_error also looks at the thread's queue, so a stale entry would make a plain "try
        // again" look like a fatal error.
        ERR_clear_error();
        int n = SSL_write(ssl_.get(), record.data(), static_cast<int>(record.size()));
        if (n > 0) return {};
        int err = SSL_get_error(ssl_.get(), n);
        short ev = streamsession::WantedEvents(err);
        if (!ev) return kv::Fail(fmt::format("write: {}", opensslError()));
        auto ready = waitFor(ssl_.get(), fd_.Get(), ev, deadline, cancelled_);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return kv::Fail(streamsession::kErrTimeout);
    }
}

// Reads one record into `out`, whose content counts only on success. The buffer of 16640 bytes
// exceeds the largest plaintext record, 16384, so a record is not split over two calls.
kv::Result<void> Conn::Read(std::string& out, Clock::time_point deadline) {
    out.assign(16 * 1024 + 256, '\0');
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl_.get(), out.data(), static_cast<int>(out.size()));
        if (n > 0) {
            out.resize(static_cast<std::size_t>(n));
            return {};
        }
        int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_ZERO_RETURN) return kv::Fail("EOF");
        short ev = streamsession::WantedEvents(err);
        if (!ev) {
            // With nothing queued by OpenSSL, errno is the only source for the cause; zero there
            // is taken as the end of the connection.
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                return errno ? kv::FailErrno("read", errno) : kv::Fail("EOF");
            return kv::Fail(fmt::format("read: {}", opensslError()));
        }
        auto ready = waitFor(ssl_.get(), fd_.Get(), ev, deadline, cancelled_);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) {
            out.clear();
            return kv::Fail(streamsession::kErrTimeout);
        }
    }
}

void Conn::BatchDatagrams() {
    dgrambatch::Gather(batch_);
}

kv::Result<bool> Conn::FlushWrites() {
    return dgrambatch::Flush(batch_);
}

// Datagrams already held by the batching BIO do not make the descriptor readable, so a poll alone
// would not reveal them.
bool Conn::ReadsPending() const {
    return dgrambatch::Unread(batch_) > 0;
}

kv::Result<std::unique_ptr<Conn>> startServerConnection(const DialOptions& o) {
    auto target = streamsession::BeginDial(o);
    if (!target) return std::unexpected(target.error());
    const std::string& address = target->address;
    int port = 0;
    // The whole text must be a number: "443x" stops before the end and is refused, as is an empty
    // port.
    if (auto [p, ec] = std::from_chars(o.port.data(), o.port.data() + o.port.size(), port);
        ec != std::errc{} || p != o.port.data() + o.port.size()) {
        auto e = kv::Error(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", o.port));
        logger::Errorf("Failed to convert port to int: {}", mask::ForLog(e.message));
        return std::unexpected(e);
    }
    auto ipPort = tunnel::parseIPPort(address);
    if (!ipPort) {
        logger::Errorf("Failed to parse ip&port of server: {}", ipPort.error());
        return std::unexpected(ipPort.error());
    }

    logger::Debugf("DTLS - Dial server");
    sockaddr_storage ss{};
    socklen_t len = 0;
    // A mapped address carries its IPv4 form in bytes 12 to 15 of the 16, and goes out over an
    // AF_INET socket.
    if (kv::IsIPv4Mapped(ipPort->ip)) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&sin->sin_addr, ipPort->ip.data() + 12, 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&sin6->sin6_addr, ipPort->ip.data(), 16);
        len = sizeof(sockaddr_in6);
    }
    kv::UniqueFd socket(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Connecting a UDP socket sends nothing, so success does not show that the server is there. It
    // fixes the peer: the kernel then drops datagrams from other sources.
    if (!socket || ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        auto e = kv::Error(fmt::format("dial udp {}: {}", address, kv::ErrnoText(errno)));
        logger::Errorf("Failed to dial to server: {}", e);
        return std::unexpected(e);
    }

    auto ctx = streamsession::NewPinnedContext(DTLS_client_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION) != 1) {
        auto e = kv::Error(fmt::format("dtls: {}", opensslError()));
        logger::Errorf("Failed to dial to server: {}", e);
        return std::unexpected(e);
    }

    // Taken before the move below, which leaves `socket` empty.
    const int fd = socket.Get();
    std::unique_ptr<Conn> conn(new Conn(std::move(socket), o.trustCert, o.cancelled));
    conn->ssl_.reset(SSL_new(ctx.get()));
    // BIO_NOCLOSE leaves the closing to the Conn, which owns the descriptor from here on, also on
    // the early returns.
    BIO* bio = conn->ssl_ ? BIO_new_dgram(fd, BIO_NOCLOSE) : nullptr;
    if (!bio) {
        auto e = kv::Error(fmt::format("dtls: {}", opensslError()));
        logger::Errorf("Failed to dial to server: {}", e);
        return std::unexpected(e);
    }
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &ss);
    dgrambatch::WidenReceiveQueue(fd);
    // Records are written and read through a batching BIO (off until the loop turns it on).
    BIO* batch = dgrambatch::New(bio, fd);
    BIO_free(bio);  // the batching BIO holds its own reference
    if (!batch) {
        auto e = kv::Error(fmt::format("dtls: {}", opensslError()));
        logger::Errorf("Failed to dial to server: {}", e);
        return std::unexpected(e);
    }
    SSL* ssl = conn->ssl_.get();
    // The SSL object takes over the one reference to the batching BIO for both directions; batch_
    // merely borrows it and is valid as long as ssl_ lives.
    SSL_set_bio(ssl, batch, batch);
    conn->batch_ = batch;
    conn->Identify(target->serverName);
    // Without this option OpenSSL may ask the socket for an MTU and replace the one set next, to
    // which handshake messages are fragmented.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl, kHandshakeMtu);

    logger::Debugf("DTLS - Handshake");
    // One deadline covers the whole handshake; resent flights do not extend it.
    const auto deadline = Clock::now() + o.handshakeTimeout;
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(ssl);
        if (rc == 1) break;
        int err = SSL_get_error(ssl, rc);
        short ev = streamsession::WantedEvents(err);
        kv::Error failure("");
        if (!ev) {
            // A certificate refused by the pin check has its own reason here, which is reported in
            // place of OpenSSL's general handshake error.
            if (!conn->pin_.failure.empty()) {
                ERR_clear_error();
                failure =
                    kv::Error(fmt::format("dtls: failed to verify certificate: {}", conn->pin_.failure));
            } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                failure = kv::Error(fmt::format("dtls handshake: {}", errno ? kv::ErrnoText(errno) : "EOF"));
            } else {
                failure = kv::Error(fmt::format("dtls handshake: {}", opensslError()));
            }
        } else if (auto ready = waitFor(ssl, fd, ev, deadline, o.cancelled); !ready) {
            failure = ready.error();
        } else if (!*ready) {
            failure = kv::Error("dtls handshake: i/o timeout");
        } else {
            continue;
        }
        logger::Errorf("Failed to handshake with server: {}", failure);
        return std::unexpected(failure);
    }
    logger::Infof("Server connection has been established");
    return conn;
}

// Sends the request through Write, then waits for the first record under the deadline that the
// sending returned. The result is that record, or an empty string when JudgePeek accepts a failed
// Read.
kv::Result<std::string> sendConnectRequest(Conn* conn, const streamsession::ConnectRequest& r) {
    auto deadline = streamsession::SendTunnelModeRequest(
        conn != nullptr, r,
        [conn](std::string_view text, Clock::time_point d) { return conn->Write(text, d); });
    if (!deadline) return std::unexpected(deadline.error());
    std::string first;
    auto peek = conn->Read(first, *deadline);
    if (auto judged = streamsession::JudgePeek(peek, first); !judged) return std::unexpected(judged.error());
    // A failed Read can leave its zero-filled buffer behind, which must not pass for a received
    // record.
    if (!peek) first.clear();
    return first;
}

}  // namespace dtls
