// The HTTP proxy of the appliance client: the configured or temporarily given credentials, the
// bypass list, and the count of CONNECT requests the proxy refused.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/app/setting/config.h"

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

// The installed proxy: the same address for plain and secure URLs, the bypass list as the settings
// hold it ("," between entries).
struct ProxyRules {
    std::string PlainProxy;
    std::string SecureProxy;
    std::string NoProxy;
};

// One bypass entry.
struct ProxyMatcher {
    enum class Kind { All, Cidr, Ip, Domain };
    Kind kind = Kind::All;
    std::array<unsigned char, 16> ip{};  // IPv6 form, IPv4 as IPv4-mapped (Cidr, Ip)
    int prefix = 0;                      // bits of `ip` that must agree (Cidr)
    bool v4 = false;                     // an IPv4 network, holding only IPv4 addresses (Cidr)
    std::string host;                    // leading "." (Domain)
    std::string port;                    // empty: any port (Ip, Domain)
    bool matchHost = false;              // `host` without its "." matches too (Domain)
};

// Rules parsed from ProxyRules; made afresh for every decision.
class ProxyConfig {
  public:
    explicit ProxyConfig(const ProxyRules& rules);
    // The proxy address ("scheme://host:port") for a request URL, or none to go directly.
    std::optional<std::string> ProxyForURL(std::string_view url) const;
    // True when host:port goes through the proxy.
    bool UseProxy(std::string_view addr) const;

  private:
    std::optional<std::string> plainProxyURL_;
    std::optional<std::string> secureProxyURL_;
    std::vector<ProxyMatcher> ipMatchers_;
    std::vector<ProxyMatcher> domainMatchers_;
};

}  // namespace request
