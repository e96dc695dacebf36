// The libcurl side of an exchange: the callbacks of a hop (headers, body, the one send, progress,
// TLS check, dialer, debug trace), the handle's options for a hop and what the handle tells after it.
// What a hop sends and what its reply leads to is exchange.cpp.
#include "service/app/request/transfer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/app/request/body_sink.h"
#include "service/app/request/client.h"
#include "service/app/request/proxy_rules.h"
#include "service/pkg/logger/logger.h"

namespace request::detail {

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        hop->headers.clear();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            hop->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
            hop->reason = rest.size() > 4 ? trim(rest.substr(4)) : std::string();
        }
        curl_tlssessioninfo* info = nullptr;
        if (curl_easy_getinfo(hop->handle, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
            info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
            if (X509* cert = SSL_get1_peer_certificate(static_cast<SSL*>(info->internals)))
                hop->peer = std::shared_ptr<X509>(cert, X509_free);
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        hop->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return size * count;
}

// Bytes after decoding: the bound counts what would be held, whatever came over the wire.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    return hop->sink->Take(hop->headers, data, size * count) ? size * count : 0;
}

// Runs before the request goes out on a connection. libcurl would send it again on a fresh
// connection when a kept one closed without a reply; the client makes no retries, so the exchange
// fails as it would on a connection of its own (the caller sees the appliance's silence).
int onPrereq(void* user, char*, char*, int, int) {
    auto* hop = static_cast<Hop*>(user);
    if (++hop->sends > 1) {
        hop->replayRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* hop = static_cast<Hop*>(user);
    return hop->ctx.Done() || hop->cut.stop_requested() ? 1 : 0;
}

// Called for every new connection (never for a kept one): its own check state.
CURLcode onSslCtx(CURL*, void* sslCtx, void* user) {
    auto* hop = static_cast<Hop*>(user);
    auto state = std::make_shared<VerifyState>();
    state->client = hop->client;
    state->server = hop->server;
    state->tls = hop->tls;
    hop->verify = state;
    configureSslCtx(static_cast<SSL_CTX*>(sslCtx), std::move(state));
    return CURLE_OK;
}

// The dialer: a TCP connect bounded by 5 seconds and by the request's context.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* hop = static_cast<Hop*>(user);
    kv::UniqueFd owned(::socket(addr->family, addr->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, addr->protocol));
    if (!owned) {
        hop->dialError = fmt::format("dial tcp: {}", kv::ErrnoText(errno));
        return CURL_SOCKET_BAD;
    }
    const int fd = owned.Get();
    auto fail = [&](std::string text) {
        owned.Reset();
        hop->dialError = std::move(text);
        return CURL_SOCKET_BAD;
    };
    if (::connect(fd, &addr->addr, addr->addrlen) != 0) {
        if (errno != EINPROGRESS) return fail(fmt::format("dial tcp: {}", kv::ErrnoText(errno)));
        auto limit = Context::Clock::now() + kDialTimeout;
        for (;;) {
            if (auto err = hop->ctx.Err()) return fail(err->message);
            if (hop->cut.stop_requested()) return fail(kErrContextCanceled);
            auto now = Context::Clock::now();
            if (now >= limit) return fail("dial tcp: i/o timeout");
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(fmt::format("dial tcp: {}", kv::ErrnoText(errno)));
            if (n == 0) continue;
            int soError = 0;
            socklen_t len = sizeof soError;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            if (soError != 0) return fail(fmt::format("dial tcp: {}", kv::ErrnoText(soError)));
            break;
        }
    }
    hop->dialError.reset();
    return owned.Release();  // libcurl closes it from here on
}

int onSockopt(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}

// The debug trace: texts and header lines; never bodies, cookies or credentials.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
    std::string_view text(data, size);
    const char* dir = type == CURLINFO_HEADER_OUT ? "> " : type == CURLINFO_HEADER_IN ? "< " : "* ";
    std::string out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string clean = trim(line);
        if (clean.empty()) continue;
        if (type != CURLINFO_TEXT) {
            auto colon = clean.find(':');
            std::string name = colon == std::string::npos ? std::string() : clean.substr(0, colon);
            for (const char* hidden : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"}) {
                if (equalsNoCase(name, hidden)) clean = name + ": [hidden]";
            }
        }
        out += dir + clean + "\n";
    }
    if (!out.empty()) logger::DebugLines(out);
    return 0;
}

// The options of every hop: the URL, HTTP/1.1 over http or https only, no redirect followed by
// libcurl, the callbacks over `hop`, and the TLS settings.
void setHopOptions(CURL* h, Hop& hop, const std::string& url) {
    const TlsConfig& tls = *hop.tls;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, hop.errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSockopt);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);

    // TLS: our hook decides (the library's verification stays on so that the hook's refusal ends
    // the handshake); the host name is checked by the hook; no session resumption, so the hook
    // sees every handshake.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    long maxVersion = tls.tls12Only ? static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2)
                                    : static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | maxVersion);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &hop);
}

