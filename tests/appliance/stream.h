// Byte streams of the appliance's connections: plain TCP and TLS over a non-blocking socket.
// Every wait also watches a stop descriptor, so a stalled or idle connection ends at shutdown.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/kv/unique_fd.h"

namespace appliance {

using kv::UniqueFd;

// Set once at shutdown; readable from then on, so every poll that includes it wakes.
class StopSignal {
  public:
    StopSignal();
    void Trigger();
    bool Triggered() const;
    int Fd() const { return fd_.Get(); }
    // Sleeps up to `ms`; false when the stop came first.
    bool Sleep(int ms) const;

  private:
    UniqueFd fd_;
};

enum class IoStatus { kOk, kClosed, kTimeout, kStopped, kError };

// Waits for `events` on `fd`, or the stop. timeoutMs < 0 waits without end.
IoStatus WaitFd(int fd, short events, const StopSignal& stop, int timeoutMs);

class Stream {
  public:
    virtual ~Stream() = default;
    // Reads what is available (at most `len`), waiting up to timeoutMs for the first byte.
    virtual IoStatus Read(char* buf, size_t len, size_t& got, int timeoutMs) = 0;
    virtual IoStatus WriteAll(std::string_view data) = 0;
    // Ends the stream politely (TLS close_notify); dropping the stream without it cuts it.
    virtual void Shutdown() {}
    // "TLSv1.2"/"TLSv1.3", or "" for plain TCP.
    virtual std::string Protocol() const { return {}; }
};

class PlainStream : public Stream {
  public:
    PlainStream(UniqueFd fd, const StopSignal& stop) : fd_(std::move(fd)), stop_(stop) {}
    IoStatus Read(char* buf, size_t len, size_t& got, int timeoutMs) override;
    IoStatus WriteAll(std::string_view data) override;

  private:
    UniqueFd fd_;
    const StopSignal& stop_;
};

struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class TlsStream : public Stream {
  public:
    // Takes the socket and an SSL object already set up for the server side.
    TlsStream(UniqueFd fd, SSL* ssl, const StopSignal& stop);
    IoStatus Handshake(int timeoutMs);
    IoStatus Read(char* buf, size_t len, size_t& got, int timeoutMs) override;
    IoStatus WriteAll(std::string_view data) override;
    void Shutdown() override;
    std::string Protocol() const override;
    std::string ServerName() const;
    // The client's certificate, when it sent one (not owned).
    X509* PeerCertificate() const;
    // Asks an established connection for a client certificate: renegotiation on TLS 1.2,
    // post-handshake authentication on TLS 1.3. False when the client could not be asked.
    bool RequestClientCertificate(int timeoutMs);
    // For the tunnel's own poll loop over this socket.
    int Fd() const { return fd_.Get(); }
    SSL* Ssl() const { return ssl_.get(); }

  private:
    // Drives one SSL call that may want I/O; returns kOk when it completed.
    template <class Op>
    IoStatus drive(Op op, int timeoutMs, int& result);
    // Sends what the write buffer holds, waiting for room as WriteAll does.
    IoStatus flushWrites();

    UniqueFd fd_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    const StopSignal& stop_;
};

}  // namespace appliance
