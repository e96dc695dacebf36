/*
 * Test fixtures for an HTTPS client: certificates are built in memory, and a loopback server
 * presents them and records what it receives. The server runs accept, handshake, parsing, handler
 * and reply on one background thread, so a slow handler or an idle kept connection holds up the
 * next peer. Test threads share the certificate context, the recorded requests and the connection
 * count with it under one mutex. With TLS on, SetCertificate has to come before the first
 * connection, which is otherwise closed without a handshake. The process-wide client and its files
 * are built on first use.
 */
#include "service/app/request/test_peer.h"

#include "service/app/request/request.h"
#include "service/pkg/info/info.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace request::testpeer {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Issuer and subject go into the context because values such as "hash" and "keyid:always" are
// computed from those certificates, so the subject's public key must already be set.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    // The size test comes first: std::equal takes its length from `a` alone and would read past a
    // shorter `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Given a null pointer, i2d_X509 allocates the buffer itself; the bytes are copied out before it
// is freed.
std::string KeyCert::Der() const {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
    return out;
}

std::string KeyCert::Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the string must be made before BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, len);
    BIO_free(bio);
    return out;
}

// Order matters: names and public key come before the extensions derived from them, and the
// signature comes last because it covers everything else.
KeyCert MakeCert(const CertShape& want, const KeyCert* issuer) {
    KeyCert out;
    out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(out.key != nullptr, "key");
    out.cert.reset(X509_new(), X509_free);
    X509* cert = out.cert.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    // Serials run 1000, 1001 and so on across the process, so two certificates from one issuer
    // never share a number.
    static std::atomic<long> serial{1000};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    // Counted from now, so a negative validFor makes an expired certificate: -60 s gives a window
    // that opened an hour ago and closed a minute ago.
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(want.validFor.count()));
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(want.commonName.c_str()), -1, -1, 0);
    // A self-signed certificate is its own issuer, which is why its subject name is filled in
    // before the issuer name is copied from it.
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    X509_set_pubkey(cert, out.key.get());
    if (want.ca) {
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    }
    addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
    // Copied from the issuer's subject key identifier, which every certificate made here carries;
    // "always" turns a missing one into an error.
    if (issuer) addExt(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& d : want.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& i : want.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    if (!san.empty()) addExt(cert, issuerCert, NID_subject_alt_name, san);
    if (!want.issuerUrl.empty()) addExt(cert, issuerCert, NID_info_access, "caIssuers;URI:" + want.issuerUrl);
    check(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");
    return out;
}

bool Recorded::Has(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsNoCase(n, name)) return true;
    return false;
}

// The first match wins. A missing header and an empty one both give an empty string; Has tells
// them apart.
std::string Recorded::Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsNoCase(n, name)) return v;
    return {};
}

// The socket is listening and the port known before the constructor returns, so a client may
// connect at once.
Server::Server(ServerOptions options, Handler handler) : options_(options), handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listenFd_ >= 0, "socket");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(options.port));
    check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(listenFd_, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // With port 0 the kernel picks the port, and getsockname has just written it into `addr`.
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses the listening socket straight away.
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

// The descriptor is closed only after the join because the loop polls it. A connection being
// served is finished first, as serve does not look at the stop token.
Server::~Server() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

// Builds a fresh context and swaps it in under the lock; a connection already being served keeps
// the one it took.
void Server::SetCertificate(const KeyCert& leaf, const std::vector<KeyCert>& chain) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), options_.minVersion);
    SSL_CTX_set_max_proto_version(ctx.get(), options_.maxVersion);
    SSL_CTX_use_certificate(ctx.get(), leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), leaf.key.get());
    for (const auto& c : chain) {
        // SSL_CTX_add_extra_chain_cert takes over a reference without adding one, so the caller's
        // KeyCert needs its own kept.
        X509_up_ref(c.cert.get());
        SSL_CTX_add_extra_chain_cert(ctx.get(), c.cert.get());
    }
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
}

std::vector<Recorded> Server::Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

int Server::Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

void Server::loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice a stop request while no one connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            // Counted before the handshake, so connections whose TLS fails are included.
            std::lock_guard lock(mu_);
            ++connections_;
        }
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        serve(fd);
        ::close(fd);
    }
}

