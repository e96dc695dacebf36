// kv_tls_blaster: a bare TLS byte stream between two hosts, the yardstick for the tunnel.
//
//   kv_tls_blaster server ADDR PORT            accepts one connection, reads until the peer closes,
//                                              prints one JSON line with what arrived
//   kv_tls_blaster client ADDR PORT SIZE SECS  writes SIZE-byte chunks for SECS seconds, then closes
//   kv_tls_blaster dtls-server ADDR PORT       the same over DTLS 1.2 on UDP (cookie exchange on); it
//                                              ends after the peer's close_notify or 2 s of silence
//   kv_tls_blaster dtls-client ADDR PORT SIZE SECS
//                                              one SIZE-byte record per datagram, as the DTLS tunnel
//                                              sends them (no MTU discovery, 1280-byte handshake MTU)
//
// The server's key is EC P-256 with a self-signed certificate made at start, as the test appliance
// does; neither side sets protocol versions or cipher suites beyond the appliance's own settings,
// so both pick what the tunnel's two ends pick. Both sides print the negotiated protocol and cipher.
// The receiver's count is the figure to use: it excludes what still sat in the sender's buffers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/kv/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ends the process with status 1 after printing the cause. OpenSSL's error queue is asked first,
// and errno is used only when that queue is empty, so one function serves both failed TLS calls
// and failed system calls.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "kv_tls_blaster: %s", what);
    unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        std::fprintf(stderr, ": %s", buf);
    } else if (errno != 0) {
        std::fprintf(stderr, ": %s", std::strerror(errno));
    }
    std::fprintf(stderr, "\n");
    std::exit(1);
}

// These deleters let std::unique_ptr own OpenSSL's objects, each with the free function that
// belongs to its type.
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Takes a dotted IPv4 address only; names are not looked up. inet_pton returns 1 on success and 0
// for malformed text, hence the comparison with 1.
sockaddr_in address(const char* host, const char* port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) die("bad IPv4 address");
    return sa;
}

// A self-signed EC P-256 certificate valid for a day.
void useFreshCertificate(SSL_CTX* ctx) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) die("key generation");
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert) die("X509_new");
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity begins an hour in the past, which leaves room for a peer whose clock runs a little
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("blaster"), -1,
                               -1, 0);
    // Subject and issuer are the same name and the certificate is signed with its own key, which
    // is what makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes after every field is set, because the signature covers them all. X509_sign
    // returns the signature's length, and 0 on failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) die("signing");
    // The context takes its own references to both objects, so the local pointers may free theirs
    // on return.
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        die("installing the certificate");
}

// Prints the result as one JSON line. 125000000 bytes in 1 second give 1000000000 bits per second;
// a zero duration, as after fewer than two reads, gives 0 instead of a division by zero. The
// servers pass 0 as `chunk`, since they do not choose the write size.
void report(const char* role, SSL* ssl, unsigned long long bytes, double seconds, std::size_t chunk) {
    std::printf(
        "{\"role\":\"%s\",\"protocol\":\"%s\",\"cipher\":\"%s\",\"bytes\":%llu,\"seconds\":%.6f,"
        "\"chunk\":%zu,\"bitsPerSecond\":%.0f}\n",
        role, SSL_get_version(ssl), SSL_get_cipher_name(ssl), bytes, seconds, chunk,
        seconds > 0 ? static_cast<double>(bytes) * 8.0 / seconds : 0.0);
    // Into a pipe stdout is fully buffered, so without the flush a reader would see the line only
    // at exit.
    std::fflush(stdout);
}

