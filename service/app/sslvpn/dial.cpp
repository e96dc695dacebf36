// The TCP leg of the stream: the socket to the appliance, made directly or through the HTTP proxy in
// front of it with CONNECT (the request, the reply's header read to its last byte, its status
// judged), with the options that notice a silent peer.
#include "service/app/sslvpn/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <openssl/crypto.h>

#include "common/kv/base64.h"
#include "service/app/streamsession/host.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace sslvpn {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHttpPrefix = "HTTP/";

// The two ends are treated independently, so "[::1]" gives "::1", a name without brackets passes
// unchanged, and a lone bracket at either end is dropped too. The result is a view into the
// caller's text and must not outlive it.
std::string_view stripBrackets(std::string_view s) {
    if (s.starts_with('[')) s.remove_prefix(1);
    if (s.ends_with(']')) s.remove_suffix(1);
    return s;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". The cast drops fractions,
// so with less than a millisecond left the caller polls once without waiting.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// The stream's socket (to the appliance or to the proxy in front of it) notices a silent peer;
// a refused option leaves the socket as the system made it, with a log line.
void setDeadPeerOptions(int fd) {
    const int on = 1;
    // The system takes TCP_USER_TIMEOUT in milliseconds and the keep-alive times in seconds. The
    // constants are declared in those same units, so count() passes 20000, 10 and 5 with no
    // conversion.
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

// Sends on the bare socket, before any TLS exists on it. The socket is non-blocking, so a send may
// take only part: the view shrinks by what was taken, and a full socket buffer is waited out until
// the deadline. MSG_NOSIGNAL turns a vanished peer into an error value instead of a SIGPIPE.
kv::Result<void> sendAllPlain(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return kv::FailErrno("write", errno);
        auto ready = detail::waitFd(fd, POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return kv::Fail(streamsession::kErrTimeout);
    }
    return {};
}

// The CONNECT to the appliance, with the credentials of the options when there is a user name; every
// copy of them is wiped once sent.
kv::Result<void> sendProxyConnect(int fd, const ServerOptions& o, Clock::time_point deadline) {
    std::optional<std::string> cred;
    // Without a "username" entry no credentials are sent, even if a password is set. User "u" with
    // password "p:w" gives "u:p:w"; with no "password" entry the user name goes alone, without a
    // colon.
    if (auto u = o.proxyAuth.find("username"); u != o.proxyAuth.end()) {
        auto p = o.proxyAuth.find("password");
        cred = p != o.proxyAuth.end() ? u->second + ":" + p->second : u->second;
    }
    std::string req = ProxyConnectRequest(ProxyTarget(o.server, o.port), cred);
    auto sent = sendAllPlain(fd, req, deadline);
    OPENSSL_cleanse(req.data(), req.size());
    if (cred) OPENSSL_cleanse(cred->data(), cred->size());
    return sent;
}

// Reads the proxy's status line and header, and not one byte more: what follows belongs to TLS.
kv::Result<std::string> readProxyHeader(int fd, Clock::time_point deadline) {
    std::string header;
    char buf[kProxyReaderSize];
    for (;;) {
        // Stops before the remaining room reaches 0: a recv of length 0 would return 0 and be
        // taken for the end of the stream. A header that ends exactly at the limit has already
        // been returned by then.
        if (header.size() >= kProxyReaderSize) return kv::Fail("proxy response header too long");
        // Peeking leaves the bytes in the socket, so the end of the header can be found before
        // deciding how many to consume.
        ssize_t n = ::recv(fd, buf, kProxyReaderSize - header.size(), MSG_PEEK);
        if (n == 0) return kv::Fail("unexpected EOF");
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return kv::FailErrno("read", errno);
            auto ready = detail::waitFd(fd, POLLIN, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return kv::Fail(streamsession::kErrTimeout);
            continue;
        }
        // The blank line may be split between two reads, so the search starts 3 bytes back, the
        // most of its 4 bytes that can already be held.
        const std::size_t from = header.size() >= 3 ? header.size() - 3 : 0;
        std::string joined = header + std::string(buf, static_cast<std::size_t>(n));
        auto end = joined.find("\r\n\r\n", from);
        // Consumes only up to the end of the blank line. With 40 bytes held that end in CR LF CR,
        // and a peek that starts with LF, the match is at 37 and take is 37 + 4 - 40 = 1; the
        // bytes after that LF stay in the socket for the handshake.
        std::size_t take = end == std::string::npos ? static_cast<std::size_t>(n) : end + 4 - header.size();
        ssize_t got = ::recv(fd, buf, take, 0);
        if (got != static_cast<ssize_t>(take)) return kv::Fail("read: short read of peeked bytes");
        header.append(buf, take);
        if (end != std::string::npos) return header;
    }
}

// The proxy's answer to the CONNECT: the status as the proxy wrote it ("407 Proxy Authentication
// Required") and its code.
struct ProxyStatus {
    std::string text;
    int code = 0;
};

kv::Result<ProxyStatus> readProxyStatus(int fd, Clock::time_point deadline) {
    auto header = readProxyHeader(fd, deadline);
    if (!header) return std::unexpected(header.error());
    // "HTTP/1.1 407 Proxy Authentication Required"
    auto line = std::string_view(*header).substr(0, header->find("\r\n"));
    auto sp = line.find(' ');
    if (!line.starts_with(kHttpPrefix) || sp == std::string_view::npos)
        return kv::Fail(fmt::format("malformed HTTP response \"{}\"", line));
    // Everything after the first space is kept, so a second space before the code stays in the
    // text and fails the digit check below.
    ProxyStatus status{std::string(line.substr(sp + 1))};
    const std::string& text = status.text;
    // Exactly three digits, then the end of the line or a space before the reason.
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // The length is tested first, which keeps the indexing in bounds. "200" and "200 OK" pass;
    // "2000 OK" fails because its fourth character is not a space.
    bool wellFormed =
        text.size() >= 3 && digit(0) && digit(1) && digit(2) && (text.size() == 3 || text[3] == ' ');
    if (!wellFormed) return kv::Fail(fmt::format("malformed HTTP status code \"{}\"", text));
    std::from_chars(text.data(), text.data() + 3, status.code);
    return status;
}

}  // namespace

namespace detail {

// True means that poll reported something, which includes an error or a hang-up, so the caller
// learns the real state from its next socket call. False means the deadline passed. After a signal
// the remaining time is worked out afresh, so interruptions do not extend the wait.
kv::Result<bool> waitFd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, msLeft(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return kv::FailErrno("poll", errno);
    }
}

// Tries the resolved addresses in order and returns the first socket that connects, still
// non-blocking. If none does, the error is that of the last attempt.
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
        // Closes this attempt's socket and records its error with the address in front, keeping
        // the error code.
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
        // The deadline is shared by all addresses, so once it has passed there is no time for the
        // next one and the loop ends here.
        if (!*ready) {
            fail(kv::Error(streamsession::kErrTimeout));
            return std::unexpected(last);
        }
        // Writable only means that the connection attempt has finished; SO_ERROR tells whether it
        // succeeded.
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

// One deadline covers the connect, the request and the reply. On success the socket stands at the
// first byte after the proxy's header, ready for the TLS handshake; on failure it closes on
// return, and the error's prefix names the step that failed.
kv::Result<kv::UniqueFd> connectThroughProxy(const ServerOptions& o, Clock::time_point deadline) {
    const std::string proxyHost(stripBrackets(o.proxy.server));
    const std::string proxyAddress = streamsession::JoinHostPort(proxyHost, o.proxy.port);
    auto socket = tcpConnect(proxyHost, o.proxy.port, deadline);
    if (!socket) {
        logger::Errorf("Error connecting to proxy {}: {}", mask::ForLog(o.proxy.server), socket.error());
        return std::unexpected(kv::Wrap(kErrConnectProxy, socket.error()));
    }
    if (auto sent = sendProxyConnect(socket->Get(), o, deadline); !sent) {
        logger::Errorf("Error sending CONNECT request: {}", sent.error());
        return std::unexpected(kv::Wrap(kErrSendProxyConnect, sent.error()));
    }
    auto status = readProxyStatus(socket->Get(), deadline);
    if (!status) {
        logger::Errorf("Error reading CONNECT response: {}", mask::ForLog(status.error().message));
        return std::unexpected(kv::Wrap(kErrReadProxyReply, status.error()));
    }
    if (status->code != 200) {
        logger::Errorf("Failed to establish proxy. Proxy returned status: {}", mask::ForLog(status->text));
        return kv::Fail(fmt::format("{}: {}", kErrEstablishProxy, status->text));
    }
    logger::Infof("Proxy {} is connected successfully", mask::ForLog(proxyAddress));
    return socket;
}

}  // namespace detail

// "[2001:db8::1]:4433" with port "4433" is returned as it is. "[2001:db8::1]" lacks the port, so
// its brackets are stripped, JoinHostPort puts them back, and the result is "[2001:db8::1]:443".
std::string ProxyTarget(std::string_view server, std::string_view port) {
    if (server.ends_with(fmt::format(":{}", port))) return std::string(server);
    return streamsession::JoinHostPort(stripBrackets(server), "443");
}

std::string ProxyConnectRequest(std::string_view target, const std::optional<std::string>& credentials) {
    std::string req = fmt::format(
        "CONNECT {} HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n", target);
    // Presence decides, not content: credentials of just ":" still send the line, as "Og==".
    if (credentials) req += fmt::format("Proxy-Authorization: Basic {}\r\n", kv::Base64Encode(*credentials));
    req += "\r\n";
    return req;
}

}  // namespace sslvpn
