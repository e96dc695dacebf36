// libFuzzer target: the cookie jar takes any URL and Set-Cookie lines, keeps only the allowed names,
// each once per host, and forgets everything on Clear.
// Input: the URL on the first line, one Set-Cookie value on each further line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/app/request/cookie_jar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    std::string_view url = in.substr(0, nl);
    std::vector<std::string> lines;
    for (std::string_view rest = nl == std::string_view::npos ? "" : in.substr(nl + 1); !rest.empty();) {
        auto end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    }
    const std::vector<std::string> allowed{"swap", "SESSID"};
    request::KvCookieJar jar = request::NewKvCookieJar(allowed);
    jar.SetCookies(url, lines);
    jar.SetCookies(url, lines);  // a second delivery replaces, never adds
    auto cookies = jar.Cookies(url);
    if (cookies.size() > allowed.size()) std::abort();
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (std::find(allowed.begin(), allowed.end(), cookies[i].name) == allowed.end()) std::abort();
        for (std::size_t j = 0; j < i; ++j)
            if (cookies[j].name == cookies[i].name) std::abort();
    }
    jar.Clear();
    if (!jar.Cookies(url).empty()) std::abort();
    return 0;
}
