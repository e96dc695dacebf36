/*
 * Stores the allowed cookies of replies under a key made from the URL's host and port, and hands
 * them back for later requests to the same key. Lines are parsed before the lock is taken; the
 * lock covers only the stored map.
 */
#include "service/app/request/cookie_jar.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "service/app/request/client.h"

namespace request {

namespace {

// The key of a URL in the cookie jar: its host, with the port when the URL names one.
std::string cookieKey(std::string_view url) {
    auto parts = detail::parseUrl(url);
    if (!parts) return {};
    // A colon in the host means an IPv6 address; brackets keep it apart from the port, so "::1"
    // with port 8443 gives "[::1]:8443".
    std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return parts->port.empty() ? host : host + ":" + parts->port;
}

}  // namespace

KvCookieJar::KvCookieJar(std::vector<std::string> allowedCookies)
    : allowedCookies_(std::move(allowedCookies)) {}

KvCookieJar NewKvCookieJar(std::vector<std::string> names) {
    return KvCookieJar(std::move(names));
}

void KvCookieJar::SetCookies(std::string_view url, const std::vector<std::string>& setCookieLines) {
    std::string key = cookieKey(url);
    std::vector<Cookie> received;
    for (const auto& line : setCookieLines) {
        std::string_view pair(line);
        // Only the text before the first semicolon counts: `SESSID="ab"; Path=/` is stored as
        // SESSID with the value ab, without the quotes.
        pair = pair.substr(0, pair.find(';'));
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        Cookie c{detail::trim(pair.substr(0, eq)), detail::trim(pair.substr(eq + 1))};
        if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"')
            c.value = c.value.substr(1, c.value.size() - 2);
        if (std::find(allowedCookies_.begin(), allowedCookies_.end(), c.name) == allowedCookies_.end())
            continue;
        received.push_back(std::move(c));
    }
    // Returns before `storage_[key]`, which would create an empty entry for the host.
    if (received.empty()) return;
    std::lock_guard lock(mu_);
    auto& stored = storage_[key];
    for (auto& c : received) {
        // A cookie of the same name is replaced in place, so the last line of a reply wins and
        // names stay unique per key.
        auto same =
            std::find_if(stored.begin(), stored.end(), [&](const Cookie& s) { return s.name == c.name; });
        if (same != stored.end())
            *same = std::move(c);
        else
            stored.push_back(std::move(c));
    }
}

std::vector<KvCookieJar::Cookie> KvCookieJar::Cookies(std::string_view url) const {
    std::string key = cookieKey(url);
    std::lock_guard lock(mu_);
    auto it = storage_.find(key);
    return it == storage_.end() ? std::vector<Cookie>{} : it->second;
}

void KvCookieJar::Clear() {
    std::lock_guard lock(mu_);
    // Values are overwritten before their memory is freed, as clearing the map alone would leave
    // them there.
    for (auto& [key, cookies] : storage_)
        for (auto& c : cookies) OPENSSL_cleanse(c.value.data(), c.value.size());
    storage_.clear();
}

}  // namespace request
