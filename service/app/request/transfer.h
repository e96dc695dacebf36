// The libcurl side of an exchange: the state of one hop as libcurl's callbacks see it, the setting
// up of the handle for a hop (options, callbacks, TLS, proxy, IP switch, time limit, headers,
// method), what the handle tells after the transfer, and what a failed transfer's own code means.
// What a hop sends and what its reply leads to is exchange.cpp. Not for other components.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "common/kv/error.h"
#include "service/app/request/body_sink.h"
#include "service/app/request/client.h"
#include "service/app/request/context.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"

namespace request::detail {

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// One HTTP exchange (one hop of a redirect chain).
struct Hop {
    Context ctx = Context::Background();
    std::stop_token cut;  // of the local request that makes the exchange (kv/cut.h)
    BodySink* sink = nullptr;
    ClientState* client = nullptr;
    CURL* handle = nullptr;
    std::string server;  // the request's server text: what a new connection is checked for
    std::shared_ptr<const TlsConfig> tls;
    const InstalledProxy* proxy = nullptr;  // none: no proxy installed
    std::optional<std::string> ipServer;    // the address dialled instead of the URL's (UseIpServer)
    // The check of the connection this hop opened (none when it used a kept one).
    std::shared_ptr<VerifyState> verify;
    int sends = 0;  // times the request was about to go out (prereq callback)
    bool replayRefused = false;
    int status = 0;
    std::string reason;  // reason phrase of the last status line (a refused CONNECT's included)
    HeaderList headers;
    std::shared_ptr<X509> peer;
    std::optional<std::string> dialError;
    char errbuf[CURL_ERROR_SIZE] = {};
};

// What a hop sends: the method and body to `url` (`parts` its pieces), with `headers` as they go
// out (the jar's cookies included).
struct HopRequest {
    const std::string& url;
    const UrlParts& parts;
    const std::string& method;
    const std::optional<std::string>& payload;
    const HeaderList& headers;
};

// A handle set up for a hop: the proxy it goes through (none for a direct connection) and the lists
// the handle points at, which must live as long as the transfer.
struct HopHandle {
    std::optional<std::string> proxy;
    SlistPtr proxyHeaders;
    SlistPtr connectTo;
    SlistPtr headers;
};

// Sets `h` up afresh for `hop` sending `req`. Fails with kErrDeadlineExceeded when the context's
// deadline has passed.
kv::Result<HopHandle> setUpHop(CURL* h, Hop& hop, const HopRequest& req);

// What the handle tells of a finished transfer.
struct HopInfo {
    long connectCode = 0;  // the proxy's reply to CONNECT; 0 without one
    long status = 0;
    std::string location;  // where a redirect points; empty when none
    RemoteAddress remote;
};
HopInfo hopInfo(CURL* h);

// What a failed transfer's own code means, once the TLS check, the proxy and the contexts are ruled
// out as its cause.
kv::Error transferError(CURLcode rc, const Hop& hop);

}  // namespace request::detail
