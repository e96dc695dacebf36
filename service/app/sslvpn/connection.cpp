#include "service/app/sslvpn/connection.h"
#include "common/kv/base64.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "service/app/streamsession/host.h"
#include "service/pkg/logger/logger.h"

namespace sslvpn {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHttpPrefix = "HTTP/";

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

std::string_view stripBrackets(std::string_view s) {
    if (s.starts_with('[')) s.remove_prefix(1);
    if (s.ends_with(']')) s.remove_suffix(1);
    return s;
}

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline: false on time-out.
kv::Result<bool> waitFd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, msLeft(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return kv::FailErrno("poll", errno);
    }
}

std::string opensslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The stream's socket (to the appliance or to the proxy in front of it) notices a silent peer;
// a refused option leaves the socket as the system made it, with a log line.
void setDeadPeerOptions(int fd) {
    const int on = 1;
    const int userTimeout = static_cast<int>(kTcpUserTimeout.count());
    const int idle = static_cast<int>(kKeepAliveIdle.count());
    const int interval = static_cast<int>(kKeepAliveInterval.count());
    const int count = kKeepAliveCount;
    struct {
        int level, name;
        const int* value;
        const char* what;
    } const opts[] = {
        {SOL_SOCKET, SO_KEEPALIVE, &on, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, &idle, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, &interval, "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, &count, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, "TCP_USER_TIMEOUT"},
    };
    for (const auto& o : opts)
        if (::setsockopt(fd, o.level, o.name, o.value, sizeof(int)) != 0)
            logger::Errorf("Failed to set {} on the server connection: {}", o.what, kv::ErrnoText(errno));
}

kv::Result<kv::UniqueFd> tcpConnect(const std::string& host, const std::string& port,
                                    Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
        return kv::Fail(
            fmt::format("dial tcp {}: {}", streamsession::JoinHostPort(host, port), gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
    kv::Error last("dial tcp: no address");
    for (auto* ai = res; ai; ai = ai->ai_next) {
        kv::UniqueFd socket(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket) {
            last = kv::FailErrno("socket", errno).error();
            continue;
        }
        const int fd = socket.Get();
        auto fail = [&](kv::Error e) {
            socket.Reset();
            last = kv::Error(
                fmt::format("dial tcp {}: {}", streamsession::JoinHostPort(host, port), e.message), e.code);
        };
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0 && errno != EINPROGRESS) {
            fail(kv::FailErrno("connect", errno).error());
            continue;
        }
        auto ready = waitFd(fd, POLLOUT, deadline);
        if (!ready) {
            fail(ready.error());
            continue;
        }
        if (!*ready) {
            fail(kv::Error(streamsession::kErrTimeout));
            return std::unexpected(last);
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) {
            fail(kv::FailErrno("connect", soErr).error());
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setDeadPeerOptions(fd);
        return socket;
    }
    return std::unexpected(last);
}

kv::Result<void> sendAllPlain(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return kv::FailErrno("write", errno);
        auto ready = waitFd(fd, POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return kv::Fail(streamsession::kErrTimeout);
    }
    return {};
}

// Reads the proxy's status line and header, and not one byte more: what follows belongs to TLS.
kv::Result<std::string> readProxyHeader(int fd, Clock::time_point deadline) {
    std::string header;
    char buf[kProxyReaderSize];
    for (;;) {
        if (header.size() >= kProxyReaderSize) return kv::Fail("proxy response header too long");
        ssize_t n = ::recv(fd, buf, kProxyReaderSize - header.size(), MSG_PEEK);
        if (n == 0) return kv::Fail("unexpected EOF");
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return kv::FailErrno("read", errno);
            auto ready = waitFd(fd, POLLIN, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return kv::Fail(streamsession::kErrTimeout);
            continue;
        }
        const std::size_t from = header.size() >= 3 ? header.size() - 3 : 0;
        std::string joined = header + std::string(buf, static_cast<std::size_t>(n));
        auto end = joined.find("\r\n\r\n", from);
        std::size_t take = end == std::string::npos ? static_cast<std::size_t>(n) : end + 4 - header.size();
        ssize_t got = ::recv(fd, buf, take, 0);
        if (got != static_cast<ssize_t>(take)) return kv::Fail("read: short read of peeked bytes");
        header.append(buf, take);
        if (end != std::string::npos) return header;
    }
}

}  // namespace

TlsStream::TlsStream(kv::UniqueFd fd, std::unique_ptr<streamsession::PinState> pin)
    : fd_(std::move(fd)), pin_(std::move(pin)), bio_(std::make_unique<detail::SocketBio>()) {
    bio_->fd = fd_.Get();
}

void TlsStream::GatherWrites() {
    if (!bio_->buf) bio_->buf = std::make_unique_for_overwrite<std::uint8_t[]>(kGatherSize);
    bio_->gather = true;
}

TlsStream::~TlsStream() {
    ssl_.reset();
    if (!buffered_.empty()) OPENSSL_cleanse(buffered_.data(), buffered_.size());
    fd_.Reset();
}

kv::Result<void> TlsStream::WriteAll(std::string_view data, Clock::time_point deadline) {
    if (broken_) return std::unexpected(*broken_);
    while (!data.empty()) {
        ERR_clear_error();
        int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        int err = SSL_get_error(ssl_.get(), n);
        short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!ev) {
            if (!pin_->failure.empty())
                return kv::Fail(fmt::format("write: tls: failed to verify certificate: {}", pin_->failure));
            return kv::Fail(fmt::format("write: {}", opensslError()));
        }
        auto ready = waitFd(fd_.Get(), ev, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return kv::Fail(streamsession::kErrTimeout);
    }
    return {};
}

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
        short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!ev) {
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return kv::Fail(kErrEof);
            // A renegotiation that presented another certificate.
            if (!pin_->failure.empty())
                return kv::Fail(fmt::format("read: tls: failed to verify certificate: {}", pin_->failure));
            return kv::Fail(fmt::format("read: {}", opensslError()));
        }
        auto ready = waitFd(fd_.Get(), ev, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return kv::Fail(streamsession::kErrTimeout);
    }
    return {};
}

