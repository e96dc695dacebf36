// Real peers for the client's tests: certificates made at test start, a small HTTP(S) server on
// 127.0.0.1 that records every request, and a child process owned by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "service/app/request/request.h"
#include "service/app/setting/setting.h"
#include "tests/support/testsupport.h"

namespace request::testpeer {

struct KeyCert {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    std::string Der() const;
    std::string Pem() const;
};

struct CertShape {
    std::string commonName = "appliance";
    std::vector<std::string> dns{};
    std::vector<std::string> ips{};
    bool ca = false;
    std::string issuerUrl{};  // CA Issuers URL of the Authority Information Access
    std::chrono::seconds validFor = std::chrono::hours(24 * 30);
};

// A P-256 key and a certificate signed by `issuer` (self-signed when null).
KeyCert MakeCert(const CertShape& want, const KeyCert* issuer = nullptr);

struct Recorded {
    std::string method;
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool Has(std::string_view name) const;
    std::string Header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::chrono::milliseconds delay{0};
};

struct ServerOptions {
    bool tls = true;
    int minVersion = TLS1_2_VERSION;
    int maxVersion = 0;
    int port = 0;  // 0: a free one
    // Keeps each connection for the next request; otherwise every reply says "Connection: close" and
    // the connection ends, so each request shows the certificate set last.
    bool keepAlive = false;
};

// Serves one connection at a time until destroyed.
class Server {
  public:
    using Handler = std::function<Reply(const Recorded&)>;
    Server(ServerOptions options, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The certificate shown from the next connection on: leaf with key, then the chain it sends.
    void SetCertificate(const KeyCert& leaf, const std::vector<KeyCert>& chain = {});
    int Port() const { return port_; }
    std::vector<Recorded> Requests() const;
    // Connections accepted so far.
    int Connections() const;

  private:
    void loop(std::stop_token stop);
    void serve(int fd);

    ServerOptions options_;
    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    std::shared_ptr<SSL_CTX> ctx_;
    std::vector<Recorded> requests_;
    int connections_ = 0;
    std::jthread thread_;
};

// The shared helpers, under the names these tests use.
using testsupport::FreePort;
using testsupport::TempDir;
using testsupport::WaitForPort;
using testsupport::WriteFile;

// The tests' client (a debug build, so the trace runs), built once for every test of the binary: a root
// CA of its own (the only trusted root), a settings file, a certificate cache and a device-id file that
// cannot be made, all in one temporary folder. The client follows the listeners of the tests' settings
// store.
struct World {
    TempDir dir;
    KeyCert root;
    std::string settingFile;
    std::string cacheDir;
    // The one port of "http" issuer URLs the client fetches (the tests' stand-in for port 80).
    int issuerPort = 0;
    std::unique_ptr<Client> client;
    std::unique_ptr<setting::Store> settings;
    static constexpr const char* kVersion = "1.2.3";
};
World& TheWorld();
// The client of TheWorld().
Client& TheClient();
// Replaces the settings file with `json`.
void WriteSettings(const std::string& json);

}  // namespace request::testpeer
