#include "service/app/request/request.h"

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/app/request/client.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace request {

namespace {

constexpr const char* kUserAgentFormat = "Veltrane Koravel for {} {} ({})";
constexpr const char* kPlatform = "Linux";
constexpr const char* kArch = "x86_64";

}  // namespace

Client::Client(ClientOptions options) : state_(std::make_unique<detail::ClientState>()) {
    state_->options = std::move(options);
}

Client::~Client() = default;

void Client::Init(bool debug, const std::string& version, const std::optional<setting::Config>& config) {
    auto& c = *state_;
    std::call_once(c.once, [&] {
        // OpenSSL writes to its sockets with write(): a peer that has gone must give an error, never
        // a SIGPIPE that ends the process (libcurl is told not to touch signals).
        std::signal(SIGPIPE, SIG_IGN);
        detail::curlGlobalInit();
        auto id = info::GetDeviceId();
        c.deviceId = id ? *id : std::string();
        c.debugOn = debug;
        c.version = version;
        c.userAgent = fmt::format(kUserAgentFormat, kPlatform, version, kArch);
        SetTlsConf(GetDefaultTlsConf());
        detail::refreshProxy(c, config);
        c.certCache = c.options.certCacheDir.empty()
                          ? NewCertCache(kCacheFolderName, c.options.issuerFetch)
                          : std::make_unique<CertCache>(c.options.certCacheDir, c.options.issuerFetch);
        c.initialized = true;
    });
}

void Client::SetServer(const std::string& server) {
    auto& c = *state_;
    {
        std::vector<detail::PooledHandle> dropped;  // closed after the lock is released
        std::lock_guard lock(c.mu);
        if (c.server != server) dropped = detail::dropConnectionsLocked(c);
        c.server = server;
    }
    logger::Debugf("The http server before connected is: {}\n", mask::ForLog(server));
}

void Client::SetIPServer(const std::string& ipServer) {
    auto& c = *state_;
    {
        std::lock_guard lock(c.mu);
        c.ipServer = ipServer;
    }
    logger::Debugf("The http server after connected is: {}\n", mask::ForLog(ipServer));
}

std::string Client::UserAgent() const {
    return state_->userAgent;
}

void Client::DropConnections() {
    auto& c = *state_;
    std::vector<detail::PooledHandle> dropped;  // closed after the lock is released
    std::lock_guard lock(c.mu);
    dropped = detail::dropConnectionsLocked(c);
}

void Client::ClearCookies() {
    state_->cookieJar.Clear();
    logger::Debugf("Clear all cookies\n");
}

Request Client::NewRequest() {
    return Request(*state_);
}

}  // namespace request
