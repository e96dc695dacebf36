/*
 * Turns the text that "ip route" and "ip -6 route" print into route records, and answers yes/no,
 * family and key questions about addresses by way of the parsers in values.h. A listing goes from
 * the Runner's captured output through lines() and fields(), which cut it into views; a keyword
 * loop then copies the wanted words into a record, and filters drop records before they reach the
 * result. The views point into the command's output, so only the copied strings may outlive the
 * parse. No state is kept between calls.
 */
#include "service/pkg/netconf/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/values.h"

namespace netconf {
namespace {

// Splits at runs of white space, so "a  b " gives "a" and "b", and a blank line gives nothing. The
// views are valid only as long as the text behind `line`.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A line break at the end adds no empty last line, but a blank line in between is kept: "a\n\nb\n"
// gives "a", "" and "b". The parsers skip such a line because it has no fields.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// An address with a prefix length, as a CIDR parser takes it; gives the address part.
bool parseCidr(std::string_view text, std::string& address) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    if (!ValidAddress(text, 0, true)) return false;
    address = std::string(text.substr(0, slash));
    return true;
}

}  // namespace

std::string ToString(const routeV4& r) {
    return fmt::format(
        "{{Destination:{} Gateway:{} Interface:{} Protocol:{} Scope:{} Source:{} Metric:{} LinkDown:{}}}",
        r.Destination, r.Gateway, r.Interface, r.Protocol, r.Scope, r.Source, r.Metric, r.LinkDown);
}

std::string ToString(const routeV6& r) {
    return fmt::format(
        "{{Destination:{} Gateway:{} Interface:{} Protocol:{} Metric:{} Source:{} MTU:{} AdvMSS:{} Pref:{}}}",
        r.Destination, r.Gateway, r.Interface, r.Protocol, r.Metric, r.Source, r.MTU, r.AdvMSS, r.Pref);
}

std::vector<routeV4> parseRoutesV4(std::string_view output, const std::string& iface) {
    std::vector<routeV4> routes;
    for (auto line : lines(output)) {
        if (line.find("default") != std::string_view::npos || line.find("0.0.0.0") != std::string_view::npos)
            continue;
        auto f = fields(line);
        if (f.empty()) continue;
        routeV4 r;
        r.Destination = std::string(f[0]);
        for (std::size_t i = 1; i < f.size(); ++i) {
            // The loop runs to the last field because "link-down" takes no value and may stand
            // there. A keyword that does need one and comes last leaves its member empty.
            bool hasNext = i + 1 < f.size();
            std::string* slot = nullptr;
            if (f[i] == "via")
                slot = &r.Gateway;
            else if (f[i] == "dev")
                slot = &r.Interface;
            else if (f[i] == "proto")
                slot = &r.Protocol;
            else if (f[i] == "scope")
                slot = &r.Scope;
            else if (f[i] == "src")
                slot = &r.Source;
            else if (f[i] == "metric")
                slot = &r.Metric;
            else if (f[i] == "link-down")
                r.LinkDown = true;
            // Stepping over the value keeps it from being read as a keyword in the next round.
            if (slot && hasNext) *slot = std::string(f[++i]);
        }
        if (r.Interface == iface) continue;
        std::string address;
        if (!parseCidr(r.Destination, address)) continue;
        if (address.starts_with("127")) continue;
        if (address.ends_with("255") || address.ends_with("0")) routes.push_back(std::move(r));
    }
    return routes;
}

std::vector<routeV6> parseRoutesV6(std::string_view output, const std::string& iface) {
    std::vector<routeV6> routes;
    for (auto line : lines(output)) {
        if (line.find("::1") != std::string_view::npos || line.find("multicast") != std::string_view::npos ||
            line.find("default") != std::string_view::npos)
            continue;
        auto f = fields(line);
        if (f.empty()) continue;
        routeV6 r;
        r.Destination = std::string(f[0]);
        // Each keyword here takes a value, so the loop can stop one field early and f[++i] stays
        // in range.
        for (std::size_t i = 1; i + 1 < f.size(); ++i) {
            std::string* slot = nullptr;
            if (f[i] == "via")
                slot = &r.Gateway;
            else if (f[i] == "dev")
                slot = &r.Interface;
            else if (f[i] == "proto")
                slot = &r.Protocol;
            else if (f[i] == "metric")
                slot = &r.Metric;
            else if (f[i] == "src")
                slot = &r.Source;
            else if (f[i] == "mtu")
                slot = &r.MTU;
            else if (f[i] == "advmss")
                slot = &r.AdvMSS;
            else if (f[i] == "pref")
                slot = &r.Pref;
            if (slot) *slot = std::string(f[++i]);
        }
        // Only a destination written out in eight groups without a prefix is dropped here;
        // "2001:db8::/32" fails isValidIPv6 and is kept.
        if (r.Interface == iface || isValidIPv6(r.Destination)) continue;
        routes.push_back(std::move(r));
    }
    return routes;
}

kv::Result<std::vector<routeV4>> getRoutesV4(const std::string& iface, Runner& runner) {
    auto r = runner.Run({"ip", "route"});
    if (!r.ok()) return std::vector<routeV4>{};
    return parseRoutesV4(r.output.out, iface);
}

// Unlike the IPv4 listing, a command that fails to start or exits non-zero is passed on as an
// error, so callers must tell that from an empty list.
kv::Result<std::vector<routeV6>> getRoutesV6(const std::string& iface, Runner& runner) {
    auto r = runner.Run({"ip", "-6", "route"});
    if (!r.ok()) return std::unexpected(r.status.error());
    return parseRoutesV6(r.output.out, iface);
}

// Cuts one group per round. An empty group ends the check, which refuses empty text, "::" and a
// colon at either end; a "/" fails as a non-hex character. The count is compared only after the
// last group, so nine groups fail as seven do.
bool isValidIPv6(std::string_view text) {
    int groups = 0;
    while (true) {
        auto colon = text.find(':');
        std::string_view part = text.substr(0, colon);
        if (part.empty() || part.size() > 4) return false;
        for (char c : part)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        ++groups;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return groups == 8;
}

int AddressFamily(std::string_view text) {
    auto a = ParseAddress(text);
    return a ? a->family : 0;
}

std::string getIPType(std::string_view addr) {
    if (auto a = ParseAddress(addr)) return a->family == AF_INET || a->V4Mapped() ? "-4" : "-6";
    logger::Errorf("Failed to parse IP address {}", addr);
    return "";
}

bool ValidAddress(std::string_view text, int family, bool allowPrefix) {
    if (!allowPrefix) return ParseAddress(text, family).has_value();
    return ParseNetwork(text, family).has_value();
}

// All invalid texts share the empty key, so a caller comparing keys has to rule that one out
// first.
std::string NetworkKey(std::string_view text) {
    auto n = ParseNetwork(text);
    return n ? n->Key() : std::string();
}

bool ValidSuffix(std::string_view text) {
    return DnsName(text).has_value();
}

}  // namespace netconf
