// The exchange: Request::Execute and its policy. What a request sends (its URL, body, headers and
// cookies), which redirects it follows and how, and what a failed transfer or a reply means for
// the caller. The libcurl side of a hop is transfer; where a reply body goes is body_sink; the kept
// connections an exchange takes and gives back are connection_pool.
#include "service/app/request/exchange.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/kv/cut.h"
#include "common/kv/error.h"
#include "service/app/request/body_sink.h"
#include "service/app/request/client.h"
#include "service/app/request/connection_pool.h"
#include "service/app/request/request.h"
#include "service/app/request/transfer.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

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

// A URL as errors and the log show it: without its query, which may hold credentials.
std::string withoutQuery(const std::string& url) {
    return url.substr(0, url.find('?'));
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameHostAndPort(const detail::UrlParts& a, const detail::UrlParts& b) {
    return detail::equalsNoCase(a.host, b.host) && detail::effectivePort(a) == detail::effectivePort(b);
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

// Keeps the hop's Set-Cookie headers for `url`.
void storeCookies(detail::ClientState& c, const std::string& url, const HeaderList& headers) {
    std::vector<std::string> setCookies;
    for (const auto& [name, value] : headers)
        if (detail::equalsNoCase(name, "Set-Cookie")) setCookies.push_back(value);
    c.cookieJar.SetCookies(url, setCookies);
}

// The end of the request's context or the cut of the local request that makes this exchange on
// this thread (kErrContextCanceled, as its own context would); none while both go on.
std::optional<kv::Error> contextError(const Context& ctx, const std::stop_token& cut) {
    if (auto err = ctx.Err()) return err;
    if (cut.stop_requested()) return kv::Error(kErrContextCanceled);
    return std::nullopt;
}

// Why the hop's transfer brought no reply to read, or none when it did: a refused certificate (kept
// in `certError` too), a failed check, the proxy's refusal, the context's end, or the transfer's
// own failure. A proxy's CONNECT reply is counted either way.
std::optional<kv::Error> transferFailure(CURLcode rc, const detail::Hop& hop, const detail::HopHandle& set,
                                         long connectCode, std::optional<CertificateError>& certError) {
    kv::Result<void> hook;
    if (set.proxy && connectCode != 0) hook = detail::proxyConnRespHook(*hop.client, connectCode);
    if (rc == CURLE_OK) {
        if (!hook) return hook.error();
        return std::nullopt;
    }
    if (hop.verify && hop.verify->certError) {
        certError = hop.verify->certError;
        return kv::Error(hop.verify->certError->errorStr, kCertificateErrorCode);
    }
    if (hop.verify && hop.verify->failure) return kv::Error(*hop.verify->failure);
    if (!hook) return hook.error();
    if (set.proxy && connectCode == 401) return kv::Error(kErrProxyAuthRequired);
    if (set.proxy && connectCode != 0 && connectCode != 200)
        return kv::Error(hop.reason.empty() ? fmt::format("proxy status {}", connectCode) : hop.reason);
    if (auto err = contextError(hop.ctx, hop.cut)) return err;
    return detail::transferError(rc, hop);
}

// What the next hop of an exchange sends; a redirect changes it.
struct Outgoing {
    std::string url;
    std::string shownUrl;  // withoutQuery(url)
    std::string method;
    std::optional<std::string> payload;
    HeaderList headers;  // the jar's cookies are added for each hop
};

// Turns `out`, sent to `from`, to the redirect `next` of a reply with `status`; an error (and `out`
// unchanged) when the redirect is not followed.
kv::Result<void> followRedirect(Outgoing& out, const detail::UrlParts& from, const std::string& next,
                                long status) {
    // 303, and 301 or 302 of a POST, go on as GET without the body; the others send it again.
    const bool asGet = status == 303 || ((status == 301 || status == 302) && out.method == "POST");
    const auto nextUrl = detail::parseUrl(next);
    if (!nextUrl) return std::unexpected(kv::Error("invalid redirect URL"));
    if (auto refused = refusedRedirect(from, *nextUrl, out.payload.has_value() && !asGet)) {
        logger::Errorf("Refused the redirect of {} \"{}\" to \"{}\": {}\n", out.method,
                       mask::ForLog(out.shownUrl, mask::kMaxLogTextOfTwo),
                       mask::ForLog(withoutQuery(next), mask::kMaxLogTextOfTwo), *refused);
        return std::unexpected(kv::Error(std::string(*refused)));
    }
    if (asGet) {
        if (out.method != "HEAD") out.method = "GET";
        out.payload.reset();
    }
    // The request's own cookies are for its server; elsewhere only the jar's go.
    if (!sameHostAndPort(from, *nextUrl))
        std::erase_if(out.headers, [](const auto& f) { return detail::equalsNoCase(f.first, "Cookie"); });
    out.url = next;
    out.shownUrl = withoutQuery(out.url);
    return {};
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

    Outgoing out;
    out.url = r.baseUrl + std::string(path);
    if (!r.query.empty())
        out.url += (out.url.find('?') == std::string::npos ? "?" : "&") + encodeValues(r.query);
    out.shownUrl = withoutQuery(out.url);
    out.method = std::string(method);
    auto fail = [&](const kv::Error& cause) {
        return std::unexpected(kv::Wrap(fmt::format("{} \"{}\"", out.method, out.shownUrl), cause));
    };

    auto encoded = encodePayload(r.form, r.body, r.escapeHtml);
    if (!encoded) return fail(encoded.error());
    out.payload = std::move(encoded->text);
    out.headers = baseHeaders(c, encoded->contentType, r.headers);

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

    const std::stop_token cut = kv::CutScope::Current();

    for (int redirects = 0;; ++redirects) {
        if (auto err = contextError(r.ctx, cut)) return fail(*err);
        auto hopUrl = detail::parseUrl(out.url);
        if (!hopUrl) return fail(kv::Error(fmt::format("invalid URL \"{}\"", out.shownUrl)));

        detail::Hop hop;
        hop.ctx = r.ctx;
        hop.cut = cut;
        hop.sink = &sink;
        hop.client = &c;
        hop.handle = h;
        hop.server = r.server;
        hop.tls = tls;
        hop.proxy = proxy.get();
        hop.ipServer = r.ipServer;
        sink.Reset();

        HeaderList sent = headersToSend(out.headers, c, out.url, out.payload.has_value());
        auto set = detail::setUpHop(h, hop, {out.url, *hopUrl, out.method, out.payload, sent});
        if (!set) return fail(set.error());

        CURLcode rc = curl_easy_perform(h);

        const detail::HopInfo info = detail::hopInfo(h);
        if (auto failure = transferFailure(rc, hop, *set, info.connectCode, r.lastCertError))
            return fail(*failure);
        storeCookies(c, out.url, hop.headers);

        if (isRedirect(static_cast<int>(info.status)) && !info.location.empty()) {
            if (redirects >= kMaxRedirects) return fail(kv::Error("stopped after 10 redirects"));
            if (auto followed = followRedirect(out, *hopUrl, info.location, info.status); !followed)
                return fail(followed.error());
            continue;
        }

        if (auto committed = sink.Commit(); !committed) return fail(committed.error());
        Response resp;
        resp.status_ = static_cast<int>(info.status);
        resp.body_ = sink.TakeBody();
        resp.header_ = std::move(hop.headers);
        resp.peer_ = hop.peer;
        resp.remote_ = info.remote;
        resp.requestHeader_ = std::move(sent);
        resp.url_ = out.url;
        return resp;
    }
}

}  // namespace request
