// libFuzzer target: the VPN-parameter reader of both dialects never throws or crashes on what an
// appliance sends, and every record it accepts can be written as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/app/tunnel/params.h"

namespace {

void checkRecord(const kv::Result<tunnel::VpnParams>& got) {
    if (!got) return;
    // Every accepted record has a JSON form, as the debug line writes it.
    if (!tunnel::detail::dumpRecord(tunnel::ToJson(*got))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // The JSON API's reply.
    checkRecord(tunnel::detail::finishVpnParams(in, true));
    // A CGI launcher page, and its parameters as they go on to the decoder.
    tunnel::detail::TunnelType type;
    type.allowed = nlohmann::ordered_json::array({"DTLSVPN", "WIREGUARD"});
    auto page = tunnel::detail::paramsFromLauncherPage(in, type);
    if (page) checkRecord(tunnel::detail::finishVpnParams(*page, false));
    // The page's body alone (the launcher function need not be found by chance).
    auto body = tunnel::detail::parseVpnParametersCGI(in, "SSLVPN", nullptr, "");
    if (body) checkRecord(tunnel::detail::finishVpnParams(*body, false));
    return 0;
}
