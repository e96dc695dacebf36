// The rules of the installed proxy: the proxy addresses and the bypass list, parsed afresh for every
// decision, and the choice of the proxy or a direct connection for a URL or a host and port.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace request {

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
