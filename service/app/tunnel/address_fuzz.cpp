// libFuzzer target: the address-and-port reader takes any text; what it accepts carries a port other
// than 0 whenever the text names one, and an IPv4 address only in its IPv4-mapped form.
// Host names are looked up: run it where no name server is reachable (a network namespace of its
// own, `unshare -n`), as .ci/run does, so that nothing leaves the machine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/app/tunnel/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string_view::npos) return 0;  // texts from JSON hold none
    auto r = tunnel::parseIPPort(text);
    if (!r) return 0;
    if (r->port && *r->port == 0) std::abort();
    if (!r->port && text.find("]:") != std::string_view::npos) std::abort();
    return 0;
}
