// The client-certificate operations against a real TLS peer on loopback that asks for a client
// certificate and names its accepted authorities.
#include "service/app/request/clientcert.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "service/app/request/request.h"
#include "service/app/request/test_peer.h"
#include "service/app/request/trust.h"
#include "common/kv/files.h"
#include "service/pkg/logger/logger.h"

namespace request {
namespace {

using namespace testpeer;

// The authorities are read only when `askCertificate` is on; without it the handshake asks for
// nothing and the list has no effect.
struct PeerOptions {
    bool askCertificate = true;
    std::vector<const KeyCert*> authorities;  // names sent in the certificate request, in order
    int status = 200;
};

// Serves one connection at a time: asks for a client certificate (accepting any), answers every request
// with the chosen status and records the thumbprint of the certificate each connection presented.
class CertRequestingPeer {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns; its connection waits in the backlog until `loop` accepts it.
    explicit CertRequestingPeer(PeerOptions options) : options_(std::move(options)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        KeyCert leaf = MakeCert({.commonName = "localhost", .dns = {"localhost"}}, &TheWorld().root);
        // The context takes its own references to the certificate and key, so `leaf` may go out of
        // scope here.
        SSL_CTX_use_certificate(ctx_, leaf.cert.get());
        SSL_CTX_use_PrivateKey(ctx_, leaf.key.get());
        if (options_.askCertificate) {
            // Returning 1 accepts a certificate from any issuer, and SSL_VERIFY_PEER without
            // SSL_VERIFY_FAIL_IF_NO_PEER_CERT lets a client without one finish the handshake too.
            // The tests need both, as they look at what was presented and not at whether it was
            // accepted.
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
            STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
            for (const KeyCert* ca : options_.authorities)
                sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca->cert.get())));
            // The context now owns `names` and frees it along with itself.
            SSL_CTX_set_client_CA_list(ctx_, names);
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        // The port stays 0, so the kernel picks a free one; getsockname below reads back which.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
    // The order matters: the shutdown wakes a thread blocked in accept4, the join waits for the
    // connection being served, and only then are the socket and context released, which `loop`
    // uses until it returns.
    ~CertRequestingPeer() {
        thread_.request_stop();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    std::string Server() const { return "localhost:" + std::to_string(port_); }
    // Returns a copy, because the serving thread may append while a test reads.
    std::vector<std::string> Presented() {
        std::lock_guard lock(mu_);
        return presented_;
    }

private:
    void loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                X509* peer = SSL_get0_peer_certificate(ssl);
                {
                    // Recorded before the reply is written, so a client that has its reply finds
                    // its own connection as the last entry. An empty string stands for a
                    // connection that presented no certificate.
                    std::lock_guard lock(mu_);
                    presented_.push_back(peer ? Thumbprint(peer) : "");
                }
                std::string in;
                char buf[4096];
                // Reads up to the blank line that ends the headers; a body is not waited for. A
                // client that closes early ends the loop as well.
                while (in.find("\r\n\r\n") == std::string::npos) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    in.append(buf, static_cast<std::size_t>(n));
                }
                // "Connection: close" makes the client's next request open a new connection, so
                // each exchange adds an entry of its own to `presented_`.
                std::string reply = "HTTP/1.1 " + std::to_string(options_.status) +
                                    " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                SSL_shutdown(ssl);
            }
            // A failed handshake leaves entries in this thread's OpenSSL error queue, which must
            // not carry over to the next connection.
            ERR_clear_error();
            SSL_free(ssl);
            ::close(c);
        }
    }

    PeerOptions options_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::vector<std::string> presented_;
    std::jthread thread_;
};

// Member order matters: both authorities must be built before the certificates that take their
// addresses as issuer. `expired` and `byFirst` share an issuer, so only the validity tells them
// apart, while `unrelated` belongs to neither authority.
struct Authorities {
    KeyCert first = MakeCert({.commonName = "First CA", .ca = true});
    KeyCert second = MakeCert({.commonName = "Second CA", .ca = true});
    KeyCert byFirst = MakeCert({.commonName = "user-first"}, &first);
    KeyCert bySecond = MakeCert({.commonName = "user-second"}, &second);
    KeyCert expired = MakeCert({.commonName = "user-expired", .validFor = std::chrono::seconds(-3600)}, &first);
    KeyCert unrelated = MakeCert({.commonName = "user-other"});

    // The returned function captures `this`, so it must not be called after the Authorities object
    // is gone.
    UserCertificates Loader() const {
        return [this] {
            return std::pair{std::vector<std::shared_ptr<X509>>{expired.cert, byFirst.cert, unrelated.cert,
                                                                 bySecond.cert},
                             std::optional<kv::Error>{}};
        };
    }
};

std::vector<std::string> subjects(const AllowedCertificates& a) {
    std::vector<std::string> s;
    for (const auto& c : a.certificates) s.push_back(c.subject);
    return s;
}

