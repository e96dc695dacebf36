// libFuzzer target: both parsers of the control client never crash or read out of bounds on a reply,
// whatever the device or the kernel sends.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "service/pkg/wgctrl/wgctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)wgctrl::ParseUapi(std::string_view(reinterpret_cast<const char*>(data), size), "wg0");
    (void)wgctrl::ParseNetlink(std::span<const std::uint8_t>(data, size), 0x1d);
    return 0;
}
