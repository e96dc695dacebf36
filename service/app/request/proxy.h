// The HTTP proxy of the appliance client as the callers of Execute see it: the error texts of a
// CONNECT the proxy refused, and the count of refusals in a row after which an attempt fails. The
// configured or temporarily given credentials are the client's (request.h); the bypass list and the
// choice of a proxy for a URL are proxy_rules.h.
#pragma once

namespace request {

// The error texts of a refused CONNECT, as callers of Execute look for them in an error's text: the
// proxy asks for credentials (its 407 reason phrase), and the refusals in a row reached the limit.
inline constexpr const char* kErrProxyAuthRequired = "Proxy Authentication Required";
inline constexpr const char* kErrProxyAuthFailed = "Proxy authentication failed";
// A CONNECT reply that refuses the credentials: 407, or 401 from a proxy that answers wrong
// credentials so; both fail the exchange with kErrProxyAuthRequired, so the user is asked again.
inline bool IsProxyAuthRefusal(long connectCode) {
    return connectCode == 407 || connectCode == 401;
}
// Refusals in a row after which an attempt fails with kErrProxyAuthFailed (the count then restarts).
inline constexpr int kMaxProxyRefusals = 3;

}  // namespace request