// The proxy is always set explicitly, so the environment's proxy variables never apply.
void setProxy(CURL* h, const InstalledProxy* proxy, const std::string& url, HopHandle& set) {
    if (proxy) set.proxy = ProxyConfig(proxy->rules).ProxyForURL(url);
    curl_easy_setopt(h, CURLOPT_PROXY, set.proxy ? set.proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (set.proxy) {
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (proxy->hasCredentials) {
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
        }
        set.proxyHeaders.reset(curl_slist_append(nullptr, "Proxy-Connection: Keep-Alive"));
        curl_easy_setopt(h, CURLOPT_PROXYHEADER, set.proxyHeaders.get());
        curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    }
}

// The IP switch changes only the connection's target to `ipServer`; the name in the URL stays the
// one sent and checked. Returns the list that must live as long as the transfer (none when
// `ipServer` is no host and port).
SlistPtr setConnectTo(CURL* h, const UrlParts& url, const std::string& ipServer) {
    SlistPtr connectTo;
    std::string port = effectivePort(url);
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    auto target = splitHostPort(ipServer);
    if (target) {
        std::string targetHost =
            target->first.find(':') != std::string::npos ? "[" + target->first + "]" : target->first;
        std::string entry = fmt::format("{}:{}:{}:{}", host, port, targetHost, target->second);
        connectTo.reset(curl_slist_append(nullptr, entry.c_str()));
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
    }
    return connectTo;
}

// Sets `headers` on the hop; the list returned must live as long as the transfer.
SlistPtr setHeaders(CURL* h, const HeaderList& headers) {
    SlistPtr list;
    // An empty value is written "Name;" so that the header is sent empty rather than removed.
    for (const auto& [name, value] : headers)
        list.reset(
            curl_slist_append(list.release(), (value.empty() ? name + ";" : name + ": " + value).c_str()));
    list.reset(curl_slist_append(list.release(), "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    return list;
}

// The method and the body (a POST without one sends an empty body).
void setMethod(CURL* h, const std::string& method, const std::optional<std::string>& payload) {
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (payload) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
}

// The time limit of the transfer is what is left of the context's deadline; false when nothing is.
bool setTimeLimit(CURL* h, const Context& ctx) {
    if (auto deadline = ctx.Deadline()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
        if (left <= 0) return false;
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
    }
    return true;
}

}  // namespace

kv::Result<HopHandle> setUpHop(CURL* h, Hop& hop, const HopRequest& req) {
    curl_easy_reset(h);
    HopHandle set;
    setHopOptions(h, hop, req.url);
    setProxy(h, hop.proxy, req.url, set);
    // Through a proxy the address learned at login would be the proxy's, so the IP switch is
    // left off there.
    if (hop.ipServer && !set.proxy) set.connectTo = setConnectTo(h, req.parts, *hop.ipServer);
    if (!setTimeLimit(h, hop.ctx)) return std::unexpected(kv::Error(kErrDeadlineExceeded));
    if (hop.client->debugOn) {
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
    }
    set.headers = setHeaders(h, req.headers);
    setMethod(h, req.method, req.payload);
    return set;
}

HopInfo hopInfo(CURL* h) {
    HopInfo info;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &info.connectCode);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &info.status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location) info.location = location;
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
    info.remote = RemoteAddress{ip ? ip : "", static_cast<int>(port)};
    return info;
}

kv::Error transferError(CURLcode rc, const Hop& hop) {
    const BodySink& sink = *hop.sink;
    // libcurl's clock can end the transfer a moment before ours reads the deadline as passed.
    if (rc == CURLE_OPERATION_TIMEDOUT && hop.ctx.Deadline()) return kv::Error(kErrDeadlineExceeded);
    if (rc == CURLE_COULDNT_CONNECT && hop.dialError) return kv::Error(*hop.dialError);
    if (rc == CURLE_WRITE_ERROR && sink.TooLarge())
        return kv::Error(fmt::format(fmt::runtime(kErrBodyTooLarge), sink.Limit()));
    if (rc == CURLE_WRITE_ERROR && sink.Failed()) return kv::Error("write output file failed");
    // A kept connection closed without answering; the request is not sent again.
    if (hop.replayRefused) return kv::Error("EOF");
    // A peer that closes without a reply ends the stream early; callers look for "EOF".
    if (rc == CURLE_GOT_NOTHING) return kv::Error("EOF");
    if (rc == CURLE_PARTIAL_FILE) return kv::Error("unexpected EOF");
    return kv::Error(hop.errbuf[0] ? std::string(hop.errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace request::detail
