// The exchange over libcurl: Request::Execute with its callbacks (headers, body, dialer, TLS check,
// debug trace), where a reply body goes, and the pool of kept connections.
#include "service/app/request/exchange.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/kv/files.h"
#include "common/kv/unique_fd.h"
#include "service/app/request/client.h"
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

// Where a reply body goes: memory, a new file that replaces the target when the exchange ends, or
// the caller's open file. It takes at most `limit` bytes.
class BodySink {
  public:
    explicit BodySink(std::size_t limit) : limit_(limit) {}
    void UseFd(int fd) {
        borrowed_ = fd;
        start_ = ::lseek(fd, 0, SEEK_CUR);
        if (start_ < 0) start_ = 0;
    }
    kv::Result<void> OpenFile(const std::string& target) {
        std::string dir = kv::DirName(target);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) {
            if (auto made = kv::MakeDirs(dir, 0755); !made) return std::unexpected(made.error());
        }
        target_ = target;
        temp_ = dir + "/." + std::string(kv::BaseName(target)) + ".XXXXXX";
        // mkostemp opens with O_CREAT|O_EXCL, so an existing name or link is never followed.
        fd_.Reset(::mkostemp(temp_.data(), O_CLOEXEC));
        if (!fd_) {
            int err = errno;
            temp_.clear();
            return kv::FailErrno("create output file", err);
        }
        ::fchmod(fd_.Get(), 0644);
        return {};
    }
    bool ToFile() const { return static_cast<bool>(fd_) || borrowed_ >= 0; }
    void Reset() {
        body_.clear();
        if (int fd = fileFd(); fd >= 0) {
            (void)::ftruncate(fd, fd_ ? 0 : start_);
            ::lseek(fd, fd_ ? 0 : start_, SEEK_SET);
        }
        failed_ = false;
        tooLarge_ = false;
        size_ = 0;
    }
    // False (and the exchange ends) past the limit or when the file cannot be written.
    bool Append(const char* data, size_t size) {
        if (size > limit_ - size_) {
            tooLarge_ = true;
            return false;
        }
        size_ += size;
        const int fd = fileFd();
        if (fd < 0) {
            body_.append(data, size);
            return true;
        }
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool Failed() const { return failed_; }
    bool TooLarge() const { return tooLarge_; }
    void MarkTooLarge() { tooLarge_ = true; }
    std::size_t Limit() const { return limit_; }
    kv::Result<void> Commit() {
        if (!fd_) return {};
        kv::UniqueFd fd = std::move(fd_);
        bool ok = ::fsync(fd.Get()) == 0;
        int err = errno;
        fd.Reset();
        if (!ok) return kv::FailErrno("write output file", err);
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return kv::FailErrno("replace output file", errno);
        temp_.clear();
        return {};
    }
    std::string TakeBody() { return std::move(body_); }
    ~BodySink() {
        fd_.Reset();
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }

  private:
    int fileFd() const { return fd_ ? fd_.Get() : borrowed_; }

    std::size_t limit_;
    std::size_t size_ = 0;
    std::string target_;
    std::string temp_;
    kv::UniqueFd fd_;
    int borrowed_ = -1;  // the caller's file (SetOutputFd), never closed here
    off_t start_ = 0;
    bool failed_ = false;
    bool tooLarge_ = false;
    std::string body_;
};

// One HTTP exchange (one hop of a redirect chain).
struct Hop {
    Context ctx = Context::Background();
    Context abort = Context::Background();  // the client's CancelExchanges
    BodySink* sink = nullptr;
    detail::ClientState* client = nullptr;
    std::string server;  // the request's server text: what a new connection is checked for
    std::shared_ptr<const TlsConfig> tls;
    // The check of the connection this hop opened (none when it used a kept one).
    std::shared_ptr<detail::VerifyState> verify;
    bool bodySeen = false;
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

// A plain (not encoded) body that declares a length over the bound ends before it is read.
bool declaredTooLarge(const Hop& hop) {
    std::optional<unsigned long long> length;
    for (const auto& [name, value] : hop.headers) {
        if (detail::equalsNoCase(name, "Content-Encoding") && !value.empty() &&
            !detail::equalsNoCase(value, "identity"))
            return false;
        if (detail::equalsNoCase(name, "Content-Length")) {
            unsigned long long n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && end == value.data() + value.size()) length = n;
        }
    }
    return length && *length > hop.sink->Limit();
}

// Bytes after decoding: the bound counts what would be held, whatever came over the wire.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    if (!hop->bodySeen) {
        hop->bodySeen = true;
        if (declaredTooLarge(*hop)) {
            hop->sink->MarkTooLarge();
            return 0;
        }
    }
    return hop->sink->Append(data, size * count) ? size * count : 0;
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
    return hop->ctx.Done() || hop->abort.Done() ? 1 : 0;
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
            if (auto err = hop->abort.Err()) return fail(err->message);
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
    if (!out.empty()) logger::Debugf("{}", out);
    return 0;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- the pool of kept connections ----

