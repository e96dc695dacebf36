// The HTTPS client's session cookie store. Part of the client's interface (request.h includes it).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace request {

// The session cookie store: keyed by a URL's host (with its port when the URL names one); only
// allowed names are stored.
class KvCookieJar {
  public:
    struct Cookie {
        std::string name;
        std::string value;
    };
    explicit KvCookieJar(std::vector<std::string> allowedCookies);

    // `setCookieLines` are values of Set-Cookie headers.
    void SetCookies(std::string_view url, const std::vector<std::string>& setCookieLines);
    std::vector<Cookie> Cookies(std::string_view url) const;
    void Clear();

  private:
    mutable std::mutex mu_;  // own lock; nothing is taken under it except the log's
    std::vector<std::string> allowedCookies_;
    std::map<std::string, std::vector<Cookie>> storage_;
};

KvCookieJar NewKvCookieJar(std::vector<std::string> names);

}  // namespace request
