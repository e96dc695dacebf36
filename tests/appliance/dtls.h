// The appliance's DTLS end of the tunnel: a DTLS 1.2 listener on UDP beside the TLS listener, with
// the same certificate and the cookie exchange on. Each client's handshake gets a socket of its own
// (bound to the listening address and connected to the client); its first record must be the
// tunnel-mode request with "X-SSLVPN-PROTOCOL: 3.0", then records are length-value frames: IP
// packets to and from the appliance's TUN device, "ping" answered with "pong". One session runs at a
// time; a newer one cuts the older.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"
#include "tests/appliance/recorder.h"
#include "tests/appliance/stream.h"

namespace appliance {

// Fault knobs; a count applies to the first N sessions (-1: to all, 0: to none).
struct DtlsFaults {
    int refuse = 0;       // answer the tunnel-mode request with 403
    int noPong = 0;       // never answer a ping
    int dropAfterMs = 0;  // > 0: the session goes silent and ends this long after it was accepted
    int dropTimes = -1;   // how many sessions the drop applies to
    std::string session;  // when set, the decoded session id the request must carry
};

struct DtlsOptions {
    std::string host;  // "" runs no DTLS listener
    uint16_t port = 443;
    DtlsFaults faults;
};

class DtlsListener {
  public:
    using ContextSource = std::function<std::shared_ptr<SSL_CTX>()>;  // the TLS context: its leaf and key
    using Event = std::function<void(int session, nlohmann::ordered_json record)>;

    static kv::Result<std::unique_ptr<DtlsListener>> Start(const DtlsOptions& options, ContextSource tls,
                                                           int tunFd, Recorder& requests, Event event,
                                                           const StopSignal& stop);
    ~DtlsListener();
    uint16_t Port() const { return port_; }

  private:
    DtlsListener(const DtlsOptions& options, ContextSource tls, int tunFd, Recorder& requests, Event event,
                 const StopSignal& stop);
    void listen();
    void serve(std::shared_ptr<SSL> ssl, UniqueFd fd, int session, std::shared_ptr<StopSignal> mine);

    DtlsOptions options_;
    ContextSource tls_;
    int tunFd_;
    Recorder& requests_;
    Event event_;
    const StopSignal& stop_;
    UniqueFd fd_;
    uint16_t port_ = 0;
    int sessions_ = 0;
    std::mutex mu_;  // guards the running session's stop
    std::shared_ptr<StopSignal> current_;
    std::jthread session_;  // the running session (joined before the next starts)
    std::jthread thread_;
};

}  // namespace appliance
