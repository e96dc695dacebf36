/*
 * Runs a test HTTPS server that answers from a scenario, with an optional plain HTTP issuer
 * listener, an optional DTLS listener and a tunnel mode. Start opens the recorders, binds the
 * sockets, makes the certificates, starts the accept loops and writes the ready file last. An
 * accepted connection gets its own thread, which goes through serveTls or serveIssuer into the
 * shared serveHttp loop, where a handler picks a reply and answer sends it. Connections share the
 * current SSL context under certMu_ and the tunnel slot under tunnelSlotMu_, and one StopSignal
 * ends the whole appliance.
 */
#include "tests/appliance/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/kv/files.h"

namespace appliance {
namespace {

// TLS requests whose path begins with this go to handleControl and never reach the scenario or the
// request log.
constexpr std::string_view kControlPrefix = "/__kvtest__/";
constexpr std::string_view kControlScenario = "/__kvtest__/scenario";
constexpr std::string_view kControlRotate = "/__kvtest__/rotate-cert";
constexpr std::string_view kControlTunnel = "/__kvtest__/tunnel";
constexpr std::string_view kControlTunnelDrop = "/__kvtest__/tunnel-drop";

// The tunnel-mode request and the header values it must carry.
constexpr std::string_view kTunnelMethod = "CONNECT";
constexpr std::string_view kTunnelTarget = "localhost:0";
constexpr std::string_view kTunnelProtocol = "2.0";
constexpr std::string_view kTunnelService = "KORAVEL";
constexpr std::string_view kIssuerPath = "/intermediate.der";

constexpr int kHandshakeTimeoutMs = 30000;
constexpr int kIdleTimeoutMs = 300000;
constexpr int kClientCertTimeoutMs = 10000;

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure on the same
// thread is not blamed on a leftover one.
std::string OpensslError(std::string_view what) {
    unsigned long code = ERR_get_error();
    char buf[256] = {};
    if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
    ERR_clear_error();
    return fmt::format("{}: {}", what, code != 0 ? buf : "unknown error");
}

// Whole microseconds divided by 1e6 give seconds with a fraction: 1500000 becomes 1.5.
double UnixNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

// An IPv6 host needs brackets in a URL, since its own colons would run into the port: ::1 becomes
// [::1].
std::string HostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Ignores case by lowering the header side alone, so name and value must be passed in lower case.
// The value is searched as a substring: "Keep-Alive, Close" holds "close".
bool HasHeaderValue(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
                    std::string_view value) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    for (const auto& [n, v] : headers) {
        if (lower(n) == name && lower(v).find(value) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Splits at "]:" when the text starts with a bracket and at the last colon otherwise: "[::1]:8443"
// gives "::1" and 8443. Port 0 is accepted and leaves the choice to the kernel in Bind. An empty
// host, an empty port or a port above 65535 fails.
kv::Result<std::pair<std::string, uint16_t>> ParseHostPort(const std::string& text) {
    std::string host;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find("]:");
        if (close == std::string::npos) return kv::Fail(fmt::format("bad address \"{}\"", text));
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return kv::Fail(fmt::format("bad address \"{}\" (want host:port)", text));
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first non-digit, so ptr must have reached the end; otherwise "80x"
    // would pass as 80.
    if (ec != std::errc() || ptr != portText.data() + portText.size() || port > 65535 || host.empty()) {
        return kv::Fail(fmt::format("bad address \"{}\"", text));
    }
    return std::make_pair(host, static_cast<uint16_t>(port));
}

kv::Result<int> ParseTlsVersion(const std::string& text) {
    if (text == "1.2") return TLS1_2_VERSION;
    if (text == "1.3") return TLS1_3_VERSION;
    return kv::Fail(fmt::format("bad TLS version \"{}\" (want 1.2 or 1.3)", text));
}

// ---- Listener

kv::Result<std::unique_ptr<Listener>> Listener::Bind(const std::string& host, uint16_t port) {
    // Has room for either address family; a colon in the host selects IPv6. inet_pton takes
    // numeric addresses alone, so a name such as localhost is refused.
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    int family = AF_INET;
    if (host.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1)
            return kv::Fail("bad IPv6 address " + host);
        addrLen = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return kv::Fail("bad IPv4 address " + host);
        addrLen = sizeof(sockaddr_in);
    }
    // Non-blocking, so that accept4 returns EAGAIN instead of hanging the loop when a waiting
    // connection has gone by the time it is called.
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return kv::FailErrno("socket", errno);
    // Lets a restarted appliance bind a fixed port again while old connections still sit in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
        return kv::FailErrno(fmt::format("cannot bind {}:{}", host, port), errno);
    }
    if (::listen(fd.Get(), 128) != 0) return kv::FailErrno("listen", errno);
    // Reads the address back, because with port 0 the kernel has chosen the real port and port_
    // must hold that one.
    socklen_t len = sizeof(addr);
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    auto listener = std::unique_ptr<Listener>(new Listener());
    listener->port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    listener->fd_ = std::move(fd);
    return listener;
}

// The thread keeps references to stop and to this listener, so both must outlive it.
void Listener::Start(Handler handler, const StopSignal& stop) {
    handler_ = std::move(handler);
    acceptThread_ = std::jthread([this, &stop] { acceptLoop(stop); });
}

void Listener::acceptLoop(const StopSignal& stop) {
    for (;;) {
        // The time limit makes the loop come round on a quiet listener too, so that Reap still
        // runs; a timeout is not kOk and simply starts the next wait.
        IoStatus st = WaitFd(fd_.Get(), POLLIN, stop, 1000);
        connections_.Reap();
        if (st == IoStatus::kStopped) break;
        if (st != IoStatus::kOk) continue;
        int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            // Out of descriptors or a connection reset before accept: back off a little.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) stop.Sleep(50);
            continue;
        }
        // Sends small writes at once instead of letting Nagle's algorithm hold them back.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto conn = std::make_shared<UniqueFd>(c);
        try {
            connections_.Spawn([this, conn] {
                try {
                    handler_(std::move(*conn));
                } catch (const std::exception&) {
                    // One broken connection never takes the appliance down.
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: drop this connection (closed with `conn`), keep serving the others.
        }
    }
    // Connection threads use handler_ of this listener, so the accept thread waits for them before
    // it ends; Join therefore covers them too.
    connections_.Wait();
}

void Listener::Join() {
    if (acceptThread_.joinable()) acceptThread_.join();
}

// ---- Appliance

Appliance::Appliance(const Options& options) : options_(options) {}

// A failing step returns its error with the ready file absent, since that file is removed early
// and written last. A test that waits for it can then read the port and certificate files.
kv::Result<std::unique_ptr<Appliance>> Appliance::Start(const Options& options) {
    if (options.stateDir.empty()) return kv::Fail("a state folder is needed");
    auto app = std::unique_ptr<Appliance>(new Appliance(options));
    if (auto ok = kv::MakeDirs(options.stateDir, 0755); !ok) return std::unexpected(ok.error());
    ::unlink((options.stateDir + "/ready").c_str());

    Scenario scenario;
    if (!options.scenarioPath.empty()) {
        auto text = kv::ReadFile(options.scenarioPath);
        if (!text) return std::unexpected(kv::Wrap("cannot read the scenario", text.error()));
        auto parsed = ParseScenario(*text);
        if (!parsed) return std::unexpected(parsed.error());
        scenario = std::move(*parsed);
    } else {
        // Parsing an empty object, rather than using a bare Scenario, gives the same result as a
        // scenario file with no members.
        auto parsed = ParseScenario("{}");
        scenario = std::move(*parsed);
    }
    app->scenario_ = std::make_unique<ScenarioState>(std::move(scenario));

    auto requests = Recorder::Open(options.stateDir + "/requests.jsonl");
    if (!requests) return std::unexpected(requests.error());
    app->requests_ = std::move(*requests);

    auto tunnelEvents = Recorder::Open(options.stateDir + "/tunnel.jsonl");
    if (!tunnelEvents) return std::unexpected(tunnelEvents.error());
    app->tunnelEvents_ = std::move(*tunnelEvents);
    // Tries the tunnel options once and drops the result, so that bad ones fail at start;
    // serveTunnel builds its own config for each session.
    if (auto config = MakePppConfig(options.tunnel, {}); !config) return std::unexpected(config.error());
    if (!options.tunName.empty()) {
        auto tun = TunDevice::Open(options.tunName, options.tunnel);
        if (!tun) return std::unexpected(tun.error());
        app->tun_ = std::move(*tun);
    }

    auto tls = Listener::Bind(options.listenHost, options.listenPort);
    if (!tls) return std::unexpected(tls.error());
    app->tls_ = std::move(*tls);
    bool issuerListen = options.issuerListen || options.certMode == CertMode::kChain;
    // The issuer is bound before any certificate is made, because the leaf options carry its URL
    // and with port 0 the port is known only after Bind. If the kernel gives 40001, that number
    // goes into the URL. The URL is set in the appliance's own copy of the options, which
    // makeCertificates and RotateLeaf read.
    if (issuerListen) {
        auto issuer = Listener::Bind(options.issuerHost, options.issuerPort);
        if (!issuer) return std::unexpected(issuer.error());
        app->issuer_ = std::move(*issuer);
        auto issuerRequests = Recorder::Open(options.stateDir + "/issuer-requests.jsonl");
        if (!issuerRequests) return std::unexpected(issuerRequests.error());
        app->issuerRequests_ = std::move(*issuerRequests);
        app->options_.leaf.issuerUrl =
            fmt::format("http://{}:{}{}", HostForUrl(options.issuerHost), app->issuer_->Port(), kIssuerPath);
    }

    if (auto ok = app->makeCertificates(); !ok) return std::unexpected(ok.error());
    if (auto ok = app->writeState("port", fmt::format("{}\n", app->tls_->Port())); !ok)
        return std::unexpected(ok.error());
    if (app->issuer_) {
        if (auto ok = app->writeState("issuer-port", fmt::format("{}\n", app->issuer_->Port())); !ok) {
            return std::unexpected(ok.error());
        }
    }

    // The handlers hold a raw pointer. The object lives on the heap and keeps its address when the
    // unique_ptr is returned, but it must not be destroyed while these threads run.
    Appliance* self = app.get();
    app->tls_->Start([self](UniqueFd fd) { self->serveTls(std::move(fd)); }, app->stop_);
    if (app->issuer_)
        app->issuer_->Start([self](UniqueFd fd) { self->serveIssuer(std::move(fd)); }, app->stop_);
    if (!options.dtls.host.empty()) {
        // Passes a function instead of a context, so that a call made after RotateLeaf gives the
        // new one. Without a TUN device the descriptor is -1.
        auto dtls = DtlsListener::Start(
            options.dtls, [self] { return self->currentContext(); }, app->tun_ ? app->tun_->Fd() : -1,
            *app->requests_, [self](int session, nlohmann::ordered_json e) { self->tunnelEvent(session, std::move(e)); },
            app->stop_);
        if (!dtls) return std::unexpected(dtls.error());
        app->dtls_ = std::move(*dtls);
        if (auto ok = app->writeState("dtls-port", fmt::format("{}\n", app->dtls_->Port())); !ok)
            return std::unexpected(ok.error());
    }
    if (auto ok = app->writeState("ready", "ready\n"); !ok) return std::unexpected(ok.error());
    return app;
}

uint16_t Appliance::Port() const {
    return tls_->Port();
}

void Appliance::Stop() {
    // The exchange lets one caller do the shutdown; a later or concurrent call returns at once,
    // without waiting for the first to finish.
    if (stopped_.exchange(true)) return;
    // Must come before the joins: the accept loops leave on this signal, and Join would otherwise
    // wait for ever.
    stop_.Trigger();
    if (tls_) tls_->Join();
    if (issuer_) issuer_->Join();
    dtls_.reset();
}

kv::Result<void> Appliance::writeState(const std::string& name, std::string_view data) {
    return kv::WriteFileAtomic(options_.stateDir + "/" + name, data, 0644);
}

// Naming either a certificate or a key file loads the pair from disk. Otherwise chain mode makes a
// root, an intermediate and a leaf under it, and the remaining mode makes a leaf with no issuer.
// Loading from disk skips the chain even in chain mode, so intermediateDer_ stays empty and the
// issuer's fixed path answers 404.
kv::Result<void> Appliance::makeCertificates() {
    if (!options_.certFile.empty() || !options_.keyFile.empty()) {
        auto loaded = LoadCertAndKey(options_.certFile, options_.keyFile);
        if (!loaded) return std::unexpected(loaded.error());
        return installLeaf(std::move(*loaded));
    }
    if (options_.certMode == CertMode::kChain) {
        auto root = MakeCa("Koravel Test Root CA", nullptr, "");
        if (!root) return std::unexpected(root.error());
        root_ = std::move(*root);
        auto intermediate = MakeCa("Koravel Test Intermediate CA", &root_, "");
        if (!intermediate) return std::unexpected(intermediate.error());
        intermediate_ = std::move(*intermediate);
        intermediateDer_ = ToDer(intermediate_.cert.get());
        if (auto ok = writeState("root.pem", ToPem(root_.cert.get())); !ok) return ok;
        if (auto ok = writeState("intermediate.pem", ToPem(intermediate_.cert.get())); !ok) return ok;
        if (auto ok = writeState("intermediate.der", intermediateDer_); !ok) return ok;
    }
    auto leaf = MakeLeaf(options_.leaf, intermediate_.cert ? &intermediate_ : nullptr);
    if (!leaf) return std::unexpected(leaf.error());
    return installLeaf(std::move(*leaf));
}

// Builds a complete context aside, then writes the leaf files and swaps the context in under
// certMu_. An early return keeps the old context in service, and connections already open keep the
// one they began with.
kv::Result<void> Appliance::installLeaf(CertAndKey leaf) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return kv::Fail(OpensslError("SSL_CTX_new"));
    // Zero means not set: the minimum falls back to TLS 1.2, and the maximum is left to OpenSSL.
    SSL_CTX_set_min_proto_version(ctx.get(), options_.tlsMin != 0 ? options_.tlsMin : TLS1_2_VERSION);
    if (options_.tlsMax != 0) SSL_CTX_set_max_proto_version(ctx.get(), options_.tlsMax);
    // Only the leaf is sent, never its issuers: a client must build the chain itself.
    if (SSL_CTX_use_certificate(ctx.get(), leaf.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), leaf.key.get()) != 1) {
        return kv::Fail(OpensslError("installing the leaf"));
    }
    // With neither session cache nor tickets a client cannot resume an old session, so a new
    // connection makes a full handshake and meets the current leaf.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    if (!options_.clientCaFile.empty()) {
        // These names go out with a certificate request to tell the client which issuers to choose
        // from; they are not loaded as trust anchors. The context takes ownership of the list.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options_.clientCaFile.c_str());
        if (names == nullptr) return kv::Fail(OpensslError("cannot read " + options_.clientCaFile));
        SSL_CTX_set_client_CA_list(ctx.get(), names);
    }