// A kept handle whose connections were checked for `server` in the current generation, or a new one.
detail::PooledHandle takeHandle(detail::ClientState& c, const std::string& server) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(c.mu);
        auto& idle = c.idleHandles;
        auto it = std::find_if(idle.begin(), idle.end(), [&](const detail::PooledHandle& h) {
            return h.server == server && h.generation == c.connGeneration;
        });
        if (it != idle.end()) {
            detail::PooledHandle kept = std::move(*it);
            idle.erase(it);
            return kept;
        }
        generation = c.connGeneration;
    }
    return detail::PooledHandle{server, generation, detail::CurlEasy(curl_easy_init())};
}

// Keeps the handle's open connections for the next exchange, unless the settings they were checked
// under have changed meanwhile.
void giveBack(detail::ClientState& c, detail::PooledHandle handle) {
    if (!handle.handle) return;
    curl_easy_reset(handle.handle.get());  // no option may point at the finished exchange
    curl_easy_setopt(handle.handle.get(), CURLOPT_NOSIGNAL, 1L);
    detail::PooledHandle dropped;  // destroyed after the lock is released
    std::lock_guard lock(c.mu);
    if (handle.generation != c.connGeneration) {
        dropped = std::move(handle);
        return;
    }
    if (c.idleHandles.size() >= detail::kMaxIdleHandles) {
        dropped = std::move(c.idleHandles.front());
        c.idleHandles.erase(c.idleHandles.begin());
    }
    c.idleHandles.push_back(std::move(handle));
}

}  // namespace

