// Real peers for the stream's tests on 127.0.0.1: a TLS server with a certificate made at start that
// records what the client sent after the handshake, and a tiny HTTP proxy that answers CONNECT.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "service/app/streamsession/test_peer.h"

namespace sslvpn::testpeer {

// Reads until `n` bytes arrived or the peer went away / `stop` was set; false on either.
bool ReadExact(SSL* ssl, std::string& into, std::size_t n, const std::atomic<bool>& stop);
bool WriteAll(SSL* ssl, const std::string& data);
// TLS 1.2: asks the client to renegotiate (with a new certificate when `newCert`) and waits up to
// 2 s for it to finish; false when the client refused or failed it.
bool Renegotiate(SSL* ssl, bool newCert);

class TlsPeer : public streamsession::testpeer::Peer {
  public:
    // Runs once the tunnel-mode request (through its empty line) has arrived; `request` holds it.
    // Returning ends the connection (with a close_notify).
    using Session = std::function<void(SSL* ssl, const std::string& request, const std::atomic<bool>& stop)>;

    // maxVersion: the highest protocol the server offers (0: the library's).
    explicit TlsPeer(Session session, int maxVersion = 0);
    ~TlsPeer();

    // Every application byte received on any connection, in order.
    std::string Received() { return Recorded(received_); }

    // Stock sessions.
    static Session Silent();                  // reads and records until the client leaves
    static Session Reply(std::string bytes);  // sends bytes, then as Silent
    static Session CloseNow();                // closes at once

  private:
    void run();
    void serve(int fd);

    Session session_;
    std::string received_;
};

// Answers a CONNECT with "HTTP/1.1 <status>\r\n\r\n"; with 200 it then relays to 127.0.0.1:<target>.
class Proxy {
  public:
    Proxy(std::string status, std::uint16_t target);
    ~Proxy();
    std::uint16_t Port() const { return port_; }
    std::string Request();

  private:
    void run();
    std::string status_;
    std::uint16_t target_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string request_;
    std::thread thread_;
};

}  // namespace sslvpn::testpeer
