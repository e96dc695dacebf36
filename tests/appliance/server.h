// The test appliance: an HTTPS listener answering from a scenario, a plain HTTP listener that
// serves the intermediate CA for issuer-URL fetches, and the files of its state folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/kv/error.h"
#include "common/kv/task_group.h"
#include "tests/appliance/certs.h"
#include "tests/appliance/dtls.h"
#include "tests/appliance/recorder.h"
#include "tests/appliance/scenario.h"
#include "tests/appliance/stream.h"
#include "tests/appliance/tunnel.h"

namespace appliance {

enum class CertMode { kSelf, kChain };

struct Options {
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 8443;  // 0 picks a free port, written to "port" in the state folder
    std::string issuerHost = "127.0.0.1";
    uint16_t issuerPort = 0;
    bool issuerListen = false;  // implied by the chain mode
    std::string scenarioPath;   // "" starts with an empty scenario
    std::string stateDir;
    CertMode certMode = CertMode::kSelf;
    LeafOptions leaf;
    std::string certFile;  // with keyFile: use this leaf instead of making one
    std::string keyFile;
    std::string clientCaFile;  // names of these CAs go into certificate requests
    int tlsMin = 0;            // TLS1_2_VERSION, TLS1_3_VERSION or 0 for the library's default
    int tlsMax = 0;
    std::string tunName;  // "" makes no TUN device: tunnel packets are dropped
    TunnelAddresses tunnel;
    DtlsOptions dtls;  // the DTLS listener beside the TLS one (none when its host is empty)
};

// Parses "host:port" or "[v6]:port".
kv::Result<std::pair<std::string, uint16_t>> ParseHostPort(const std::string& text);
// "1.2" or "1.3" to the OpenSSL version number.
kv::Result<int> ParseTlsVersion(const std::string& text);

// Accepts connections on one socket and runs each in a thread of its own; every thread is
// joined, finished ones as new connections come and the rest at Stop.
class Listener {
  public:
    using Handler = std::function<void(UniqueFd)>;
    static kv::Result<std::unique_ptr<Listener>> Bind(const std::string& host, uint16_t port);
    uint16_t Port() const { return port_; }
    void Start(Handler handler, const StopSignal& stop);
    void Join();
    ~Listener() { Join(); }

  private:
    void acceptLoop(const StopSignal& stop);

    UniqueFd fd_;
    uint16_t port_ = 0;
    Handler handler_;
    kv::TaskGroup connections_;  // declared before the accept thread: it outlives it
    std::jthread acceptThread_;
};

class Appliance {
  public:
    // Binds, makes or loads the certificates, writes the state folder, starts serving and
    // writes "ready" last.
    static kv::Result<std::unique_ptr<Appliance>> Start(const Options& options);
    ~Appliance() { Stop(); }

    // A new leaf (same names, new key); in chain mode signed by the same intermediate.
    kv::Result<std::string> RotateLeaf();
    void Stop();
    uint16_t Port() const;

  private:
    explicit Appliance(const Options& options);
    kv::Result<void> makeCertificates();
    kv::Result<void> installLeaf(CertAndKey leaf);
    std::shared_ptr<SSL_CTX> currentContext();
    kv::Result<void> writeState(const std::string& name, std::string_view data);

    void serveTls(UniqueFd fd);
    void serveIssuer(UniqueFd fd);
    // Runs one HTTP/1.1 connection; `handle` answers a request and says whether to go on.
    void serveHttp(Stream& stream, const std::function<bool(const HttpRequest&, RequestParser&)>& handle);
    // Runs a tunnel request on this connection; the connection ends with it.
    void serveTunnel(TlsStream& stream, const HttpRequest& req, std::string pending);
    void tunnelEvent(int session, nlohmann::ordered_json record);
    bool answer(Stream& stream, const HttpRequest& req, const Reply& reply);
    // A reply whose body is made while it is sent (fillBytes).
    bool answerFilled(Stream& stream, const HttpRequest& req, const Reply& reply, bool close);
    bool handleControl(Stream& stream, const HttpRequest& req);

    Options options_;
    StopSignal stop_;
    std::unique_ptr<ScenarioState> scenario_;
    std::unique_ptr<Recorder> requests_;
    std::unique_ptr<Recorder> issuerRequests_;
    std::unique_ptr<Listener> tls_;
    std::unique_ptr<Listener> issuer_;

    std::mutex certMu_;  // guards the certificates and the context; never held across I/O
    CertAndKey root_;
    CertAndKey intermediate_;
    std::string intermediateDer_;
    std::shared_ptr<SSL_CTX> context_;
    std::atomic<bool> stopped_{false};
    std::mutex connectionsMu_;  // numbers the HTTPS connections and writes "connections"
    int connections_ = 0;

    std::unique_ptr<TunDevice> tun_;
    std::unique_ptr<Recorder> tunnelEvents_;
    std::atomic<int> tunnelSessions_{0};
    std::mutex tunnelRunMu_;                  // held by the running session: one tunnel at a time
    std::mutex tunnelSlotMu_;                 // guards tunnelStop_
    std::shared_ptr<StopSignal> tunnelStop_;  // cuts the running session
    std::unique_ptr<DtlsListener> dtls_;      // declared last: stopped and joined first
};

}  // namespace appliance