void Server::serve(int fd) {
    std::shared_ptr<SSL> ssl;
    if (options_.tls) {
        std::shared_ptr<SSL_CTX> ctx;
        {
            // Only the pointer is copied under the lock; the handshake runs without it, so
            // SetCertificate is not blocked by a slow peer.
            std::lock_guard lock(mu_);
            ctx = ctx_;
        }
        if (!ctx) return;
        ssl.reset(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) return;
    }
    auto readSome = [&](char* buf, int size) -> int {
        return ssl ? SSL_read(ssl.get(), buf, size) : static_cast<int>(::read(fd, buf, size));
    };
    auto writeAll = [&](const std::string& data) {
        if (ssl)
            SSL_write(ssl.get(), data.data(), static_cast<int>(data.size()));
        else
            (void)!::write(fd, data.data(), data.size());
    };
    // Lives across requests: bytes read past the end of one request are the start of the next.
    std::string in;
    char buf[4096];
    // With keep-alive: answer requests on this connection until the peer closes it.
    for (;;) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            int n = readSome(buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, n);
        }
        Recorded rec;
        std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        // "GET /a?b=1 HTTP/1.1" has its outer spaces at 3 and 10, so the target is the 6
        // characters from 4.
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        rec.method = first.substr(0, sp1);
        rec.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        size_t length = 0;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            // The last header line has no line break left, as `head` was cut before the blank
            // line.
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            rec.headers.emplace_back(line.substr(0, colon), value);
            if (equalsNoCase(line.substr(0, colon), "Content-Length")) length = std::stoul(value);
        }
        // Part of the body may have arrived with the headers: with 4 of 10 bytes held, only the
        // rest is awaited. Without a Content-Length the body counts as empty.
        while (in.size() < length) {
            int n = readSome(buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, n);
        }
        rec.body = in.substr(0, length);
        in.erase(0, length);
        {
            // Recorded before the reply goes out, so a client holding its answer finds the request
            // in Requests(). The lock is released before the handler runs, so the handler may call
            // Requests() itself.
            std::lock_guard lock(mu_);
            requests_.push_back(rec);
        }
        Reply reply = handler_(rec);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        std::string out =
            fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n", reply.status, reply.body.size());
        for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
        if (!options_.keepAlive) out += "Connection: close\r\n";
        out += "\r\n" + reply.body;
        writeAll(out);
        if (!options_.keepAlive) {
            if (ssl) SSL_shutdown(ssl.get());
            return;
        }
    }
}

World& TheWorld() {
    // `dir` is the first member and so destroyed last, after the client and the store that use
    // files in it.
    static World world;
    // The static initialiser runs the setup once even with concurrent callers; if it throws, the
    // next call tries again.
    static bool built = [] {
        World* w = &world;
        w->root = MakeCert({.commonName = "Test Root", .ca = true});
        std::string roots = w->dir.Path() + "/roots.pem";
        WriteFile(roots, w->root.Pem());
        w->settingFile = w->dir.Path() + "/setting.json";
        WriteFile(w->settingFile, "{}");
        w->cacheDir = w->dir.Path() + "/cache/intermediate_certs";
        // A regular file where the device-id folder should be: the id cannot be made.
        WriteFile(w->dir.Path() + "/nodir", "");
        info::InitDeviceIdFile(w->dir.Path() + "/nodir/uuid");
        w->issuerPort = FreePort();
        w->client = std::make_unique<Client>(ClientOptions{.settingFile = w->settingFile,
                                                           .certCacheDir = w->cacheDir,
                                                           .rootsFile = roots,
                                                           .issuerFetch = {.httpPort = w->issuerPort}});
        w->client->Init(true, World::kVersion, setting::Config{});
        w->settings = std::make_unique<setting::Store>(w->settingFile);
        return true;
    }();
    (void)built;
    return world;
}

Client& TheClient() {
    return *TheWorld().client;
}

// Builds the world first if no test has yet; the text is written as given, without a check that it
// is JSON.
void WriteSettings(const std::string& json) {
    WriteFile(TheWorld().settingFile, json);
}

}  // namespace request::testpeer
