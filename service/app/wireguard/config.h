// The WireGuard transport's record and the configuration file that wg-quick reads.
//
// Every value comes from the appliance and ends up in a file that wg-quick parses and partly hands to
// a shell and to `ip`, so each one is checked against its kind before the file is built: keys are
// Base64 of 32 bytes, addresses and CIDRs parse, the port and the numbers lie in range. A value that
// fails (a line break, a "#", a blank or anything else outside its kind) refuses the connection. Only
// the keys below are ever written; nothing that wg-quick would run (PreUp, PostUp...) can appear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"
#include "service/app/tunnel/params.h"

namespace wireguard {

inline constexpr const char* kIfaceName = "vltr_wgtunnel";
inline constexpr const char* kConfigDir = "/etc/wireguard/";
inline constexpr const char* kConfigFile = "/etc/wireguard/vltr_wgtunnel.conf";
inline constexpr const char* kWgTool = "/usr/local/koravel/wg";
inline constexpr const char* kWgQuickTool = "/usr/local/koravel/wg-quick";

inline constexpr const char* kErrNoClientAddress = "Failed to get ipv4 and ipv6 client address";

// The transport record of one connection (texts as they go into the file and the statistics).
struct Wireguard {
    std::string clientIpv4, clientIpv6;
    std::string routev4, routev6;  // after the tunnel-all replacement, without the name servers
    std::string clientPrivateKey;
    std::string clientAddress;
    std::string dns, dnsSuffix;
    std::string serverPublicKey;
    std::string allowedIPs;
    // The AllowedIps entries of each family as networks (the name servers' host routes, "/32" and
    // "/128", first), the destinations of the interface's routes, which the bring-up adds (the file's
    // "Table = off").
    std::vector<std::string> destinations4, destinations6;
    std::string endpoint;
    std::string persistentKeepalive;
    std::string mtu;  // empty: no MTU key
    bool tunnelAll = false;
    bool routeAllTraffic = false;  // "krRouteAllTrafficInTunnel" is 1
};

// Builds the record from the VPN parameters, the appliance's IP address `host` and the settings' mtu
// (none when the settings have none or could not be read). Fails, naming the value, when a value is
// not of its kind. No name server is `host` or one of `ends` (the proxy's address: SessionLink::Ends).
kv::Result<Wireguard> NewWireguard(const tunnel::VpnParams& p, const std::string& host,
                                   std::optional<std::uint64_t> mtu,
                                   const std::vector<std::string>& ends = {});

// wg-quick reads each line of its file in a time that grows with the square of the line's length (its
// trimming of blanks): an AllowedIps line of 250 entries takes it about a second, 2,000 entries longer
// than its command limit. The file holds the AllowedIps line while its value is no longer than this;
// a longer list goes to the device from the bring-up (PeerAllowedIps).
inline constexpr std::size_t kMaxFileAllowedIps = 1024;
bool AllowedIpsInFile(const Wireguard& w);

// The INI document: [Interface] then [Peer], the keys in their fixed order. "Table = off" tells
// wg-quick to add no routes (the bring-up adds them); the AllowedIps line is left out when
// AllowedIpsInFile is false.
std::string BuildIni(const Wireguard& w);

// The input of `wg addconf` that gives the device the peer's allowed IPs: its [Peer] section with the
// public key and AllowedIPs, the list the file's AllowedIps line would hold.
std::string PeerAllowedIps(const Wireguard& w);

// The items of a comma list that are IPv4 addresses, joined with ",". (Not every item that holds a ".":
// an IPv4-compatible IPv6 address "::a.b.c.d" holds one too, and "/32" after it would be ::/32.)
std::string findIpv4DNSServers(std::string_view list);

}  // namespace wireguard
