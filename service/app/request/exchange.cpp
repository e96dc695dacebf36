// The exchange over libcurl: Request::Execute with its steps and callbacks (headers, body, dialer,
// TLS check, debug trace). Where a reply body goes is body_sink; the kept connections an exchange
// takes and gives back are connection_pool.
#include "service/app/request/exchange.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/kv/cut.h"
#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/app/request/body_sink.h"
#include "service/app/request/client.h"
#include "service/app/request/connection_pool.h"
#include "service/app/request/request.h"
#include "service/pkg/logger/logger.h"

namespace request {

namespace {

constexpr int kMaxRedirects = 10;

// Form and query encoding: unreserved characters stay, a blank becomes "+", the rest %XX.
std::string queryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

std::string encodeValues(const std::map<std::string, std::string>& values) {
    std::string out;
    for (const auto& [name, value] : values) {
        if (!out.empty()) out += '&';
        out += queryEscape(name) + "=" + queryEscape(value);
    }
    return out;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// One HTTP exchange (one hop of a redirect chain).
struct Hop {
    Context ctx = Context::Background();
    std::stop_token cut;  // of the local request that makes the exchange (kv/cut.h)
    detail::BodySink* sink = nullptr;
    detail::ClientState* client = nullptr;
    std::string server;  // the request's server text: what a new connection is checked for
    std::shared_ptr<const TlsConfig> tls;
    // The check of the connection this hop opened (none when it used a kept one).
    std::shared_ptr<detail::VerifyState> verify;
    int sends = 0;  // times the request was about to go out (prereq callback)
    bool replayRefused = false;
    int status = 0;
    std::string reason;  // reason phrase of the last status line (a refused CONNECT's included)
    HeaderList headers;
    std::shared_ptr<X509> peer;
    CURL* handle = nullptr;
    std::optional<std::string> dialError;
    bool debug = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        hop->headers.clear();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            hop->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
            hop->reason = rest.size() > 4 ? detail::trim(rest.substr(4)) : std::string();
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
        hop->headers.emplace_back(detail::trim(line.substr(0, colon)), detail::trim(line.substr(colon + 1)));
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
    auto state = std::make_shared<detail::VerifyState>();
    state->client = hop->client;
    state->server = hop->server;
    state->tls = hop->tls;
    hop->verify = state;
    detail::configureSslCtx(static_cast<SSL_CTX*>(sslCtx), std::move(state));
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
        std::string clean = detail::trim(line);
        if (clean.empty()) continue;
        if (type != CURLINFO_TEXT) {
            auto colon = clean.find(':');
            std::string name = colon == std::string::npos ? std::string() : clean.substr(0, colon);
            for (const char* hidden : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"}) {
                if (detail::equalsNoCase(name, hidden)) clean = name + ": [hidden]";
            }
        }
        out += dir + clean + "\n";
    }
    if (!out.empty()) logger::DebugLines(out);
    return 0;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string effectivePort(const detail::UrlParts& u) {
    return u.port.empty() ? (u.scheme == "http" ? "80" : "443") : u.port;
}

bool sameHostAndPort(const detail::UrlParts& a, const detail::UrlParts& b) {
    return detail::equalsNoCase(a.host, b.host) && effectivePort(a) == effectivePort(b);
}

// Why a redirect from `from` to `to` is not followed; none when it is. A redirect never leaves
// https for http, and one that sends the body again (`resend`) stays on the same host and port.
std::optional<std::string_view> refusedRedirect(const detail::UrlParts& from, const detail::UrlParts& to,
                                                bool resend) {
    if (from.scheme == "https" && to.scheme != "https") return kErrRedirectToHttp;
    if (resend && !sameHostAndPort(from, to)) return kErrRedirectResendsBody;
    return std::nullopt;
}

// ---- the steps of an exchange ----

// What a request sends as its body, and its type; no text for a request without one.
struct Payload {
    std::optional<std::string> text;
    std::string contentType;
};

// A form, or the JSON body (with "<", ">" and "&" written as \u escapes unless `escapeHtml` is off).
kv::Result<Payload> encodePayload(const std::optional<std::map<std::string, std::string>>& form,
                                  const std::optional<nlohmann::ordered_json>& body, bool escapeHtml) {
    Payload p;
    if (form) {
        p.text = encodeValues(*form);
        p.contentType = "application/x-www-form-urlencoded";
    } else if (body) {
        std::string text;
        try {
            text = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } catch (const std::exception& e) {
            return std::unexpected(kv::Error(e.what()));
        }
        if (escapeHtml) {
            std::string escaped;
            for (char ch : text) {
                if (ch == '<')
                    escaped += "\\u003c";
                else if (ch == '>')
                    escaped += "\\u003e";
                else if (ch == '&')
                    escaped += "\\u0026";
                else
                    escaped += ch;
            }
            text = std::move(escaped);
        }
        p.text = std::move(text);
        p.contentType = "application/json";
    }
    return p;
}

// The client's headers and the body's type, each replaced by the request's own of that name.
HeaderList baseHeaders(const detail::ClientState& c, const std::string& contentType, const HeaderList& own) {
    HeaderList headers{{"User-Agent", c.userAgent}, {"X-DEVICE-ID", c.deviceId}};
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    for (const auto& h : own) {
        std::erase_if(headers, [&](const auto& f) { return detail::equalsNoCase(f.first, h.first); });
        headers.push_back(h);
    }
    return headers;
}

// The options of every hop: the URL, HTTP/1.1 over http or https only, no redirect followed by
// libcurl, the callbacks over `hop`, and the TLS settings.
void setHopOptions(CURL* h, Hop& hop, const std::string& url, char* errbuf, const TlsConfig& tls) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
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

// The proxy of a hop: its address (none for a direct connection) and the header list that must
// live as long as the transfer.
struct ProxyHop {
    std::optional<std::string> address;
    SlistPtr headers;
};

// The proxy is always set explicitly, so the environment's proxy variables never apply.
ProxyHop setProxy(CURL* h, const detail::InstalledProxy* proxy, const std::string& url) {
    ProxyHop p;
    if (proxy) p.address = ProxyConfig(proxy->rules).ProxyForURL(url);
    curl_easy_setopt(h, CURLOPT_PROXY, p.address ? p.address->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (p.address) {
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (proxy->hasCredentials) {
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
        }
        p.headers.reset(curl_slist_append(nullptr, "Proxy-Connection: Keep-Alive"));
        curl_easy_setopt(h, CURLOPT_PROXYHEADER, p.headers.get());
        curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    }
    return p;
}

// The IP switch changes only the connection's target to `ipServer`; the name in the URL stays the
// one sent and checked. Returns the list that must live as long as the transfer (none when
// `ipServer` is no host and port).
SlistPtr setConnectTo(CURL* h, const detail::UrlParts& url, const std::string& ipServer) {
    SlistPtr connectTo;
    std::string port = url.port.empty() ? (url.scheme == "http" ? "80" : "443") : url.port;
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    auto target = detail::splitHostPort(ipServer);
    if (target) {
        std::string targetHost =
            target->first.find(':') != std::string::npos ? "[" + target->first + "]" : target->first;
        std::string entry = fmt::format("{}:{}:{}:{}", host, port, targetHost, target->second);
        connectTo.reset(curl_slist_append(nullptr, entry.c_str()));
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
    }
    return connectTo;
}

// The headers a hop to `url` sends: `headers` with the jar's cookies for it added to the request's
// own Cookie header (or as one of their own), without a body type when there is no body.
HeaderList headersToSend(HeaderList headers, detail::ClientState& c, const std::string& url,
                         bool hasPayload) {
    std::string cookieText;
    for (const auto& cookie : c.cookieJar.Cookies(url)) {
        if (!cookieText.empty()) cookieText += "; ";
        cookieText += cookie.name + "=" + cookie.value;
    }
    if (!cookieText.empty()) {
        auto own = std::find_if(headers.begin(), headers.end(),
                                [](const auto& f) { return detail::equalsNoCase(f.first, "Cookie"); });
        if (own != headers.end())
            own->second += "; " + cookieText;
        else
            headers.emplace_back("Cookie", cookieText);
    }
    if (!hasPayload)
        std::erase_if(headers, [](const auto& f) { return detail::equalsNoCase(f.first, "Content-Type"); });
    return headers;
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

// What a failed transfer's own code means, once the TLS check, the proxy and the contexts are ruled
// out as its cause. `hasDeadline`: the transfer's time limit was the request context's deadline.
kv::Error transferError(CURLcode rc, const Hop& hop, const detail::BodySink& sink, const char* errbuf,
                        bool hasDeadline) {
    // libcurl's clock can end the transfer a moment before ours reads the deadline as passed.
    if (rc == CURLE_OPERATION_TIMEDOUT && hasDeadline) return kv::Error(kErrDeadlineExceeded);
    if (rc == CURLE_COULDNT_CONNECT && hop.dialError) return kv::Error(*hop.dialError);
    if (rc == CURLE_WRITE_ERROR && sink.TooLarge())
        return kv::Error(fmt::format(fmt::runtime(kErrBodyTooLarge), sink.Limit()));
    if (rc == CURLE_WRITE_ERROR && sink.Failed()) return kv::Error("write output file failed");
    // A kept connection closed without answering; the request is not sent again.
    if (hop.replayRefused) return kv::Error("EOF");
    // A peer that closes without a reply ends the stream early; callers look for "EOF".
    if (rc == CURLE_GOT_NOTHING) return kv::Error("EOF");
    if (rc == CURLE_PARTIAL_FILE) return kv::Error("unexpected EOF");
    return kv::Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

// Keeps the hop's Set-Cookie headers for `url`.
void storeCookies(detail::ClientState& c, const std::string& url, const HeaderList& headers) {
    std::vector<std::string> setCookies;
    for (const auto& [name, value] : headers)
        if (detail::equalsNoCase(name, "Set-Cookie")) setCookies.push_back(value);
    c.cookieJar.SetCookies(url, setCookies);
}

}  // namespace

// ---- the exchange ----

kv::Result<Response> Request::Execute(std::string_view method, std::string_view path) {
    Impl& r = *impl_;
    r.lastCertError.reset();
    if (!r.client)
        return std::unexpected(
            kv::Error(fmt::format("{} \"{}{}\": the request has no client", method, r.baseUrl, path)));
    detail::curlGlobalInit();
    auto& c = *r.client;

    struct CancelOnExit {
        Context ctx;
        ~CancelOnExit() { ctx.Cancel(); }
    } cancelOnExit{r.own};

    std::string url = r.baseUrl + std::string(path);
    if (!r.query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + encodeValues(r.query);
    std::string shownUrl = url.substr(0, url.find('?'));
    std::string httpMethod(method);
    auto fail = [&](const kv::Error& cause) {
        return std::unexpected(kv::Wrap(fmt::format("{} \"{}\"", httpMethod, shownUrl), cause));
    };

    auto encoded = encodePayload(r.form, r.body, r.escapeHtml);
    if (!encoded) return fail(encoded.error());
    std::optional<std::string> payload = std::move(encoded->text);
    HeaderList headers = baseHeaders(c, encoded->contentType, r.headers);

    std::shared_ptr<const TlsConfig> tls;
    std::shared_ptr<const detail::InstalledProxy> proxy;  // taken with the handle below

    const bool toFile = r.output || r.outputFd >= 0;
    detail::BodySink sink(r.maxBody.value_or(toFile ? kMaxOutputBytes : kMaxBodyBytes));
    if (r.outputFd >= 0) {
        sink.UseFd(r.outputFd);
    } else if (r.output) {
        if (auto opened = sink.OpenFile(*r.output); !opened) return fail(opened.error());
    }

    // HTTP/1.1 keep-alive: the handle comes with the connections an earlier exchange left open.
    struct KeptHandle {
        detail::ClientState& client;
        detail::PooledHandle handle;
        ~KeptHandle() { detail::giveBack(client, std::move(handle)); }
    } kept{c, detail::takeHandle(c, r.server, tls, proxy)};
    if (!kept.handle.handle) return fail(kv::Error("cannot create the HTTP handle"));
    CURL* h = kept.handle.handle.get();

    // A cut of the local request that makes this exchange on this thread ends it with
    // kErrContextCanceled, as its own context would.
    const std::stop_token cut = kv::CutScope::Current();
    auto ctxErr = [&]() -> std::optional<kv::Error> {
        if (auto err = r.ctx.Err()) return err;
        if (cut.stop_requested()) return kv::Error(kErrContextCanceled);
        return std::nullopt;
    };

    for (int redirects = 0;; ++redirects) {
        if (auto err = ctxErr()) return fail(*err);
        auto hopUrl = detail::parseUrl(url);
        if (!hopUrl) return fail(kv::Error(fmt::format("invalid URL \"{}\"", shownUrl)));

        Hop hop;
        hop.ctx = r.ctx;
        hop.cut = cut;
        hop.sink = &sink;
        hop.handle = h;
        hop.client = &c;
        hop.server = r.server;
        hop.tls = tls;
        sink.Reset();

        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {};
        setHopOptions(h, hop, url, errbuf, *tls);
        const ProxyHop viaProxy = setProxy(h, proxy.get(), url);
        // Through a proxy the address learned at login would be the proxy's, so the IP switch is
        // left off there.
        SlistPtr connectTo;
        if (r.ipServer && !viaProxy.address) connectTo = setConnectTo(h, *hopUrl, *r.ipServer);

        if (auto deadline = r.ctx.Deadline()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now())
                    .count();
            if (left <= 0) return fail(kv::Error(kErrDeadlineExceeded));
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
        }

        if (c.debugOn) {
            curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
            curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
        }

        HeaderList sent = headersToSend(headers, c, url, payload.has_value());
        const SlistPtr headerList = setHeaders(h, sent);
        setMethod(h, httpMethod, payload);

        CURLcode rc = curl_easy_perform(h);

        long connectCode = 0;
        curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        kv::Result<void> hook;
        if (viaProxy.address && connectCode != 0) hook = detail::proxyConnRespHook(c, connectCode);

        if (rc != CURLE_OK) {
            if (hop.verify && hop.verify->certError) {
                r.lastCertError = hop.verify->certError;
                return fail(kv::Error(hop.verify->certError->errorStr, kCertificateErrorCode));
            }
            if (hop.verify && hop.verify->failure) return fail(kv::Error(*hop.verify->failure));
            if (!hook) return fail(hook.error());
            if (viaProxy.address && connectCode == 401) return fail(kv::Error(kErrProxyAuthRequired));
            if (viaProxy.address && connectCode != 0 && connectCode != 200)
                return fail(
                    kv::Error(hop.reason.empty() ? fmt::format("proxy status {}", connectCode) : hop.reason));
            if (auto err = ctxErr()) return fail(*err);
            return fail(transferError(rc, hop, sink, errbuf, r.ctx.Deadline().has_value()));
        }
        if (!hook) return fail(hook.error());

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        storeCookies(c, url, hop.headers);

        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (isRedirect(static_cast<int>(status)) && location && *location) {
            if (redirects >= kMaxRedirects) return fail(kv::Error("stopped after 10 redirects"));
            // 303, and 301 or 302 of a POST, go on as GET without the body; the others send it again.
            const bool asGet = status == 303 || ((status == 301 || status == 302) && httpMethod == "POST");
            const std::string next = location;
            const auto nextUrl = detail::parseUrl(next);
            if (!nextUrl) return fail(kv::Error("invalid redirect URL"));
            if (auto refused = refusedRedirect(*hopUrl, *nextUrl, payload.has_value() && !asGet)) {
                logger::Errorf("Refused the redirect of {} \"{}\" to \"{}\": {}\n", httpMethod, shownUrl,
                               next.substr(0, next.find('?')), *refused);
                return fail(kv::Error(std::string(*refused)));
            }
            if (asGet) {
                if (httpMethod != "HEAD") httpMethod = "GET";
                payload.reset();
            }
            // The request's own cookies are for its server; elsewhere only the jar's go.
            if (!sameHostAndPort(*hopUrl, *nextUrl))
                std::erase_if(headers, [](const auto& f) { return detail::equalsNoCase(f.first, "Cookie"); });
            url = next;
            shownUrl = url.substr(0, url.find('?'));
            continue;
        }

        if (auto committed = sink.Commit(); !committed) return fail(committed.error());
        Response resp;
        resp.status_ = static_cast<int>(status);
        resp.body_ = sink.TakeBody();
        resp.header_ = std::move(hop.headers);
        resp.peer_ = hop.peer;
        char* ip = nullptr;
        long port = 0;
        curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
        curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
        resp.remote_ = RemoteAddress{ip ? ip : "", static_cast<int>(port)};
        resp.requestHeader_ = std::move(sent);
        resp.url_ = url;
        return resp;
    }
}

}  // namespace request
