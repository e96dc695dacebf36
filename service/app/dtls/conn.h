// The DTLS 1.2 link to the appliance: one connected UDP socket and its SSL object, whose only trust
// check is the pinned SHA-256 thumbprint of the appliance's leaf certificate (the stream's check),
// and the tunnel-mode request sent over it.
//
// Each SSL_write is one record in one datagram, each SSL_read gives one record. A Conn is used by
// one thread at a time: the start path makes it and hands it to the session's loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/app/streamsession/connect_request.h"
#include "service/app/streamsession/errors.h"
#include "service/app/streamsession/host.h"
#include "service/app/streamsession/link.h"

namespace dtls {

inline constexpr const char* kErrCanceled = "operation was canceled";

// The handshake's limit.
inline constexpr std::chrono::seconds kHandshakeTimeout{60};

// The link MTU given to the library for the handshake's flights. Path MTU discovery is off
// (SSL_OP_NO_QUERY_MTU): the socket is non-blocking and the library's discovery would ask the
// kernel's IP_MTU on every flight and shrink it on a lost datagram, which on a lossy path makes the
// certificate flight ever smaller. 1280 bytes is the smallest MTU of an IPv6 path and fits every
// IPv4 path this client meets, tunnels over the appliance's uplink included. Data records are not
// cut by the library: their size is the tunnel interface's MTU plus the 4-byte length.
inline constexpr long kHandshakeMtu = 1280;

struct DialOptions : streamsession::Appliance {
    std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
    // True once the session was stopped: the handshake and the start path's reads and writes end
    // with "operation was canceled" within a tenth of a second, not at their limits.
    std::function<bool()> cancelled;
};

// The socket and its SSL object are the link's (Fd, Ssl).
class Conn : public streamsession::Link {
  public:
    ~Conn();

    // One record, waiting at most until `deadline` for the socket.
    kv::Result<void> Write(std::string_view record, std::chrono::steady_clock::time_point deadline);
    // One record into `out` (cleared first); "i/o timeout" when none came before `deadline`.
    kv::Result<void> Read(std::string& out, std::chrono::steady_clock::time_point deadline);

    // For the session's loop, which writes and reads many records in one turn: from here on the
    // records SSL_write makes are kept and go out together, one sendmmsg per FlushWrites, not one
    // send each; and SSL_read takes the datagrams waiting with one recvmmsg. FlushWrites gives true
    // when nothing is left, false when the socket took only part (the rest waits for POLLOUT), or
    // the socket's error. While ReadsPending, datagrams already taken from the socket wait for
    // SSL_read: poll will not report them.
    void BatchDatagrams();
    kv::Result<bool> FlushWrites();
    bool ReadsPending() const;

  private:
    friend kv::Result<std::unique_ptr<Conn>> startServerConnection(const DialOptions& options);
    Conn(kv::UniqueFd fd, std::string thumbprint, std::function<bool()> cancelled);

    std::function<bool()> cancelled_;
    BIO* batch_ = nullptr;  // the SSL object's read and write BIO (it owns it)
};

// The dial and the handshake.
kv::Result<std::unique_ptr<Conn>> startServerConnection(const DialOptions& options);

// Sends the tunnel-mode request (one record) and waits up to request.peekTimeout for the answer:
// silence is the normal case, a record starting "HTTP/" is the refusal ("403 forbidden"). A record
// that is neither is the first frame of the tunnel and is given back for the pump.
kv::Result<std::string> sendConnectRequest(Conn* conn, const streamsession::ConnectRequest& request);

}  // namespace dtls