TEST(ClientCertificates, FetchAllowedCertificateList) {
    TheWorld();
    Authorities users;
    struct Row {
        const char* name;
        PeerOptions peer;
        std::vector<std::string> subjects;
        std::string error;
    };
    // The first row names the second authority first, while the loader lists `byFirst` before
    // `bySecond`; expecting "user-second", "user-first" proves that the answer follows the peer's
    // order. The next row shows that a repeated authority repeats its certificates. Of the rows
    // without a certificate request, only status 403 gives an error.
    const std::vector<Row> rows = {
        {"two authorities", {true, {&users.second, &users.first}, 200}, {"user-second", "user-first"}, ""},
        {"an authority named twice", {true, {&users.first, &users.first}, 200}, {"user-first", "user-first"}, ""},
        {"no authority", {true, {}, 200}, {}, ""},
        {"no certificate request, 200", {false, {}, 200}, {}, ""},
        {"no certificate request, 403", {false, {}, 403}, {}, "user doesn't have permission to fetch CA list"},
        {"no certificate request, 500", {false, {}, 500}, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a peer with its own port, so the client must be pointed at it anew.
        CertRequestingPeer peer(row.peer);
        TheClient().SetServer(peer.Server());
        AllowedCertificates got = FetchAllowedCertificateList(TheClient(), "/__api__/v1/logon/cert", users.Loader());
        EXPECT_EQ(subjects(got), row.subjects);
        // A missing error compares as the empty text, so "" in a row means that no error is
        // expected.
        EXPECT_EQ(got.error ? got.error->message : "", row.error);
    }

    // The list's members; the expired certificate of the same authority is left out with a warning.
    CertRequestingPeer peer({true, {&users.first}, 200});
    TheClient().SetServer(peer.Server());
    TempDir dir;
    ASSERT_TRUE(logger::InitLogger(dir.Path() + "/service.log", true));
    AllowedCertificates got = FetchAllowedCertificateList(TheClient(), "/x", users.Loader());
    // Closed before the file is read back, so the search below does not depend on when lines reach
    // the disk. An unreadable file counts as empty text and fails the expectation.
    logger::Close();
    EXPECT_NE(kv::ReadFile(dir.Path() + "/service.log").value_or("").find("The certificate 'user-expired' has expired"),
              std::string::npos);
    ASSERT_EQ(got.certificates.size(), 1u);
    // Comparing the dumped text pins the order of the JSON members as well as their values.
    EXPECT_EQ(ToJson(got.certificates[0]).dump(),
              R"({"subject":"user-first","issuer":"First CA","thumbprint":")" + Thumbprint(users.byFirst.cert.get()) +
                  R"("})");

    // A failure to load the user's certificates fails the whole answer.
    UserCertificates broken = [] {
        return std::pair{std::vector<std::shared_ptr<X509>>{}, std::optional<kv::Error>(kv::Error("certificate file broken"))};
    };
    got = FetchAllowedCertificateList(TheClient(), "/x", broken);
    EXPECT_TRUE(got.certificates.empty());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "certificate file broken");

    // Afterwards no client certificate is presented.
    ASSERT_TRUE(TheClient().NewRequest().Get("/after"));
    // This peer still asks for a certificate, so the empty entry means the client had none to
    // show.
    EXPECT_EQ(peer.Presented().back(), "");
}

TEST(ClientCertificates, OnlyTheLastCertificateSetIsPresented) {
    TheWorld();
    Authorities users;
    CertRequestingPeer peer({true, {&users.first}, 200});
    TheClient().SetServer(peer.Server());
    SetClientCertificate(TheClient(), users.byFirst.cert, users.byFirst.key);
    // Replaces the certificate set just before. The peer names only the first authority, yet the
    // one by the second is expected: a certificate set explicitly is presented whatever
    // authorities are named.
    SetClientCertificate(TheClient(), users.bySecond.cert, users.bySecond.key);
    auto reply = TheClient().NewRequest().Post("/login");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->StatusCode(), 200);
    ASSERT_FALSE(peer.Presented().empty());
    EXPECT_EQ(peer.Presented().back(), Thumbprint(users.bySecond.cert.get()));
    // Going back to the default TLS settings is what takes the certificate away again.
    TheClient().SetTlsConf(TheClient().GetDefaultTlsConf());
    ASSERT_TRUE(TheClient().NewRequest().Get("/after"));
    EXPECT_EQ(peer.Presented().back(), "");
}

// A login's client certificate never outlives its login: the next login's requests (a renewed state)
// show none, while the first login's own tunnel session (a pinned copy) still shows its own.
TEST(ClientCertificates, TheNextLoginStartsWithoutTheCertificateOfTheLastOne) {
    TheWorld();
    Authorities users;
    CertRequestingPeer peer({true, {&users.first}, 200});
    TheClient().SetServer(peer.Server());
    SetClientCertificate(TheClient(), users.byFirst.cert, users.byFirst.key);
    ASSERT_TRUE(TheClient().NewRequest().Post("/login"));
    ASSERT_FALSE(peer.Presented().empty());
    EXPECT_EQ(peer.Presented().back(), Thumbprint(users.byFirst.cert.get()));
    // Pinned before Renew, so that it keeps the settings that hold the first login's certificate.
    const auto session = TheClient().Pinned();

    TheClient().Renew(std::nullopt, -1);
    TheClient().SetServer(peer.Server());
    auto next = TheClient().NewRequest().Post("/login");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(peer.Presented().back(), "");
    // Forces a fresh handshake for the session's request. The peer's entries then run: first
    // user's thumbprint, empty, first user's thumbprint.
    session->DropConnections();
    ASSERT_TRUE(session->NewRequest().Get("/sessionstatus"));
    EXPECT_EQ(peer.Presented().back(), Thumbprint(users.byFirst.cert.get()));
}

}  // namespace
}  // namespace request
