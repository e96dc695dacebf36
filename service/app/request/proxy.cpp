#include "common/kv/base64.h"
#include "service/app/request/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>
#include <openssl/crypto.h>

#include "common/jsontext/members.h"
#include "service/app/request/client.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/crypto/secrets.h"
#include "service/pkg/logger/logger.h"

namespace request {

namespace {

constexpr const char* kProxyMember = "proxy";
constexpr const char* kUsernameMember = "tempProxyUsername";
constexpr const char* kPasswordMember = "tempProxyPassword";

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

bool hasNonAscii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// ASCII form by the IDNA lookup rules; the text unchanged when it cannot be converted.
std::string toAscii(const std::string& host) {
    if (!hasNonAscii(host)) return host;
    char* out = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                       IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
        return host;
    std::string ascii(out);
    idn2_free(out);
    return ascii;
}

struct Ip {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;  // an IPv4 address or its IPv4-mapped IPv6 form
};

std::optional<Ip> parseIp(const std::string& text) {
    Ip ip;
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
        ip.bytes[10] = ip.bytes[11] = 0xff;
        std::memcpy(&ip.bytes[12], v4, 4);
        ip.v4 = true;
        return ip;
    }
    if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
        return ip;
    }
    return std::nullopt;
}

bool isLoopback(const Ip& ip) {
    if (ip.v4) return ip.bytes[12] == 127;
    static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes == kLoopback;
}

// "address/prefix", IPv4 or IPv6.
std::optional<ProxyMatcher> parseCidr(const std::string& entry) {
    auto slash = entry.find('/');
    if (slash == std::string::npos) return std::nullopt;
    auto ip = parseIp(entry.substr(0, slash));
    std::string bits = entry.substr(slash + 1);
    if (!ip || bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit))
        return std::nullopt;
    int prefix = std::stoi(bits);
    bool v4Text = entry.find(':') == std::string::npos;
    if (prefix > (v4Text ? 32 : 128)) return std::nullopt;
    ProxyMatcher m;
    m.kind = ProxyMatcher::Kind::Cidr;
    m.ip = ip->bytes;
    m.prefix = v4Text ? prefix + 96 : prefix;
    m.v4 = v4Text;
    return m;
}

bool inNetwork(const ProxyMatcher& m, const Ip& ip) {
    if (m.v4 != ip.v4) return false;
    for (int bit = 0; bit < m.prefix; ++bit) {
        int byte = bit / 8, mask = 0x80 >> (bit % 8);
        if ((m.ip[byte] & mask) != (ip.bytes[byte] & mask)) return false;
    }
    return true;
}

bool matches(const ProxyMatcher& m, const std::string& host, const std::string& port,
             const std::optional<Ip>& ip) {
    switch (m.kind) {
        case ProxyMatcher::Kind::All:
            return true;
        case ProxyMatcher::Kind::Cidr:
            return ip && inNetwork(m, *ip);
        case ProxyMatcher::Kind::Ip:
            return ip && ip->bytes == m.ip && (m.port.empty() || m.port == port);
        case ProxyMatcher::Kind::Domain:
            return (host.ends_with(m.host) || (m.matchHost && host == m.host.substr(1))) &&
                   (m.port.empty() || m.port == port);
    }
    return false;
}

std::string defaultPort(std::string_view scheme) {
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    if (scheme == "socks5") return "1080";
    return {};
}

