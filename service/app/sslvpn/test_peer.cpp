/*
 * Plays the two peers a client can dial on loopback: a TLS server and an HTTP proxy. Each has one
 * thread that takes one connection at a time, reads a request up to its empty line, then runs the
 * session or relays bytes. Waits for a client are cut into short timeouts so that the loops can
 * look at the stop flag. A mutex guards the recorded text, which the test reads from its own
 * thread.
 */
#include "service/app/sslvpn/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "service/app/streamsession/test_peer.h"

namespace sslvpn::testpeer {

namespace {

// Gives a connected socket that the caller must close, or -1 once stop is set. A failed accept is
// simply tried again.
int acceptOne(int listenFd, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // With 100 ms limits on the socket, a stalled SSL_read returns as WANT_READ and a
            // plain recv as EAGAIN, so the callers' loops get a turn to check for a stop.
            timeval tv{0, 100 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            return fd;
        }
    }
    return -1;
}

}  // namespace

// Here n is the total size wanted, counting what `into` already holds: with 5 bytes held and n =
// 6, one more byte is read. It never takes more than that from the stream.
bool ReadExact(SSL* ssl, std::string& into, std::size_t n, const std::atomic<bool>& stop) {
    char buf[4096];
    while (into.size() < n) {
        if (stop.load()) return false;
        int want = static_cast<int>(std::min(sizeof buf, n - into.size()));
        int r = SSL_read(ssl, buf, want);
        if (r > 0) {
            into.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    }
    return true;
}

// The offset moves only after a successful write, so a retry passes the same pointer and length,
// as OpenSSL requires by default. Empty data succeeds without a write.
bool WriteAll(SSL* ssl, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        int r = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (r > 0) {
            off += static_cast<std::size_t>(r);
            continue;
        }
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    }
    return true;
}

bool Renegotiate(SSL* ssl, bool newCert) {
    if (newCert) {
        // Set on this connection alone; the context keeps its certificate for later ones. OpenSSL
        // takes its own references, so pc may go at the end of the block.
        auto pc = streamsession::testpeer::MakePeerCert(7);
        SSL_use_certificate(ssl, pc.cert.get());
        SSL_use_PrivateKey(ssl, pc.key.get());
    }
    // This sends the request to renegotiate but does not wait for the client's part.
    if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return false;
    char c;
    for (int i = 0; i < 20 && SSL_renegotiate_pending(ssl); ++i) {
        // Peeking drives the handshake while leaving application data for the next read. Each of
        // the 20 tries waits at most the socket's 100 ms, which makes the 2 s. If data turns up
        // first, the loop ends and the pending flag decides.
        int r = SSL_peek(ssl, &c, 1);
        if (r > 0) break;
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    }
    return !SSL_renegotiate_pending(ssl);
}

TlsPeer::TlsPeer(Session session, int maxVersion)
    : Peer(TLS_server_method(), 7, SOCK_STREAM), session_(std::move(session)) {
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
    // A renegotiation is a full handshake, so the client sees (and checks) the certificate again.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // Started last, since the thread uses the context and session_ at once.
    Start([this] { run(); });
}

TlsPeer::~TlsPeer() {
    // The thread uses session_ and received_, which are destroyed before the base class, so it has
    // to end here.
    StopThread();
}

// The peers write to clients that may have left: SIGPIPE is blocked in their own threads only, so
// a client that raised it would still end the test.
void blockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TlsPeer::run() {
    blockSigpipe();
    while (!stop_.load()) {
        int fd = acceptOne(fd_, stop_);
        if (fd < 0) return;
        // SSL_set_fd leaves the socket open when the SSL is freed, so the close below serves every
        // way out of serve.
        serve(fd);
        ::close(fd);
    }
}

void TlsPeer::serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    for (;;) {
        int r = SSL_accept(ssl.get());
        if (r == 1) break;
        int e = SSL_get_error(ssl.get(), r);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || stop_.load()) return;
    }
    // Reached only after a completed handshake; a client that gives up midway is not counted.
    ++handshakes_;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (stop_.load()) return;
        int r = SSL_read(ssl.get(), buf, sizeof buf);
        if (r > 0) {
            request.append(buf, static_cast<std::size_t>(r));
            std::lock_guard lock(mu_);
            received_.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        int e = SSL_get_error(ssl.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
    }
    session_(ssl.get(), request, stop_);
    SSL_shutdown(ssl.get());
}

TlsPeer::Session TlsPeer::Silent() {
    return [](SSL* ssl, const std::string&, const std::atomic<bool>& stop) {
        std::string sink;
        // Asks for one byte more than it holds each time, so the loop ends only when the client
        // leaves or stop is set.
        while (ReadExact(ssl, sink, sink.size() + 1, stop)) {
        }
    };
}

TlsPeer::Session TlsPeer::Reply(std::string bytes) {
    return [bytes](SSL* ssl, const std::string& req, const std::atomic<bool>& stop) {
        WriteAll(ssl, bytes);
        Silent()(ssl, req, stop);
    };
}

TlsPeer::Session TlsPeer::CloseNow() {
    return [](SSL*, const std::string&, const std::atomic<bool>&) {};
}

Proxy::Proxy(std::string status, std::uint16_t target) : status_(std::move(status)), target_(target) {
    listen_ = streamsession::testpeer::BindLoopback(SOCK_STREAM, port_);
    // The socket is bound before the thread that accepts on it starts.
    thread_ = std::thread([this] { run(); });
}

Proxy::~Proxy() {
    stop_.store(true);
    // Joined before the close, so that the thread never polls a closed descriptor.
    thread_.join();
    ::close(listen_);
}

std::string Proxy::Request() {
    std::lock_guard lock(mu_);
    return request_;
}

void Proxy::run() {
    blockSigpipe();
    while (!stop_.load()) {
        int fd = acceptOne(listen_, stop_);
        if (fd < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && !stop_.load()) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) req.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mu_);
            // Stored before the reply goes out, so a client that has its answer can already find
            // the request here. Each connection replaces the last one's text.
            request_ = req;
        }
        std::string reply = "HTTP/1.1 " + status_ + "\r\n\r\n";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (status_.starts_with("200")) {
            int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target_);
            if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                while (!stop_.load()) {
                    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
                    if (::poll(p, 2, 50) <= 0) continue;
                    bool done = false;
                    for (int i = 0; i < 2 && !done; ++i) {
                        if (!p[i].revents) continue;
                        // Reads from end i and sends to the other, 1 - i. An end of stream or a
                        // real error on either side ends the whole relay; EAGAIN and EINTR just
                        // skip the turn.
                        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                        if (n <= 0) {
                            done = n == 0 || (errno != EAGAIN && errno != EINTR);
                            continue;
                        }
                        ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                    }
                    if (done) break;
                }
            }
            ::close(up);
        }
        ::close(fd);
    }
}

}  // namespace sslvpn::testpeer
