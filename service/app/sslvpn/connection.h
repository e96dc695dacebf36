// The SSL-VPN stream to the appliance: one TLS connection, made directly or through an HTTP proxy with
// CONNECT, whose only trust check is the pinned SHA-256 thumbprint of the appliance's leaf
// certificate, and the tunnel-mode request that opens the tunnel on it.
//
// A TlsStream is a non-blocking socket and its SSL object. It is used by one thread at a time: the
// start path makes it and hands it to the session's I/O loop, which is then its only user.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/app/setting/config.h"
#include "service/app/streamsession/connect_request.h"
#include "service/app/streamsession/errors.h"
#include "service/app/streamsession/host.h"
#include "service/app/streamsession/link.h"

namespace sslvpn {

inline constexpr const char* kErrConnectProxy = "failed to connect to proxy";
inline constexpr const char* kErrSendProxyConnect = "failed to send CONNECT request";
inline constexpr const char* kErrReadProxyReply = "failed to read CONNECT response";
inline constexpr const char* kErrEstablishProxy = "failed to establish proxy";
inline constexpr const char* kErrEof = "EOF";

// A dead appliance (or a dead path to it) is seen within 30 seconds: data left unacknowledged for
// the user timeout closes the socket, and an idle stream is probed by TCP keep-alive (the first
// probe after kKeepAliveIdle, then every kKeepAliveInterval; the user timeout ends the probing).
// The read then fails like a broken stream's and the session reconnects.
inline constexpr std::chrono::milliseconds kTcpUserTimeout{20'000};
inline constexpr std::chrono::seconds kKeepAliveIdle{10};
inline constexpr std::chrono::seconds kKeepAliveInterval{5};
inline constexpr int kKeepAliveCount = 3;

// Largest proxy reply header the reader takes (the buffered reader's size).
inline constexpr std::size_t kProxyReaderSize = 4096;
// Encrypted bytes the stream gathers for one send once gathering is on.
inline constexpr std::size_t kGatherSize = 512 * 1024;

namespace detail {
// What the stream's socket BIO works on: the descriptor and, once gathering is on, the records
// written and not yet handed to the kernel (bytes [head, head + len) of buf).
struct SocketBio {
    int fd = -1;
    bool gather = false;
    std::unique_ptr<std::uint8_t[]> buf;
    std::size_t head = 0;
    std::size_t len = 0;
    bool drained = false;  // the last read took less than it asked for: the socket was empty
    // Counted by the stream's one user and read by anyone (statistics, tests).
    std::atomic<std::uint64_t> sends{0};  // send calls made for gathered bytes
    std::atomic<std::uint64_t> reads{0};  // recv calls
    static void Count(std::atomic<std::uint64_t>& c) {
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
};
}  // namespace detail

struct ServerOptions : streamsession::Appliance {
    setting::Proxy proxy;
    // GetProxyAuth(): "username" and "password" entries, each optional.
    std::map<std::string, std::string> proxyAuth;
    // Connect and handshake together, direct or through the proxy (the CONNECT exchange included).
    std::chrono::milliseconds timeout{5000};
};

// The socket and its SSL object are the link's (Fd, Ssl).
class TlsStream : public streamsession::Link {
  public:
    ~TlsStream();

    // Blocking helpers for the start path (the I/O loop drives the SSL object itself). Each waits at
    // most until `deadline`; "i/o timeout" when it passes.
    kv::Result<void> WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline);
    // Reads until at least `want` bytes are buffered (kept for later readers) or the deadline passes.
    kv::Result<void> Fill(std::size_t want, std::chrono::steady_clock::time_point deadline);

    // Bytes read from the TLS stream and not yet consumed (the peeked start of the first frame).
    std::string& Buffered() { return buffered_; }

    // A handshake that failed on the proxy path: every later write fails with it.
    const std::optional<kv::Error>& Broken() const { return broken_; }

    // For the I/O loop, which writes many records at once: from here on the records SSL_write
    // makes are gathered in one buffer and go to the kernel in one send per FlushWrites (or when
    // the buffer is full), not one send each. The blocking helpers above are not used after it.
    void GatherWrites();
    // Sends what is gathered: true when nothing is left, false when the socket took only part (the
    // rest waits for POLLOUT), or the socket's error.
    kv::Result<bool> FlushWrites();
    bool WritesPending() const { return bio_->len > 0; }
    // Send calls made for gathered bytes so far.
    std::uint64_t GatheredSends() const { return bio_->sends.load(std::memory_order_relaxed); }
    // Socket reads made so far.
    std::uint64_t SocketReads() const { return bio_->reads.load(std::memory_order_relaxed); }
    // The last socket read returned less than asked (or nothing): nothing more had arrived, and a
    // reader that holds no buffered bytes can wait for the socket instead of reading again.
    bool ReadDrained() const { return bio_->drained; }

  private:
    friend kv::Result<std::unique_ptr<TlsStream>> startServerConnection(const ServerOptions& options);
    TlsStream(kv::UniqueFd fd, std::string thumbprint);

    std::unique_ptr<detail::SocketBio> bio_;
    std::string buffered_;
    std::optional<kv::Error> broken_;
};

// Opens the pinned TLS connection (directly, or through the proxy when it is enabled with a server
// and a port).
kv::Result<std::unique_ptr<TlsStream>> startServerConnection(const ServerOptions& options);

// The CONNECT request to the proxy; credentials already in "user:password" form.
std::string ProxyConnectRequest(std::string_view target, const std::optional<std::string>& credentials);
// The CONNECT target: the server text when it ends with ":" and the port, else its host with 443.
std::string ProxyTarget(std::string_view server, std::string_view port);

// Writes the tunnel-mode request and waits up to peekTimeout for 5 bytes: silence is the normal
// case, "HTTP/" is a refusal. The bytes read stay in stream.Buffered().
kv::Result<void> sendConnectRequest(TlsStream* stream, const streamsession::ConnectRequest& request);

}  // namespace sslvpn
