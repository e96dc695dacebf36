// Failures as values: every component returns kv::Result<T> and never throws across its boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kv {

struct Error {
    std::string message;
    int code = 0;

    Error() = default;
    explicit Error(std::string text, int errorCode = 0) : message(std::move(text)), code(errorCode) {}

    const std::string& what() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text, int code = 0) {
    return std::unexpected<Error>(Error(std::move(text), code));
}

// "text: cause" — an error that wraps its cause reads as its own text, ": " and the cause's text.
inline Error Wrap(std::string_view text, const Error& cause) {
    return Error(fmt::format("{}: {}", text, cause.message), cause.code);
}

// The text of errno, as strerror gives it.
std::string ErrnoText(int err);
inline std::unexpected<Error> FailErrno(std::string_view what, int err) {
    return std::unexpected<Error>(Error(fmt::format("{}: {}", what, ErrnoText(err)), err));
}

}  // namespace kv

template <>
struct fmt::formatter<kv::Error> : fmt::formatter<std::string_view> {
    auto format(const kv::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
