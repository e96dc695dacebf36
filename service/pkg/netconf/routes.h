// System route listings (copied onto the tunnel in tunnel-all mode) and the checks that every value
// from the appliance passes before it reaches a command line or the resolver configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"
#include "service/pkg/netconf/runner.h"
#include "service/pkg/netconf/values.h"

namespace netconf {

struct routeV4 {
    std::string Destination, Gateway, Interface, Protocol, Scope, Source, Metric;
    bool LinkDown = false;
};
struct routeV6 {
    std::string Destination, Gateway, Interface, Protocol, Metric, Source, MTU, AdvMSS, Pref;
};
std::string ToString(const routeV4& r);  // "{Destination:... Gateway:... ...}"
std::string ToString(const routeV6& r);

// "ip route" without the tunnel's own routes, default routes, host routes, 127.* and addresses that
// end in neither "0" nor "255". Never fails: an unlistable table gives an empty list.
kv::Result<std::vector<routeV4>> getRoutesV4(const std::string& iface, Runner& runner = SystemRunner());
// "ip -6 route" without "::1", multicast, default, the tunnel's own routes and single full addresses.
kv::Result<std::vector<routeV6>> getRoutesV6(const std::string& iface, Runner& runner = SystemRunner());
std::vector<routeV4> parseRoutesV4(std::string_view output, const std::string& iface);
std::vector<routeV6> parseRoutesV6(std::string_view output, const std::string& iface);

// True for exactly eight ":"-separated groups of 1-4 hex digits (no "::", no prefix).
bool isValidIPv6(std::string_view text);
// "-4" (IPv4, also IPv4-mapped IPv6), "-6" (other IPv6) or "" (not an IP literal; logged).
std::string getIPType(std::string_view addr);

// These checks take the whole text (values.h): a NUL, a line break or any other byte an address
// cannot hold makes it invalid.
// Family of a text: AF_INET / AF_INET6 for an IP literal (no prefix), 0 otherwise.
int AddressFamily(std::string_view text);
// An IP literal of `family` (AF_INET, AF_INET6, or 0 for either), optionally "/prefix" within the
// family's range (0-32, 0-128) when allowPrefix.
bool ValidAddress(std::string_view text, int family, bool allowPrefix);
// The network that a valid address (ValidAddress with a prefix allowed) names, as the packet filter
// keeps it: family, address with the host bits cleared and prefix length (the full length without
// one), as bytes for comparing: IpNetwork::Key of its parse, the key of every repeat check.
// "203.0.113.5" and "203.0.113.5/32" give the same key, as do "10.0.0.1/8" and "10.0.0.0/8". Empty for
// a text that is no such address.
std::string NetworkKey(std::string_view text);
// A DNS search suffix: DnsName of values.h.
bool ValidSuffix(std::string_view text);

}  // namespace netconf
