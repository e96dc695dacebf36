// What the stream transports' tests share: the test peers' set-up (a self-signed certificate made at
// the peer's start, with the pin a client needs to trust it, the server context, the loopback socket
// and the peer's thread) and a host for the session in a temporary folder, whose tunnel device is one
// end of a socket pair.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "service/app/streamsession/session.h"
#include "service/pkg/netconf/netconf.h"
#include "service/pkg/netconf/recording_runner.h"

namespace streamsession::testpeer {

struct PeerCert {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
    // Lower-case hex SHA-256 of the certificate's DER.
    std::string thumbprint;
};

// A P-256 key and a certificate for "appliance" signed by it, valid from an hour ago for 30 days.
PeerCert MakePeerCert(long serial);

// Makes `cert` the certificate and key of a server context.
void UsePeerCert(SSL_CTX* ctx, const PeerCert& cert);

// A socket of `type` (SOCK_STREAM: listening) bound to a free port of 127.0.0.1, which `port` gets.
int BindLoopback(int type, std::uint16_t& port);

// What a test peer stands on: a server context of its method with a certificate of its own, the
// loopback socket it serves on, and its thread, which runs until the stop.
class Peer {
  public:
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::uint16_t Port() const { return port_; }
    // Lower-case hex SHA-256 of the certificate's DER.
    const std::string& Thumbprint() const { return thumbprint_; }
    // Handshakes the peer completed.
    int Handshakes() const { return handshakes_.load(); }

  protected:
    // `serial` tells the peers' certificates apart; the socket is of `type` (see BindLoopback).
    Peer(const SSL_METHOD* method, long serial, int type);
    // Closes the socket; the derived peer has stopped the thread (its members go first).
    ~Peer();
    // Runs `serve` on the peer's thread.
    void Start(std::function<void()> serve);
    // Sets the stop and waits for the thread.
    void StopThread();
    // A copy of what the peer's thread records, taken under its lock.
    template <class T>
    T Recorded(const T& value) {
        std::lock_guard lock(mu_);
        return value;
    }

    std::shared_ptr<SSL_CTX> ctx_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::mutex mu_;

  private:
    std::string thumbprint_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The device id file and the resolver files in a temporary folder named after
// `prefix` and the process, the host's commands recorded (runner), and the tunnel's device: `device`
// is what the session adopts, `host` the end the test reads and writes.
struct TestHost {
    explicit TestHost(const std::string& prefix);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // The session's host networking on this host.
    Session::NetworkFactory Network();
    // A transport's options for a session on this host: a 200 ms peek for the tunnel-mode request's
    // answer and this host's networking (a link without a session: no settings, the default MTU).
    template <class Options>
    Options TransportOptions() {
        Options o;
        o.peekTimeout = std::chrono::milliseconds(200);
        o.network = Network();
        return o;
    }

    std::filesystem::path dir;
    netconf::RecordingRunner runner;
    std::unique_ptr<netconf::DnsConfigurer> dns;
    int device = -1, host = -1;
};

}  // namespace streamsession::testpeer