std::string joinHostPort(const std::string& host, const std::string& port) {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// A proxy address as "scheme://host:port"; a text without a known scheme is read as http.
std::optional<std::string> parseProxy(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto known = [](const detail::UrlParts& u) {
        return u.scheme == "http" || u.scheme == "https" || u.scheme == "socks5";
    };
    auto first = detail::parseUrl(text);
    std::optional<detail::UrlParts> chosen;
    if (first && known(*first)) {
        chosen = first;
    } else if (auto second = detail::parseUrl("http://" + text)) {
        chosen = second;
    } else {
        chosen = first;
    }
    if (!chosen || chosen->host.empty()) return std::nullopt;
    std::string port = chosen->port.empty() ? defaultPort(chosen->scheme) : chosen->port;
    return chosen->scheme + "://" + joinHostPort(chosen->host, port);
}

// The password decrypted, or empty (logged) when it does not decrypt.
std::string decryptOrEmpty(const std::string& text, const std::string& key) {
    auto plain = crypto::Decrypt(text, key);
    if (!plain) {
        logger::Errorf("Failed to decrypt temporary proxy password: {}\n", plain.error());
        return {};
    }
    return *plain;
}

std::string replyFailure(const std::string& text) {
    nlohmann::ordered_json reply{{"status", 1}, {"content", {{"defaultMessage", text}}}};
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void wipe(std::string& s) {
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

// ---- parsed rules ----

ProxyConfig::ProxyConfig(const ProxyRules& rules)
    : plainProxyURL_(parseProxy(rules.PlainProxy)), secureProxyURL_(parseProxy(rules.SecureProxy)) {
    std::string_view list(rules.NoProxy);
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = lower(trimSpace(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") {
            ipMatchers_ = {ProxyMatcher{}};
            domainMatchers_ = {ProxyMatcher{}};
            return;
        }
        // "10.*" and "192.168.1.*" are shorthands for IPv4 networks.
        if (entry.ends_with("*")) {
            auto dots = std::count(entry.begin(), entry.end(), '.');
            for (auto i = dots; i < 3; ++i) entry += ".*";
            std::replace(entry.begin(), entry.end(), '*', '0');
            entry += "/" + std::to_string(8 * dots);
        }
        if (auto cidr = parseCidr(entry)) {
            ipMatchers_.push_back(*cidr);
            continue;
        }
        std::string host, port;
        if (auto split = detail::splitHostPort(entry)) {
            host = split->first;
            port = split->second;
            if (host.empty()) continue;
        } else {
            host = entry;
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
        }
        if (auto ip = parseIp(host)) {
            ProxyMatcher m;
            m.kind = ProxyMatcher::Kind::Ip;
            m.ip = ip->bytes;
            m.port = port;
            ipMatchers_.push_back(m);
            continue;
        }
        ProxyMatcher m;
        m.kind = ProxyMatcher::Kind::Domain;
        if (host.starts_with("*.")) host = host.substr(1);
        if (!host.starts_with(".")) {
            host = "." + host;
            m.matchHost = true;
        }
        m.host = toAscii(host);
        m.port = port;
        domainMatchers_.push_back(m);
    }
}

bool ProxyConfig::UseProxy(std::string_view addr) const {
    if (addr.empty()) return true;
    std::string a(addr);
    if ((a.front() == '[' && a.back() == ']') || a.find(':') == std::string::npos) a += ":443";
    auto split = detail::splitHostPort(a);
    if (!split) return false;
    auto [host, port] = *split;
    if (lower(host) == "localhost") return false;
    auto ip = parseIp(host);
    if (ip && isLoopback(*ip)) return false;
    host = lower(trimSpace(host));
    if (ip) {
        for (const auto& m : ipMatchers_)
            if (matches(m, host, port, ip)) return false;
    }
    for (const auto& m : domainMatchers_)
        if (matches(m, host, port, ip)) return false;
    return true;
}

std::optional<std::string> ProxyConfig::ProxyForURL(std::string_view url) const {
    auto parts = detail::parseUrl(url);
    if (!parts) return std::nullopt;
    const std::optional<std::string>* proxy = nullptr;
    if (parts->scheme == "https")
        proxy = &secureProxyURL_;
    else if (parts->scheme == "http")
        proxy = &plainProxyURL_;
    if (!proxy || !*proxy) return std::nullopt;
    std::string port = parts->port.empty() ? defaultPort(parts->scheme) : parts->port;
    if (!UseProxy(joinHostPort(toAscii(parts->host), port))) return std::nullopt;
    return **proxy;
}

// ---- the installed proxy and its credentials ----

namespace detail {

InstalledProxy::~InstalledProxy() {
    OPENSSL_cleanse(password.data(), password.size());
}

std::optional<UrlParts> parseUrl(std::string_view url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u) return std::nullopt;
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto get = [&](CURLUPart part) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    UrlParts parts;
    parts.scheme = lower(get(CURLUPART_SCHEME).value_or(""));
    parts.host = get(CURLUPART_HOST).value_or("");
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.port = get(CURLUPART_PORT).value_or("");
    return parts;
}

kv::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
    auto fail = [&](const char* why) { return kv::Fail(fmt::format("address {}: {}", addr, why)); };
    if (!addr.empty() && addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        if (close + 1 == addr.size()) return fail("missing port in address");
        if (addr[close + 1] != ':') return fail("missing port in address");
        std::string_view rest = addr.substr(close + 2);
        if (rest.find(':') != std::string_view::npos) return fail("too many colons in address");
        return std::pair{std::string(addr.substr(1, close - 1)), std::string(rest)};
    }
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
    return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

const std::string& processKey() {
    // Random per process and never stored: the temporary password lives in memory only.
    static const std::string key = [] {
        auto bytes = crypto::RandomBytes(32);
        return bytes ? kv::Base64Encode(*bytes) : std::string();
    }();
    return key;
}

static bool sameSetting(const setting::Proxy& a, const setting::Proxy& b) {
    return a.enabled == b.enabled && a.server == b.server && a.port == b.port && a.username == b.username &&
           a.password == b.password && a.bypass == b.bypass;
}

// Kept connections stay in use while the proxy and its credentials are the same.
static bool sameProxy(const InstalledProxy* a, const InstalledProxy* b) {
    if (!a || !b) return a == b;
    return a->rules.PlainProxy == b->rules.PlainProxy && a->rules.SecureProxy == b->rules.SecureProxy &&
           a->rules.NoProxy == b->rules.NoProxy && a->username == b->username && a->password == b->password &&
           a->hasCredentials == b->hasCredentials;
}

void refreshProxy(ClientState& c, const std::optional<setting::Config>& config) {
    if (!config) {
        logger::Errorf("Failed to refresh proxy, the setting is empty\n");
        return;
    }
    if (!config->proxy) {
        logger::Errorf("Failed to refresh proxy, the proxy setting is empty\n");
        return;
    }
    const setting::Proxy& p = *config->proxy;
    std::shared_ptr<InstalledProxy> installed;
    if (p.enabled) {
        installed = std::make_shared<InstalledProxy>();
        std::string tempUser, tempPassword;
        {
            std::lock_guard lock(c.mu);
            // Credentials typed for an earlier proxy setting give way to the new setting's own.
            if (!c.tempProxyUsername.empty() && c.tempProxyBasis && !sameSetting(*c.tempProxyBasis, p)) {
                wipe(c.tempProxyUsername);
                wipe(c.tempProxyPassword);
            }
            tempUser = c.tempProxyUsername;
            tempPassword = c.tempProxyPassword;
        }
        if (!tempUser.empty()) {
            installed->username = tempUser;
            installed->hasCredentials = true;
            if (!tempPassword.empty()) installed->password = decryptOrEmpty(tempPassword, processKey());
        } else if (!p.username.empty()) {
            installed->username = p.username;
            installed->hasCredentials = true;
            if (!p.password.empty()) {
                const std::string& key = crypto::ServiceSecrets().proxyPassphrase;
                if (key.empty())
                    logger::Errorf("Failed to get cryptographic key for proxy password decryption\n");
                else
                    installed->password = decryptOrEmpty(p.password, key);
            }
        }
        std::string address = "http://" + p.server + ":" + p.port;
        installed->rules = ProxyRules{address, address, p.bypass};
    }
    {
        std::vector<PooledHandle> dropped;  // closed after the lock is released
        std::lock_guard lock(c.mu);
        if (!sameProxy(c.proxyConf.get(), installed.get())) dropped = dropConnectionsLocked(c);
        c.proxyConf = std::move(installed);
    }
    logger::Debugf("Refresh proxy setting.\n");
}

kv::Result<void> proxyConnRespHook(ClientState& c, long connectCode) {
    std::lock_guard lock(c.mu);
    if (!IsProxyAuthRefusal(connectCode)) {
        c.proxyAuthFailedCount = 0;
        return {};
    }
    wipe(c.tempProxyUsername);
    wipe(c.tempProxyPassword);
    if (++c.proxyAuthFailedCount > kMaxProxyRefusals) {
        c.proxyAuthFailedCount = 0;
        return kv::Fail(kErrProxyAuthFailed);
    }
    return {};
}

}  // namespace detail

void Client::RefreshProxy() {
    auto config = setting::GetConfig(state_->options.settingFile);
    if (!config) {
        logger::Errorf("Failed to get config: {}\n", config.error());
        return;
    }
    detail::refreshProxy(*state_, *config);
}

bool Client::CheckBypassRule(std::string_view server) const {
    if (server.empty()) return true;
    std::shared_ptr<const detail::InstalledProxy> proxy;
    {
        auto& c = *state_;
        std::lock_guard lock(c.mu);
        proxy = c.proxyConf;
    }
    if (!proxy) return true;
    return !ProxyConfig(proxy->rules).UseProxy(server);
}

std::string Client::SetProxyAuthCredential(std::string_view requestJson) {
    std::string username, password;
    // The reader's errors name a byte position or a member, never the text around it, so neither
    // the log line nor the reply can quote the password of a request that does not parse.
    auto parsed = jsontext::Parse(requestJson);
    std::optional<kv::Error> failure;
    if (!parsed) {
        failure = parsed.error();
    } else {
        jsontext::Members request(*parsed, "request");
        const jsontext::Json* proxy = request.Error() ? nullptr : request.Find(kProxyMember);
        if (request.Error()) {
            failure = *request.Error();
        } else if (proxy == nullptr) {
            failure = kv::Error(fmt::format("missing member \"{}\"", kProxyMember));
        } else {
            jsontext::Members m(*proxy, kProxyMember);
            m.Text(kUsernameMember, username).Text(kPasswordMember, password);
            if (m.Error()) failure = *m.Error();
        }
        // The parsed request held the password too.
        jsontext::Json& doc = *parsed;
        if (auto p = doc.is_object() ? doc.find(kProxyMember) : doc.end(); p != doc.end() && p->is_object()) {
            if (auto w = p->find(kPasswordMember); w != p->end() && w->is_string()) {
                auto& held = w->get_ref<std::string&>();
                OPENSSL_cleanse(held.data(), held.size());
            }
        }
    }
    if (failure) {
        wipe(password);
        logger::Errorf("Failed to parse proxy authentication params: {}\n", failure->message);
        return replyFailure(failure->message);
    }
    auto& c = *state_;
    std::optional<setting::Proxy> basis;
    if (auto config = setting::GetConfig(c.options.settingFile); config && config->proxy) basis = config->proxy;
    {
        std::lock_guard lock(c.mu);
        c.tempProxyUsername = username;
        c.tempProxyBasis = std::move(basis);
    }
    std::string sealed;
    if (!password.empty()) {
        const std::string& key = detail::processKey();
        auto encrypted = key.empty() ? kv::Result<std::string>(kv::Fail("no random key for this process"))
                                     : crypto::Encrypt(password, key);
        wipe(password);
        if (!encrypted) {
            logger::Errorf("Failed to encrypt temporary proxy password: {}\n", encrypted.error());
            return replyFailure(encrypted.error().message);
        }
        sealed = std::move(*encrypted);
    }
    {
        std::lock_guard lock(c.mu);
        c.tempProxyPassword = std::move(sealed);
    }
    return R"({"status":0})";
}

std::map<std::string, std::string> Client::GetProxyAuth() const {
    auto& c = *state_;
    std::string tempUser, tempPassword;
    {
        std::lock_guard lock(c.mu);
        tempUser = c.tempProxyUsername;
        tempPassword = c.tempProxyPassword;
    }
    if (!tempUser.empty()) {
        return {{"username", tempUser},
                {"password",
                 tempPassword.empty() ? std::string() : decryptOrEmpty(tempPassword, detail::processKey())}};
    }
    auto config = setting::GetConfig(c.options.settingFile);
    if (!config || !config->proxy) return {};
    const setting::Proxy& p = *config->proxy;
    std::string password;
    if (!p.password.empty()) {
        const std::string& key = crypto::ServiceSecrets().proxyPassphrase;
        if (key.empty())
            logger::Errorf("Failed to get cryptographic key for proxy password decryption\n");
        else
            password = decryptOrEmpty(p.password, key);
    }
    return {{"username", p.username}, {"password", password}};
}

void Client::ResetProxyAuthFailedCount() {
    auto& c = *state_;
    std::lock_guard lock(c.mu);
    c.proxyAuthFailedCount = 0;
}

int Client::ProxyAuthFailedCount() const {
    auto& c = *state_;
    std::lock_guard lock(c.mu);
    return c.proxyAuthFailedCount;
}

}  // namespace request
