// Address texts with an optional port, as the DTLS dial and the proxy's host route take them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/kv/error.h"

namespace tunnel {

struct IPPort {
    std::array<std::uint8_t, 16> ip{};  // IPv4 in its IPv4-mapped form
    std::optional<std::uint16_t> port;
};

// Host names are asked of the system resolver; the look-up is bounded like a direct dial.
inline constexpr auto kLookupTimeout = std::chrono::seconds(5);

kv::Result<IPPort> parseIPPort(std::string_view text);

}  // namespace tunnel
