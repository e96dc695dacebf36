/*
 * A DTLS server that serves one client after another from a single loop. The loop waits for a
 * datagram, completes the cookie exchange and the handshake, reads the first record and hands the
 * connection to the session function. Sessions read through ReadRecord, which stores what arrives
 * under the mutex, so a session that stops reading also stops recording. Once the session returns,
 * the socket is released for the next client.
 */
#include "service/app/dtls/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace dtls::testpeer {

namespace {

// One secret for the whole process, refilled by each DtlsPeer constructor.
unsigned char gCookieSecret[16];

int makeCookie(SSL*, unsigned char* cookie, unsigned int* len) {
    std::memcpy(cookie, gCookieSecret, sizeof gCookieSecret);
    *len = sizeof gCookieSecret;
    return 1;
}

int checkCookie(SSL*, const unsigned char* cookie, unsigned int len) {
    return len == sizeof gCookieSecret && std::memcmp(cookie, gCookieSecret, len) == 0;
}

// Polls in 20 ms slices so that a stop is noticed soon: 100 ms is at most five polls. A negative
// `ms` waits until input or stop.
bool waitIn(int fd, int ms, const std::atomic<bool>& stop) {
    for (int waited = 0; !stop.load() && (ms < 0 || waited < ms); waited += 20) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
}

}  // namespace

std::string Lv(const std::string& body) {
    // The casts keep the low byte of each shift: a 300-byte body gets the prefix 0, 0, 1, 44.
    std::string r(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    r[0] = static_cast<char>(n >> 24);
    r[1] = static_cast<char>(n >> 16);
    r[2] = static_cast<char>(n >> 8);
    r[3] = static_cast<char>(n);
    return r + body;
}

DtlsPeer::DtlsPeer(Session session)
    : Peer(DTLS_server_method(), 9, SOCK_DGRAM), session_(std::move(session)) {
    RAND_bytes(gCookieSecret, sizeof gCookieSecret);
    SSL_CTX_set_min_proto_version(ctx_.get(), DTLS1_2_VERSION);
    SSL_CTX_set_cookie_generate_cb(ctx_.get(), makeCookie);
    SSL_CTX_set_cookie_verify_cb(ctx_.get(), checkCookie);
    Start([this] { run(); });
}

DtlsPeer::~DtlsPeer() {
    // Stops the loop while the session and the record lists it uses still exist.
    StopThread();
}

std::string DtlsPeer::ReadRecord(SSL* ssl, int timeoutMs, const std::atomic<bool>& stop) {
    char buf[70000];
    for (;;) {
        // Bytes already decrypted inside the SSL object do not show up in poll, so they are
        // checked first.
        if (SSL_pending(ssl) == 0 && !waitIn(fd_, timeoutMs, stop)) return {};
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            std::string r(buf, static_cast<std::size_t>(n));
            std::lock_guard lock(mu_);
            // Filled only while empty: a reconnected client's first record goes to `records_`.
            if (request_.empty()) {
                request_ = r;
            } else {
                records_.push_back(r);
            }
            return r;
        }
        int e = SSL_get_error(ssl, n);
        // A datagram may carry no application data; the wait then starts again with the full
        // time-out.
        if (e != SSL_ERROR_WANT_READ) return {};
    }
}

bool DtlsPeer::Write(SSL* ssl, const std::string& record) {
    return SSL_write(ssl, record.data(), static_cast<int>(record.size())) > 0;
}

DtlsPeer::Session DtlsPeer::Silent() {
    return [](DtlsPeer& peer, SSL* ssl, const std::atomic<bool>& stop) {
        while (!stop.load()) {
            // An empty record may be a mere time-out; the shutdown flags tell that the client
            // left.
            if (peer.ReadRecord(ssl, 100, stop).empty() && SSL_get_shutdown(ssl)) return;
        }
    };
}

DtlsPeer::Session DtlsPeer::Reply(std::vector<std::string> records) {
    return [records](DtlsPeer& peer, SSL* ssl, const std::atomic<bool>& stop) {
        for (const auto& r : records) Write(ssl, r);
        Silent()(peer, ssl, stop);
    };
}

DtlsPeer::Session DtlsPeer::Pong() {
    return [](DtlsPeer& peer, SSL* ssl, const std::atomic<bool>& stop) {
        while (!stop.load()) {
            auto r = peer.ReadRecord(ssl, 100, stop);
            if (r.empty() && SSL_get_shutdown(ssl)) return;
            if (r == Lv("ping")) Write(ssl, Lv("pong"));
        }
    };
}

void DtlsPeer::run() {
    while (!stop_.load()) {
        if (!waitIn(fd_, -1, stop_)) return;
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
        BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
        // Bounds each blocking receive to 200 ms, so the loops below can check for a stop.
        timeval tv{0, 200'000};
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
        SSL_set_bio(ssl.get(), bio, bio);
        SSL_set_options(ssl.get(), SSL_OP_COOKIE_EXCHANGE);
        BIO_ADDR* client = BIO_ADDR_new();
        int rc = 0;
        while (!stop_.load() && (rc = DTLSv1_listen(ssl.get(), client)) <= 0) {
            if (rc < 0) break;
        }
        if (rc <= 0) {
            BIO_ADDR_free(client);
            continue;
        }
        // One client at a time: the socket follows it.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // The raw port is already in network byte order.
        to.sin_port = BIO_ADDR_rawport(client);
        std::size_t alen = sizeof to.sin_addr;
        BIO_ADDR_rawaddress(client, &to.sin_addr, &alen);
        BIO_ADDR_free(client);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &to);
        bool done = false;
        for (int i = 0; i < 50 && !stop_.load(); ++i) {
            rc = SSL_accept(ssl.get());
            if (rc == 1) {
                done = true;
                break;
            }
            if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) break;
            DTLSv1_handle_timeout(ssl.get());
        }
        // Errors left in the queue would mislead SSL_get_error in later calls.
        ERR_clear_error();
        if (done) {
            ++handshakes_;
            if (!ReadRecord(ssl.get(), 5000, stop_).empty()) session_(*this, ssl.get(), stop_);
            SSL_shutdown(ssl.get());
        }
        sockaddr_in none{};
        // AF_UNSPEC dissolves the association; otherwise datagrams from another client's address
        // would not be delivered.
        none.sin_family = AF_UNSPEC;
        ::connect(fd_, reinterpret_cast<sockaddr*>(&none), sizeof none);
    }
}

}  // namespace dtls::testpeer
