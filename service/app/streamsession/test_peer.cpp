/*
 * Sets up the two halves of a stream transport test. A Peer makes its certificate, puts it into
 * the server context and binds its socket in the constructor; a derived peer then runs its serving
 * function through Start and has to call StopThread before the base destructor closes the socket.
 * TestHost makes the temporary folder and the socket pair, and its Network factory gives the
 * session a network that adopts the pair's device end.
 */
#include "service/app/streamsession/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <string_view>

#include "service/pkg/crypto/crypto.h"
#include "service/pkg/info/info.h"

namespace streamsession::testpeer {

PeerCert MakePeerCert(long serial) {
    PeerCert pc;
    pc.key.reset(EVP_EC_gen("P-256"));
    pc.cert.reset(X509_new());
    X509* cert = pc.cert.get();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, pc.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("appliance"),
                               -1, -1, 0);
    // Issuer and subject are the same name and the key signs itself. The signature covers the
    // fields set above, so signing comes last.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, pc.key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null `der`, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    int len = i2d_X509(cert, &der);
    pc.thumbprint =
        crypto::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    return pc;
}

void UsePeerCert(SSL_CTX* ctx, const PeerCert& cert) {
    // The context takes its own references to certificate and key, so the PeerCert may go away
    // afterwards, as the Peer constructor's local one does.
    SSL_CTX_use_certificate(ctx, cert.cert.get());
    SSL_CTX_use_PrivateKey(ctx, cert.key.get());
}

int BindLoopback(int type, std::uint16_t& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        (type == SOCK_STREAM && ::listen(fd, 8) < 0))
        throw std::runtime_error("bind 127.0.0.1");
    // The address was bound with port 0, which lets the kernel choose; getsockname tells which
    // port it took.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

Peer::Peer(const SSL_METHOD* method, long serial, int type) : ctx_(SSL_CTX_new(method), SSL_CTX_free) {
    auto pc = MakePeerCert(serial);
    thumbprint_ = pc.thumbprint;
    UsePeerCert(ctx_.get(), pc);
    fd_ = BindLoopback(type, port_);
}

Peer::~Peer() {
    ::close(fd_);
}

void Peer::Start(std::function<void()> serve) {
    // Assigning over a thread that is still joinable ends the program, so StopThread must come
    // before a second Start.
    thread_ = std::thread(std::move(serve));
}

void Peer::StopThread() {
    stop_.store(true);
    // The join lasts until `serve` returns, so that function has to watch stop_ or end by itself.
    // Without a running thread this does nothing.
    if (thread_.joinable()) thread_.join();
}

TestHost::TestHost(const std::string& prefix) {
    dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    info::InitDeviceIdFile((dir / "device/uuid").string());
    dns = std::make_unique<netconf::DnsConfigurer>(
        false, runner, netconf::DnsPaths{(dir / "resolv.vltr").string(), (dir / "resolv.conf").string()});
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one write arrives as one packet, as on a tunnel
    // device. If the call fails, both ends stay -1.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
        device = sv[0];
        host = sv[1];
    }
}

TestHost::~TestHost() {
    if (host >= 0) ::close(host);
    std::filesystem::remove_all(dir);
}

Session::NetworkFactory TestHost::Network() {
    // Both lambdas hold `this`, so the TestHost must outlive the factory and the use of
    // openDevice.
    return [this] {
        netconf::TunnelOptions t;
        t.openDevice = [this](const std::string& name) { return netconf::TunInterface::Adopt(device, name); };
        return std::make_unique<netconf::TunnelNetwork>(runner, *dns, t);
    };
}

}  // namespace streamsession::testpeer