std::string ProxyTarget(std::string_view server, std::string_view port) {
    if (server.ends_with(fmt::format(":{}", port))) return std::string(server);
    return streamsession::JoinHostPort(stripBrackets(server), "443");
}

std::string ProxyConnectRequest(std::string_view target, const std::optional<std::string>& credentials) {
    std::string req = fmt::format(
        "CONNECT {} HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n", target);
    if (credentials) req += fmt::format("Proxy-Authorization: Basic {}\r\n", kv::Base64Encode(*credentials));
    req += "\r\n";
    return req;
}

namespace {

detail::SocketBio* socketOf(BIO* b) {
    return static_cast<detail::SocketBio*>(BIO_get_data(b));
}

// One send of the gathered bytes: the count sent, or -1 with errno (EAGAIN when the socket is full).
ssize_t sendGathered(detail::SocketBio& s) {
    for (;;) {
        ssize_t n = ::send(s.fd, s.buf.get() + s.head, s.len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        detail::SocketBio::Count(s.sends);
        if (n > 0) {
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
    BIO_clear_retry_flags(b);
    auto& s = *socketOf(b);
    const auto size = static_cast<std::size_t>(len);
    if (!s.gather) {
        ssize_t n = ::send(s.fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
        return static_cast<int>(n);
    }
    if (kGatherSize - s.head - s.len < size) {
        if (s.len > 0 && sendGathered(s) < 0 && errno != EAGAIN) return -1;
        if (s.head > 0 && s.len > 0) std::memmove(s.buf.get(), s.buf.get() + s.head, s.len);
        s.head = 0;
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
    s.drained = n < len;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

// A flush (after handshake messages) sends what is gathered.
long bioCtrl(BIO* b, int cmd, long, void*) {
    if (cmd != BIO_CTRL_FLUSH) return 0;
    BIO_clear_retry_flags(b);
    auto& s = *socketOf(b);
    while (s.len > 0) {
        if (sendGathered(s) >= 0) continue;
        if (errno != EAGAIN) return -1;
        BIO_set_retry_write(b);
        return 0;
    }
    return 1;
}

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* socketMethod() {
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
        short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!ev) {
            if (!pin.failure.empty()) {
                ERR_clear_error();
                return kv::Fail(fmt::format("tls: failed to verify certificate: {}", pin.failure));
            }
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return kv::Fail("tls handshake: EOF");
            return kv::Fail(fmt::format("tls handshake: {}", opensslError()));
        }
        auto ready = waitFd(fd, ev, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return kv::Fail("tls handshake: i/o timeout");
    }
}

}  // namespace

kv::Result<bool> TlsStream::FlushWrites() {
    if (bio_->len == 0) return true;
    // One send: a socket that took only part has no room for the rest until POLLOUT.
    if (sendGathered(*bio_) >= 0) return bio_->len == 0;
    if (errno == EAGAIN) return false;
    return kv::FailErrno("write", errno);
}

kv::Result<std::unique_ptr<TlsStream>> startServerConnection(const ServerOptions& o) {
    logger::Debugf("Trying to start server connection");
    if (!streamsession::IsIpLiteral(o.host)) {
        logger::Errorf("Failed to parse host address");
        return kv::Fail(streamsession::kErrParseHost);
    }
    const std::string address = streamsession::JoinHostPort(o.host, o.port);
    std::string serverName;
    if (auto h = streamsession::SplitHost(o.server)) {
        serverName = *h;
    } else {
        logger::Warnf("Unable to split host port: {}", h.error());
        serverName = o.server;
    }

    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return kv::Fail(fmt::format("tls: {}", opensslError()));
    streamsession::UsePinCheck(ctx.get());
    streamsession::LimitRenegotiation(ctx.get());
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    const auto deadline = Clock::now() + o.timeout;
    const bool viaProxy = o.proxy.enabled && !o.proxy.server.empty() && !o.proxy.port.empty();
    kv::UniqueFd socket;  // closed on every way out until the stream owns it
    int fd = -1;
    if (viaProxy) {
        const std::string proxyHost(stripBrackets(o.proxy.server));
        const std::string proxyAddress = streamsession::JoinHostPort(proxyHost, o.proxy.port);
        auto c = tcpConnect(proxyHost, o.proxy.port, deadline);
        if (!c) {
            logger::Errorf("Error connecting to proxy {}: {}", o.proxy.server, c.error());
            return std::unexpected(kv::Wrap(kErrConnectProxy, c.error()));
        }
        socket = std::move(*c);
        fd = socket.Get();
        std::optional<std::string> cred;
        if (auto u = o.proxyAuth.find("username"); u != o.proxyAuth.end()) {
            auto p = o.proxyAuth.find("password");
            cred = p != o.proxyAuth.end() ? u->second + ":" + p->second : u->second;
        }
        std::string req = ProxyConnectRequest(ProxyTarget(o.server, o.port), cred);
        auto sent = sendAllPlain(fd, req, deadline);
        OPENSSL_cleanse(req.data(), req.size());
        if (cred) OPENSSL_cleanse(cred->data(), cred->size());
        if (!sent) {
            logger::Errorf("Error sending CONNECT request: {}", sent.error());
            return std::unexpected(kv::Wrap(kErrSendProxyConnect, sent.error()));
        }
        auto header = readProxyHeader(fd, deadline);
        std::string statusText;
        int code = 0;
        if (header) {
            // "HTTP/1.1 407 Proxy Authentication Required"
            auto line = std::string_view(*header).substr(0, header->find("\r\n"));
            auto sp = line.find(' ');
            if (!line.starts_with(kHttpPrefix) || sp == std::string_view::npos) {
                header = kv::Fail(fmt::format("malformed HTTP response \"{}\"", line));
            } else {
                statusText = std::string(line.substr(sp + 1));
                // Exactly three digits, then the end of the line or a space before the reason.
                auto digit = [&](std::size_t i) { return statusText[i] >= '0' && statusText[i] <= '9'; };
                bool wellFormed = statusText.size() >= 3 && digit(0) && digit(1) && digit(2) &&
                                  (statusText.size() == 3 || statusText[3] == ' ');
                if (wellFormed) std::from_chars(statusText.data(), statusText.data() + 3, code);
                if (!wellFormed)
                    header = kv::Fail(fmt::format("malformed HTTP status code \"{}\"", statusText));
            }
        }
        if (!header) {
            logger::Errorf("Error reading CONNECT response: {}", header.error());
            return std::unexpected(kv::Wrap(kErrReadProxyReply, header.error()));
        }
        if (code != 200) {
            logger::Errorf("Failed to establish proxy. Proxy returned status: {}", statusText);
            return kv::Fail(fmt::format("{}: {}", kErrEstablishProxy, statusText));
        }
        logger::Infof("Proxy {} is connected successfully", proxyAddress);
    } else {
        auto c = tcpConnect(o.host, o.port, deadline);
        if (!c) {
            logger::Errorf("Failed to setup server connection, the err is {}", c.error());
            return std::unexpected(c.error());
        }
        socket = std::move(*c);
        fd = socket.Get();
    }

    std::unique_ptr<TlsStream> stream(
        new TlsStream(std::move(socket), std::make_unique<streamsession::PinState>()));
    stream->pin_->thumbprint = o.trustCert;
    stream->ssl_.reset(SSL_new(ctx.get()));
    BIO* bio = stream->ssl_ ? BIO_new(socketMethod()) : nullptr;
    if (!bio) return kv::Fail(fmt::format("tls: {}", opensslError()));
    BIO_set_data(bio, stream->bio_.get());
    SSL_set_bio(stream->ssl_.get(), bio, bio);
    SSL_set_app_data(stream->ssl_.get(), stream->pin_.get());
    if (!serverName.empty() && !streamsession::IsIpLiteral(serverName))
        SSL_set_tlsext_host_name(stream->ssl_.get(), serverName.c_str());

    auto hs = handshake(stream->ssl_.get(), fd, deadline, *stream->pin_);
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
    auto peek = stream->Fill(5, *deadline);
    return streamsession::JudgePeek(peek, peek ? std::string_view(stream->Buffered()) : std::string_view());
}

}  // namespace sslvpn