int server(const char* host, const char* port) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) die("SSL_CTX_new");
    // The test appliance's settings.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    useFreshCertificate(ctx.get());

    kv::UniqueFd ls(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!ls) die("socket");
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(ls.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = address(host, port);
    if (::bind(ls.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind");
    if (::listen(ls.Get(), 4) != 0) die("listen");
    // Printed only after listen has succeeded, so a script that waits for this line can start the
    // client at once.
    std::printf("{\"listening\":true}\n");
    std::fflush(stdout);

    kv::UniqueFd fd(::accept4(ls.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) die("accept");
    // One connection is all this process serves, so the listening socket is closed as soon as it
    // has been accepted.
    ls.Reset();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    // SSL_set_fd leaves the descriptor's ownership with `fd`; freeing the SSL object does not
    // close it.
    SSL_set_fd(ssl.get(), fd.Get());
    if (SSL_accept(ssl.get()) != 1) die("handshake");

    std::vector<unsigned char> buf(256 * 1024);
    unsigned long long total = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    for (;;) {
        std::size_t got = 0;
        // Any unsuccessful read ends the loop, a close_notify as well as a broken connection, and
        // the report then covers what arrived until then.
        if (SSL_read_ex(ssl.get(), buf.data(), buf.size(), &got) != 1) break;
        last = Clock::now();
        // `total` is still 0 only at the first successful read, so `first` is set once. If nothing
        // arrives both times stay equal and the duration is 0.
        if (total == 0) first = last;
        total += got;
    }
    // From the first byte to the last: the handshake stays out of the figure.
    report("server", ssl.get(), total, std::chrono::duration<double>(last - first).count(), 0);
    fd.Reset();
    return 0;
}

int client(const char* host, const char* port, std::size_t chunk, double seconds) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) die("SSL_CTX_new");
    // The server makes a new self-signed certificate at each start, so the client has nothing to
    // check it against.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

    kv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) die("socket");
    // As the tunnel's own stream.
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa = address(host, port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.Get());
    if (SSL_connect(ssl.get()) != 1) die("handshake");

    std::vector<unsigned char> buf(chunk);
    // Fills the chunk with a pattern before the clock starts: 7, 138, then 269 cut to 13, and so
    // on. As 131 is odd, it repeats only after 256 bytes. The same buffer is sent in every write.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131u + 7u);
    unsigned long long total = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    Clock::time_point now = start;
    // The clock is read only between writes, so the last write may pass `end`. The duration is
    // taken up to `now`, after that write, and so matches the bytes counted.
    while (now < end) {
        std::size_t put = 0;
        // The socket blocks and partial writes are not enabled, so success means the whole chunk
        // was taken. OpenSSL splits it into records of at most 16 KiB: a 1 MiB chunk becomes 64
        // records.
        if (SSL_write_ex(ssl.get(), buf.data(), buf.size(), &put) != 1) die("write");
        total += put;
        now = Clock::now();
    }
    // A single call sends this side's close_notify without waiting for the peer's. It has to come
    // before the write half of the socket is shut down.
    SSL_shutdown(ssl.get());
    ::shutdown(fd.Get(), SHUT_WR);
    report("client", ssl.get(), total, std::chrono::duration<double>(now - start).count(), chunk);
    fd.Reset();
    return 0;
}

// At file scope because the cookie callbacks receive only the SSL object; dtlsServer fills it
// before it starts listening.
unsigned char gCookie[16];

// Called by OpenSSL for the cookie to send to a client that has not yet returned one; 1 reports
// success.
int makeCookie(SSL*, unsigned char* cookie, unsigned int* len) {
    std::memcpy(cookie, gCookie, sizeof gCookie);
    *len = sizeof gCookie;
    return 1;
}

// The length is compared first, so memcmp never reads past a shorter cookie.
int checkCookie(SSL*, const unsigned char* cookie, unsigned int len) {
    return len == sizeof gCookie && std::memcmp(cookie, gCookie, len) == 0;
}

int dtlsServer(const char* host, const char* port) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(DTLS_server_method()));
    if (!ctx) die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION);
    SSL_CTX_set_cookie_generate_cb(ctx.get(), makeCookie);
    SSL_CTX_set_cookie_verify_cb(ctx.get(), checkCookie);
    useFreshCertificate(ctx.get());
    std::memset(gCookie, 0x5a, sizeof gCookie);

    kv::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) die("socket");
    // Asks for 8388608 bytes (8 MiB) to absorb bursts. The kernel may grant less, and the result
    // is not checked because a smaller buffer only means more dropped datagrams.
    int rcvbuf = 8 << 20;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa = address(host, port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind");
    std::printf("{\"listening\":true}\n");
    std::fflush(stdout);

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    // BIO_NOCLOSE leaves the descriptor to `fd`. The SSL object then owns the BIO, used for both
    // reading and writing, so `bio` stays valid below for as long as `ssl` lives.
    BIO* bio = BIO_new_dgram(fd.Get(), BIO_NOCLOSE);
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_options(ssl.get(), SSL_OP_COOKIE_EXCHANGE);
    BIO_ADDR* peer = BIO_ADDR_new();
    // The call returns a positive value once a client has come back with a valid cookie, and fills
    // in `peer`; until then the loop keeps listening.
    while (DTLSv1_listen(ssl.get(), peer) <= 0) {
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The raw port is already in network byte order, so htons must not be applied again.
    to.sin_port = BIO_ADDR_rawport(peer);
    std::size_t len = sizeof to.sin_addr;
    BIO_ADDR_rawaddress(peer, &to.sin_addr, &len);
    BIO_ADDR_free(peer);
    // Connecting the UDP socket fixes the peer: from here on the kernel delivers only that
    // address's datagrams.
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect");
    // The BIO must be told as well, so that it sends on the connected socket without naming an
    // address.
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &to);
    // Continues on the same SSL object, which holds the state of the ClientHello accepted above.
    if (SSL_accept(ssl.get()) != 1) die("handshake");
    // A close_notify can be lost on UDP, so a read that waits two seconds fails and ends the loop.
    // The timeout is set after the handshake and bounds the gaps in the data.
    timeval idle{2, 0};
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &idle);

    // Larger than the biggest UDP datagram, so a record is read whole.
    std::vector<unsigned char> buf(70000);
    unsigned long long total = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    for (;;) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl.get(), buf.data(), buf.size(), &got) != 1) break;
        // Taken only when data arrives, so the final silence is not counted: ten seconds of data
        // followed by the idle timeout are reported as 10, not 12.
        last = Clock::now();
        if (total == 0) first = last;
        total += got;
    }
    report("server", ssl.get(), total, std::chrono::duration<double>(last - first).count(), 0);
    return 0;
}

