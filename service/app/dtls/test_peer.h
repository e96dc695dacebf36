// A real DTLS 1.2 server on 127.0.0.1 for the transport's tests: a certificate made at start, the
// cookie exchange on, one client at a time. It records the tunnel-mode request and every record
// after it; a session function decides what it answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "service/app/streamsession/test_peer.h"

namespace dtls::testpeer {

class DtlsPeer : public streamsession::testpeer::Peer {
  public:
    // Runs after the first record (the request) arrived; returning ends the connection.
    using Session = std::function<void(DtlsPeer& peer, SSL* ssl, const std::atomic<bool>& stop)>;

    explicit DtlsPeer(Session session);
    ~DtlsPeer();

    // The first record of the connection (the tunnel-mode request); empty until one came.
    std::string Request() { return Recorded(request_); }
    // Records after the request, in order.
    std::vector<std::string> Records() { return Recorded(records_); }

    // Reads one record (waiting up to timeoutMs); empty on time-out or end. Records it too.
    std::string ReadRecord(SSL* ssl, int timeoutMs, const std::atomic<bool>& stop);
    static bool Write(SSL* ssl, const std::string& record);

    // Stock sessions.
    static Session Silent();                                 // records until the client leaves
    static Session Reply(std::vector<std::string> records);  // sends them, then as Silent
    static Session Pong();  // answers each "ping" with "pong", records the rest

  private:
    void run();

    Session session_;
    std::string request_;
    std::vector<std::string> records_;
};

// A length-value record: the 4-byte big-endian length and the body.
std::string Lv(const std::string& body);

}  // namespace dtls::testpeer
