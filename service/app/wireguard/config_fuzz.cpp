// libFuzzer target: whatever the appliance puts into the VPN parameters, a configuration file that the
// writer accepts has exactly its own lines ([Interface], [Peer] and their fixed keys, one value each):
// no line break, "#" or extra key can come in through a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/app/wireguard/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> f;
    while (f.size() < 9) {
        auto cut = in.find('\0');
        f.emplace_back(in.substr(0, cut));
        in.remove_prefix(cut == std::string_view::npos ? in.size() : cut + 1);
    }
    tunnel::VpnParams p;
    p.clientPrivateKey = f[0];
    p.serverPublicKey = f[1];
    p.clientIPv4 = f[2];
    p.clientIPv6 = f[3];
    p.allowedIPsv4 = f[4];
    p.allowedIPsv6 = f[5];
    p.dns = f[6];
    p.domainSuffixes = f[7];
    p.serverPort = size % 70000;
    p.persistentKeepAlive = static_cast<std::int64_t>(size % 3) * 25;
    p.krTunnelAll = size % 2;
    auto w = wireguard::NewWireguard(
        p, f[8], size % 5 ? std::optional<std::uint64_t>(1200 + size % 200) : std::nullopt);
    if (!w) return 0;
    const std::string ini = wireguard::BuildIni(*w);
    static const char* const kLines[] = {"[Interface]",
                                         "PrivateKey = ",
                                         "Address = ",
                                         "DNS = ",
                                         "MTU = ",
                                         "",
                                         "[Peer]",
                                         "PublicKey = ",
                                         "AllowedIps = ",
                                         "Endpoint = ",
                                         "PersistentKeepalive = "};
    if (ini.find('#') != std::string::npos || ini.find('\r') != std::string::npos) std::abort();
    std::size_t at = 0, expect = 0;
    while (at < ini.size()) {
        auto nl = ini.find('\n', at);
        if (nl == std::string::npos) std::abort();  // the file ends with a line break
        std::string_view line(ini.data() + at, nl - at);
        if (expect == 4 && w->mtu.empty()) ++expect;  // no MTU key
        if (expect >= std::size(kLines)) std::abort();
        std::string_view want = kLines[expect++];
        if (want.empty() ? !line.empty() : line.substr(0, want.size()) != want) std::abort();
        at = nl + 1;
    }
    if (expect != std::size(kLines)) std::abort();
    return 0;
}