int dtlsClient(const char* host, const char* port, std::size_t chunk, double seconds) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(DTLS_client_method()));
    if (!ctx) die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    kv::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) die("socket");
    sockaddr_in sa = address(host, port);
    // On a UDP socket this sends nothing and only fixes the peer; a server that is not there shows
    // up in the handshake at the earliest.
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    BIO* bio = BIO_new_dgram(fd.Get(), BIO_NOCLOSE);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &sa);
    SSL_set_bio(ssl.get(), bio, bio);
    // The option keeps OpenSSL from asking the kernel for an MTU, which would replace the one set
    // next. The 1280 bytes include the IP and UDP headers: over IPv4 these take 28 and leave 1252.
    SSL_set_options(ssl.get(), SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl.get(), 1280);
    if (SSL_connect(ssl.get()) != 1) die("handshake");

    std::vector<unsigned char> buf(chunk);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131u + 7u);
    unsigned long long total = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    Clock::time_point now = start;
    while (now < end) {
        std::size_t put = 0;
        // A full socket buffer drops the datagram, as on a link; the receiver's count is the figure.
        if (SSL_write_ex(ssl.get(), buf.data(), buf.size(), &put) == 1) total += put;
        // A failed write leaves entries in the error queue, which would otherwise build up and
        // blur the outcome of later calls.
        ERR_clear_error();
        now = Clock::now();
    }
    // One datagram that may be lost; the server's idle timeout covers that case.
    SSL_shutdown(ssl.get());
    report("client", ssl.get(), total, std::chrono::duration<double>(now - start).count(), chunk);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "dtls-server") == 0) return dtlsServer(argv[2], argv[3]);
    if (argc == 6 && std::strcmp(argv[1], "dtls-client") == 0) {
        long size = std::atol(argv[4]);
        double secs = std::atof(argv[5]);
        // 16384 bytes is the most plaintext one record holds, and a DTLS write is not split over
        // several. atol yields 0 for text that is no number, so such a size is refused here too.
        if (size <= 0 || size > 16 * 1024 || secs <= 0) {
            std::fprintf(stderr, "kv_tls_blaster: bad size or seconds\n");
            return 2;
        }
        return dtlsClient(argv[2], argv[3], static_cast<std::size_t>(size), secs);
    }
    if (argc == 4 && std::strcmp(argv[1], "server") == 0) return server(argv[2], argv[3]);
    if (argc == 6 && std::strcmp(argv[1], "client") == 0) {
        long size = std::atol(argv[4]);
        double secs = std::atof(argv[5]);
        // The stream client may use chunks up to 16 MiB, because there a write is spread over as
        // many records as it needs.
        if (size <= 0 || size > 16 * 1024 * 1024 || secs <= 0) {
            std::fprintf(stderr, "kv_tls_blaster: bad size or seconds\n");
            return 2;
        }
        return client(argv[2], argv[3], static_cast<std::size_t>(size), secs);
    }
    std::fprintf(stderr,
                 "usage: kv_tls_blaster server ADDR PORT\n"
                 "       kv_tls_blaster client ADDR PORT SIZE SECONDS\n"
                 "       kv_tls_blaster dtls-server ADDR PORT\n"
                 "       kv_tls_blaster dtls-client ADDR PORT SIZE SECONDS\n");
    // Status 2 marks a wrong command line, as opposed to the 1 with which `die` reports a failure
    // at run time.
    return 2;
}
