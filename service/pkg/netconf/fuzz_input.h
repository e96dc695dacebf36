// What the fuzz targets of the values that reach other programs share: reading the input's fields,
// splitting what was written, and a check that ends the run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace netconf::fuzz {

inline void Check(bool ok) {
    if (!ok) std::abort();
}

// Fields of the input: a length byte, then that many bytes (cut short at the end of the input).
struct Fields {
    std::string_view in;
    std::string Next() {
        if (in.empty()) return {};
        std::size_t n = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        n = std::min(n, in.size());
        std::string f(in.substr(0, n));
        in.remove_prefix(n);
        return f;
    }
};

// Every piece between separators, empty ones included.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return out;
}

}  // namespace netconf::fuzz