namespace detail {

void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void CurlEasyDeleter::operator()(CURL* handle) const {
    // Closing the kept connections must call back into nothing of a finished exchange.
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_cleanup(handle);
}

std::vector<PooledHandle> dropConnectionsLocked(ClientState& c) {
    ++c.connGeneration;
    return std::exchange(c.idleHandles, {});
}

}  // namespace detail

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

    std::optional<std::string> payload;
    std::string contentType;
    if (r.form) {
        payload = encodeValues(*r.form);
        contentType = "application/x-www-form-urlencoded";
    } else if (r.body) {
        std::string text;
        try {
            text = r.body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } catch (const std::exception& e) {
            return fail(kv::Error(e.what()));
        }
        if (r.escapeHtml) {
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
        payload = std::move(text);
        contentType = "application/json";
    }

    HeaderList headers{{"User-Agent", c.userAgent}, {"X-DEVICE-ID", c.deviceId}};
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    for (const auto& h : r.headers) {
        std::erase_if(headers, [&](const auto& f) { return detail::equalsNoCase(f.first, h.first); });
        headers.push_back(h);
    }

    std::shared_ptr<const TlsConfig> tls;
    std::shared_ptr<const detail::InstalledProxy> proxy;
    {
        std::lock_guard lock(c.mu);
        tls = c.tls;
        proxy = c.proxyConf;
    }

    const bool toFile = r.output || r.outputFd >= 0;
    BodySink sink(r.maxBody.value_or(toFile ? kMaxOutputBytes : kMaxBodyBytes));
    if (r.outputFd >= 0) {
        sink.UseFd(r.outputFd);
    } else if (r.output) {
        if (auto opened = sink.OpenFile(*r.output); !opened) return fail(opened.error());
    }

    // HTTP/1.1 keep-alive: the handle comes with the connections an earlier exchange left open.
    struct KeptHandle {
        detail::ClientState& client;
        detail::PooledHandle handle;
        ~KeptHandle() { giveBack(client, std::move(handle)); }
    } kept{c, takeHandle(c, r.server)};
    if (!kept.handle.handle) return fail(kv::Error("cannot create the HTTP handle"));
    CURL* h = kept.handle.handle.get();

    // Exchanges in flight when CancelExchanges runs end with kErrContextCanceled.
    Context abort = Context::Background();
    {
        std::lock_guard lock(c.mu);
        abort = c.abort;
    }
    auto ctxErr = [&]() -> std::optional<kv::Error> {
        if (auto err = r.ctx.Err()) return err;
        return abort.Err();
    };

    for (int redirects = 0;; ++redirects) {
        if (auto err = ctxErr()) return fail(*err);
        auto hopUrl = detail::parseUrl(url);
        if (!hopUrl) return fail(kv::Error(fmt::format("invalid URL \"{}\"", shownUrl)));

        Hop hop;
        hop.ctx = r.ctx;
        hop.abort = abort;
        hop.sink = &sink;
        hop.handle = h;
        hop.client = &c;
        hop.server = r.server;
        hop.tls = tls;
        sink.Reset();

        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {};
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
        long maxVersion = tls->tls12Only ? static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2)
                                         : static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT);
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | maxVersion);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &hop);

        // The proxy is always set explicitly, so the environment's proxy variables never apply.
        std::optional<std::string> proxyAddr;
        if (proxy) proxyAddr = ProxyConfig(proxy->rules).ProxyForURL(url);
        curl_easy_setopt(h, CURLOPT_PROXY, proxyAddr ? proxyAddr->c_str() : "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        SlistPtr proxyHeaders;
        if (proxyAddr) {
            curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
            if (proxy->hasCredentials) {
                curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
                curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
                curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
            }
            proxyHeaders.reset(curl_slist_append(nullptr, "Proxy-Connection: Keep-Alive"));
            curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyHeaders.get());
            curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
        }

        // The IP switch changes only the connection's target; the name in the URL stays the one sent
        // and checked. Through a proxy the address learned at login would be the proxy's, so the
        // switch is left off there.
        SlistPtr connectTo;
        if (r.ipServer && !proxyAddr) {
            std::string port =
                hopUrl->port.empty() ? (hopUrl->scheme == "http" ? "80" : "443") : hopUrl->port;
            std::string host =
                hopUrl->host.find(':') != std::string::npos ? "[" + hopUrl->host + "]" : hopUrl->host;
            auto target = detail::splitHostPort(*r.ipServer);
            if (target) {
                std::string targetHost =
                    target->first.find(':') != std::string::npos ? "[" + target->first + "]" : target->first;
                std::string entry = fmt::format("{}:{}:{}:{}", host, port, targetHost, target->second);
                connectTo.reset(curl_slist_append(nullptr, entry.c_str()));
                curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
            }
        }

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

        HeaderList sent = headers;
        std::string cookieText;
        for (const auto& cookie : c.cookieJar.Cookies(url)) {
            if (!cookieText.empty()) cookieText += "; ";
            cookieText += cookie.name + "=" + cookie.value;
        }
        if (!cookieText.empty()) {
            auto own = std::find_if(sent.begin(), sent.end(),
                                    [](const auto& f) { return detail::equalsNoCase(f.first, "Cookie"); });
            if (own != sent.end())
                own->second += "; " + cookieText;
            else
                sent.emplace_back("Cookie", cookieText);
        }
        if (!payload)
            std::erase_if(sent, [](const auto& f) { return detail::equalsNoCase(f.first, "Content-Type"); });
        SlistPtr headerList;
        // An empty value is written "Name;" so that the header is sent empty rather than removed.
        for (const auto& [name, value] : sent)
            headerList.reset(curl_slist_append(headerList.release(),
                                               (value.empty() ? name + ";" : name + ": " + value).c_str()));
        headerList.reset(curl_slist_append(headerList.release(), "Expect:"));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

        if (httpMethod == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (httpMethod == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (httpMethod == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, httpMethod.c_str());
        }
        if (payload) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
        } else if (httpMethod == "POST") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }

        CURLcode rc = curl_easy_perform(h);

        long connectCode = 0;
        curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        kv::Result<void> hook;
        if (proxyAddr && connectCode != 0) hook = detail::proxyConnRespHook(c, connectCode);

        if (rc != CURLE_OK) {
            if (hop.verify && hop.verify->certError) {
                r.lastCertError = hop.verify->certError;
                return fail(kv::Error(hop.verify->certError->errorStr, kCertificateErrorCode));
            }
            if (hop.verify && hop.verify->failure) return fail(kv::Error(*hop.verify->failure));
            if (!hook) return fail(hook.error());
            if (proxyAddr && connectCode != 0 && connectCode != 200)
                return fail(
                    kv::Error(hop.reason.empty() ? fmt::format("proxy status {}", connectCode) : hop.reason));
            if (auto err = ctxErr()) return fail(*err);
            // The transfer's time limit is the context's deadline; libcurl's clock can end it a
            // moment before ours reads it as passed.
            if (rc == CURLE_OPERATION_TIMEDOUT && r.ctx.Deadline())
                return fail(kv::Error(kErrDeadlineExceeded));
            if (rc == CURLE_COULDNT_CONNECT && hop.dialError) return fail(kv::Error(*hop.dialError));
            if (rc == CURLE_WRITE_ERROR && sink.TooLarge())
                return fail(kv::Error(fmt::format(fmt::runtime(kErrBodyTooLarge), sink.Limit())));
            if (rc == CURLE_WRITE_ERROR && sink.Failed()) return fail(kv::Error("write output file failed"));
            // A kept connection closed without answering; the request is not sent again.
            if (hop.replayRefused) return fail(kv::Error("EOF"));
            // A peer that closes without a reply ends the stream early; callers look for "EOF".
            if (rc == CURLE_GOT_NOTHING) return fail(kv::Error("EOF"));
            if (rc == CURLE_PARTIAL_FILE) return fail(kv::Error("unexpected EOF"));
            return fail(kv::Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
        }
        if (!hook) return fail(hook.error());

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        std::vector<std::string> setCookies;
        for (const auto& [name, value] : hop.headers)
            if (detail::equalsNoCase(name, "Set-Cookie")) setCookies.push_back(value);
        c.cookieJar.SetCookies(url, setCookies);

        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (isRedirect(static_cast<int>(status)) && location && *location) {
            if (redirects >= kMaxRedirects) return fail(kv::Error("stopped after 10 redirects"));
            if (status == 303 || ((status == 301 || status == 302) && httpMethod == "POST")) {
                if (httpMethod != "HEAD") httpMethod = "GET";
                payload.reset();
            }
            url = location;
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
