// The IPv4-mapped form of an IPv4 address as an IPv6 one (::ffff:a.b.c.d): the one test of it and the
// one maker of it for both programs, so that an address is judged the same whichever form it came in.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <span>

namespace kv {

// True when the 16 bytes of an IPv6 address are the IPv4-mapped form of an IPv4 address, which is
// then their last four bytes.
inline bool IsIPv4Mapped(std::span<const std::uint8_t, 16> ip) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ip.data(), kPrefix, sizeof kPrefix) == 0;
}

// The IPv4-mapped form of the IPv4 address at `v4` (four bytes, network order).
inline in6_addr MapIPv4(const void* v4) {
    in6_addr a{};
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    std::memcpy(&a.s6_addr[12], v4, 4);
    return a;
}

}  // namespace kv