    std::string pem = ToPem(leaf.cert.get());
    std::string der = ToDer(leaf.cert.get());
    std::string thumbprint = Thumbprint(leaf.cert.get());
    std::string keyPem = KeyToPem(leaf.key.get());
    // Held over the file writes and the swap together, so that two rotations at once cannot mix
    // their files or leave one leaf on disk and the other in use.
    std::lock_guard lock(certMu_);
    if (auto ok = writeState("leaf.pem", pem); !ok) return ok;
    if (auto ok = writeState("leaf.der", der); !ok) return ok;
    if (auto ok = kv::WriteFileAtomic(options_.stateDir + "/leaf.key", keyPem, 0600); !ok) return ok;
    if (auto ok = writeState("thumbprint.txt", thumbprint + "\n"); !ok) return ok;
    // Comes last, so that the files already describe the new leaf when a connection can first get
    // it.
    context_ = std::move(ctx);
    return {};
}

// Makes a new leaf from the same options and issuer, and takes its thumbprint before the leaf is
// moved away. certMu_ is let go before installLeaf, which locks it again.
kv::Result<std::string> Appliance::RotateLeaf() {
    CertAndKey* issuer = nullptr;
    {
        std::lock_guard lock(certMu_);
        if (intermediate_.cert) issuer = &intermediate_;  // set once at start, never replaced
    }
    auto leaf = MakeLeaf(options_.leaf, issuer);
    if (!leaf) return std::unexpected(leaf.error());
    std::string thumbprint = Thumbprint(leaf->cert.get());
    if (auto ok = installLeaf(std::move(*leaf)); !ok) return std::unexpected(ok.error());
    return thumbprint;
}

std::shared_ptr<SSL_CTX> Appliance::currentContext() {
    std::lock_guard lock(certMu_);
    return context_;
}

// Takes a connection from its handshake to its last request. Control requests branch off first, so
// they use up no scenario reply and leave no record. Other requests, a tunnel request too, are
// picked, recorded and then answered, so a tunnel request can also advance a route that matches
// it.
void Appliance::serveTls(UniqueFd fd) {
    int connection = 0;
    {
        // Every accepted connection counts, whether or not its handshake succeeds.
        std::lock_guard lock(connectionsMu_);
        // The file is written under the same lock as the count; otherwise a slower thread could
        // put back an older number.
        connection = ++connections_;
        (void)writeState("connections", fmt::format("{}\n", connection));
    }
    std::shared_ptr<SSL_CTX> ctx = currentContext();
    SSL* ssl = SSL_new(ctx.get());
    if (ssl == nullptr) return;
    if (scenario_->RequireClientCertGlobally()) {
        // Ask, but let the handshake go on without one, so the record shows what the client did.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    TlsStream stream(std::move(fd), ssl, stop_);
    if (stream.Handshake(kHandshakeTimeoutMs) != IoStatus::kOk) return;
    serveHttp(stream, [&](const HttpRequest& req, RequestParser& parser) {
        if (req.path.starts_with(kControlPrefix)) return handleControl(stream, req);
        bool tunnel = req.method == kTunnelMethod && req.target == kTunnelTarget;
        Pick pick = scenario_->Choose(req.method, req.path, req.query, req.body);
        // Asked for before the record is built, so that a certificate sent now shows in
        // clientCert. The request is recorded and answered whatever the outcome.
        if (pick.requireClientCert) stream.RequestClientCertificate(kClientCertTimeoutMs);
        nlohmann::ordered_json record = RequestRecord(req, UnixNow());
        record["connection"] = connection;
        record["tls"] = stream.Protocol();
        record["sni"] = stream.ServerName();
        if (X509* peer = stream.PeerCertificate()) {
            record["clientCert"] = {{"subject", SubjectText(peer)}, {"thumbprint", Thumbprint(peer)}};
        } else {
            record["clientCert"] = nullptr;
        }
        // Comes before the answer, so that by the time a client has its reply the request has been
        // handed to the recorder.
        requests_->Write(record);
        if (tunnel) {
            // Bytes the client sent right behind the request may already sit in the parser; they
            // belong to the tunnel and would be lost if not passed on.
            serveTunnel(stream, req, parser.TakeBuffered());
            return false;
        }
        return answer(stream, req, pick.reply);
    });
}

// A matching issuer route wins, which lets a scenario replace or break the intermediate; otherwise
// a GET or HEAD of the fixed path gets the DER made at start. The pick's client certificate flag
// is not used here, as the stream is plain.
void Appliance::serveIssuer(UniqueFd fd) {
    PlainStream stream(std::move(fd), stop_);
    serveHttp(stream, [&](const HttpRequest& req, RequestParser&) {
        Pick pick = scenario_->ChooseIssuer(req.method, req.path, req.query);
        issuerRequests_->Write(RequestRecord(req, UnixNow()));
        if (pick.matched) return answer(stream, req, pick.reply);
        Reply reply;
        if ((req.method == "GET" || req.method == "HEAD") && req.path == kIssuerPath) {
            std::lock_guard lock(certMu_);
            reply.body = intermediateDer_;
            reply.headers.emplace_back("Content-Type", "application/pkix-cert");
        } else {
            reply.status = 404;
            reply.body = "not found";
            reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        }
        if (reply.body.empty()) reply.status = 404;  // no chain was made
        return answer(stream, req, reply);
    });
}

// Handles requests in turn until handle returns false, the input is malformed, or a read fails or
// times out. handle also gets the parser, so that it can take over bytes already buffered.
void Appliance::serveHttp(Stream& stream,
                          const std::function<bool(const HttpRequest&, RequestParser&)>& handle) {
    RequestParser parser;
    char buf[16384];
    for (;;) {
        HttpRequest req;
        // Tries the buffer before the socket, since one read can bring several pipelined requests;
        // reading first could wait for bytes that are already here.
        ParseStatus st = parser.Next(req);
        if (st == ParseStatus::kDone) {
            if (!handle(req, parser)) return;
            continue;
        }
        if (st == ParseStatus::kBadRequest || st == ParseStatus::kTooLarge) {
            // After bad input the start of the next request cannot be found, so the connection
            // ends with this reply.
            int status = st == ParseStatus::kBadRequest ? 400 : 431;
            stream.WriteAll(
                BuildResponse(status, {{"Content-Type", "text/plain"}}, ReasonPhrase(status), true));
            stream.Shutdown();
            return;
        }
        size_t got = 0;
        if (stream.Read(buf, sizeof(buf), got, kIdleTimeoutMs) != IoStatus::kOk) return;
        parser.Append(std::string_view(buf, got));
    }
}

// Returns whether the connection can carry another request. The delay comes before the fault:
// "close" with delayMs 5 waits 5 ms and then drops the connection. A stop during the delay ends it
// without a reply.
bool Appliance::answer(Stream& stream, const HttpRequest& req, const Reply& reply) {
    if (reply.delayMs > 0 && !stop_.Sleep(reply.delayMs)) return false;
    switch (reply.fault) {
        case Fault::kClose:
            return false;  // dropping the stream closes the socket without a reply or close_notify
        case Fault::kStall: {
            // Keep the connection and read (and drop) whatever comes until the client gives up.
            char buf[4096];
            size_t got = 0;
            while (stream.Read(buf, sizeof(buf), got, -1) == IoStatus::kOk) {
            }
            return false;
        }
        case Fault::kNone:
            break;
    }
    bool close = req.WantsClose() || HasHeaderValue(reply.headers, "connection", "close");
    if (reply.fillBytes) return answerFilled(stream, req, reply, close);
    // The HEAD case below cuts the body's length off the end, so it relies on BuildResponse
    // putting the body last and unchanged.
    std::string bytes = BuildResponse(reply.status, reply.headers, reply.body, close);
    // A HEAD reply keeps the Content-Length a GET would get, without the body.
    if (req.method == "HEAD") bytes.resize(bytes.size() - reply.body.size());
    if (stream.WriteAll(bytes) != IoStatus::kOk) return false;
    if (close) {
        stream.Shutdown();
        return false;
    }
    return true;
}

// Sends the body in pieces of at most 16 KiB cut from one buffer, so its size costs no memory. For
// 40000 bytes without gzip the pieces are 16384, 16384 and 7232, under a length of 40000. A HEAD
// request gets the head alone.
bool Appliance::answerFilled(Stream& stream, const HttpRequest& req, const Reply& reply, bool close) {
    constexpr size_t kPiece = 16384;
    const long long total = *reply.fillBytes;
    const bool endless = total < 0;
    // The final length of an endless or compressed body is not known when the head goes out, so
    // these are chunked and length stays empty.
    const bool chunked = endless || reply.gzip;
    std::optional<long long> length;
    if (!chunked) length = total;
    if (stream.WriteAll(BuildHead(reply.status, reply.headers, length, close)) != IoStatus::kOk) return false;
    if (req.method != "HEAD") {
        const std::string piece(kPiece, 'A');
        GzipStream gz;
        auto send = [&](std::string_view data) {
            // The compressor can take input and give nothing out yet. Sent as a chunk, that would
            // be the zero-length chunk which ends the body.
            if (data.empty()) return true;
            if (!chunked) return stream.WriteAll(data) == IoStatus::kOk;
            return stream.WriteAll(Chunk(data)) == IoStatus::kOk;
        };
        // Written until done, until a write fails (the client went away) or the appliance stops.
        for (long long left = total; endless || left > 0;) {
            // Leaving here skips the remaining bytes or the last chunk, so the client sees a body
            // cut short and not a complete one.
            if (stop_.Triggered()) return false;
            size_t n = endless ? kPiece : static_cast<size_t>(std::min<long long>(left, kPiece));
            std::string_view data(piece.data(), n);
            if (!(reply.gzip ? send(gz.Add(data)) : send(data))) return false;
            left -= static_cast<long long>(n);
            if (reply.chunkDelayMs > 0 && !stop_.Sleep(reply.chunkDelayMs)) return false;
        }
        // Gives out what the compressor still holds, so it must come before the last chunk.
        if (reply.gzip && !send(gz.Finish())) return false;
        if (chunked && stream.WriteAll(kLastChunk) != IoStatus::kOk) return false;
    }
    if (close) {
        stream.Shutdown();
        return false;
    }
    return true;
}

// Replies in JSON through answer, as scenario replies do. The method is checked before the path,
// so a GET of an unknown control path gives 405, not 404. A body that does not parse gives 400 and
// leaves the present scenario or tunnel settings as they were.
bool Appliance::handleControl(Stream& stream, const HttpRequest& req) {
    Reply reply;
    reply.headers.emplace_back("Content-Type", "application/json");
    auto fail = [&](int status, const std::string& text) {
        reply.status = status;
        // The message may quote request bytes that are not valid UTF-8; the replace handler
        // substitutes them, where the default one would throw.
        reply.body =
            nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (req.method != "POST") {
        fail(405, "use POST");
    } else if (req.path == kControlScenario) {
        auto parsed = ParseScenario(req.body);
        if (parsed) {
            scenario_->Replace(std::move(*parsed));
            reply.body = "{}";
        } else {
            fail(400, parsed.error().message);
        }
    } else if (req.path == kControlTunnel) {
        auto parsed = ParseTunnelSettings(req.body);
        if (parsed) {
            scenario_->ReplaceTunnel(std::move(*parsed));
            reply.body = "{}";
        } else {
            fail(400, parsed.error().message);
        }
    } else if (req.path == kControlTunnelDrop) {
        // Copied under the lock and triggered outside it; the shared_ptr keeps the signal alive if
        // the session ends meanwhile. The reply does not wait for the session to end, and
        // "dropped" is false when the slot is empty.
        std::shared_ptr<StopSignal> running;
        {
            std::lock_guard lock(tunnelSlotMu_);
            running = tunnelStop_;
        }
        if (running) running->Trigger();
        reply.body = nlohmann::json{{"dropped", running != nullptr}}.dump();
    } else if (req.path == kControlRotate) {
        auto thumbprint = RotateLeaf();
        if (thumbprint) {
            reply.body = nlohmann::json{{"thumbprint", *thumbprint}}.dump();
        } else {
            fail(500, thumbprint.error().message);
        }
    } else {
        fail(404, "unknown control request");
    }
    return answer(stream, req, reply);
}

// Puts time and session at the front of the line; a field of the same name in the record would
// overwrite them.
void Appliance::tunnelEvent(int session, nlohmann::ordered_json record) {
    nlohmann::ordered_json line = {{"time", UnixNow()}, {"session", session}};
    line.update(record);
    tunnelEvents_->Write(line);
}

// Checks the request, takes the one tunnel slot, runs the session and records its end. Settings
// are drawn before the checks, so a refused request also counts towards `times`. Refusals come
// before the slot is touched and so never cut a running session.
void Appliance::serveTunnel(TlsStream& stream, const HttpRequest& req, std::string pending) {
    TunnelSettings settings = scenario_->ChooseTunnel();
    int session = ++tunnelSessions_;
    auto refuse = [&](const std::string& reason, const char* event) {
        tunnelEvent(session, {{"event", event}, {"reason", reason}});
        stream.WriteAll(BuildResponse(403, {{"Content-Type", "text/plain"}}, reason, true));
        stream.Shutdown();
    };
    // The first failed check gives the reason. When the settings hold no session id, any non-empty
    // Proxy-Authorization passes.
    std::string problem;
    if (req.Header("x-sslvpn-protocol") != kTunnelProtocol) {
        problem = "X-SSLVPN-PROTOCOL is not 2.0";
    } else if (req.Header("x-sslvpn-service") != kTunnelService) {
        problem = "X-SSLVPN-SERVICE is not KORAVEL";
    } else if (req.Header("proxy-authorization").empty()) {
        problem = "no session id in Proxy-Authorization";
    } else if (settings.session && req.Header("proxy-authorization") != *settings.session) {
        problem = "unknown session id";
    }
    if (!problem.empty()) return refuse(problem, "refused");
    if (settings.fault == TunnelFault::kForbidden) return refuse("forbidden", "fault");

    auto config = MakePppConfig(options_.tunnel, settings);
    if (!config) return refuse(config.error().message, "refused");

    // A newer request takes over: the running session is cut and waited for.
    auto mine = std::make_shared<StopSignal>();
    {
        std::lock_guard lock(tunnelSlotMu_);
        // This only signals the old session; the wait is the lock on tunnelRunMu_ below. The slot
        // lock must be released before that wait, because the old session takes it once more to
        // finish.
        if (tunnelStop_) tunnelStop_->Trigger();
        tunnelStop_ = mine;
    }
    std::lock_guard run(tunnelRunMu_);
    // With three requests in quick succession, the third can trigger the second while it still
    // waits for the lock; the second then leaves with no reply and no "accepted" event.
    if (mine->Triggered() || stop_.Triggered()) return;
    const char* fault = settings.fault == TunnelFault::kSilent                   ? "silent"
                        : settings.fault == TunnelFault::kCloseDuringNegotiation ? "closeDuringNegotiation"
                                                                                 : "none";
    tunnelEvent(session, {{"event", "accepted"}, {"fault", fault}, {"dropAfterMs", settings.dropAfterMs}});
    PppPeer peer(*config, [&](nlohmann::ordered_json e) { tunnelEvent(session, std::move(e)); });
    TunnelCounters counters;
    // Two signals are passed: stop_ for the whole appliance, and mine for this session, triggered
    // by a newer request or by tunnel-drop.
    TunnelIo io{stream, pending, tun_ ? tun_->Fd() : -1, stop_, *mine};
    std::string reason = RunTunnel(io, settings, peer, counters);
    tunnelEvent(session, {{"event", "closed"},
                          {"reason", reason},
                          {"framesIn", counters.framesIn},
                          {"framesOut", counters.framesOut},
                          {"packetsToTun", counters.packetsToTun},
                          {"packetsFromTun", counters.packetsFromTun}});
    std::lock_guard lock(tunnelSlotMu_);
    // A newer request may have put its own signal in the slot by now; clearing that one would put
    // its session out of reach of tunnel-drop and of the next takeover.
    if (tunnelStop_ == mine) tunnelStop_.reset();
    // Returning drops the stream without close_notify, as a broken link would.
}

}  // namespace appliance
