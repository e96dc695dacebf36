/*
 * Clears from the host what an earlier run left behind when it ended without its own clean-up: the
 * tunnel interface, the firewall chains, the resolver entry and the recorded appliance routes.
 * RemoveLeftovers takes them in that order; a step that finds nothing does nothing, and one that
 * fails logs it and lets the next go on. What to remove is recognised by fixed names, by the
 * resolver file's header and by the route record. A live tunnel of this process has the same
 * names, so this must run before one is set up.
 */
#include "service/pkg/netconf/leftovers.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/kv/files.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/apphost_route.h"
#include "service/pkg/netconf/firewall.h"
#include "service/pkg/netconf/routes.h"
#include "service/pkg/netconf/tun.h"
#include "service/pkg/netconf/values.h"

namespace netconf {
namespace {

// Runs of blanks make no empty words, and a blank line gives an empty list, which
// removeAppHostRoutes skips.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    while (!line.empty()) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        auto end = line.find_first_of(" \t");
        out.emplace_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return out;
}

// Linux interface names hold at most 15 bytes, as the 16th is the terminating zero. A leading '-'
// is refused because a command could read it as an option.
bool validIfaceName(std::string_view name) {
    if (name.empty() || name.size() >= 16 || name.front() == '-') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || c == '@' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// One recorded route: "ADDR/LEN [via GW] dev DEV", and nothing else, reaches "ip route del", its
// addresses as written from their parse. Empty when the record is not of that form.
std::vector<std::string> recordedRoute(const std::vector<std::string>& r) {
    if (r.size() != 3 && r.size() != 5) return {};
    auto dest = ParseNetwork(r[0], 0, true);
    if (!dest) return {};
    std::vector<std::string> out{dest->Text()};
    std::size_t dev = 1;
    if (r.size() == 5) {
        auto gateway = ParseAddress(r[2]);
        if (r[1] != "via" || !gateway) return {};
        out.insert(out.end(), {"via", gateway->Text()});
        dev = 3;
    }
    if (r[dev] != "dev" || !validIfaceName(r[dev + 1])) return {};
    out.insert(out.end(), {"dev", r[dev + 1]});
    return out;
}

void removeDevice(Runner& runner) {
    // A failed lookup counts as no interface, so a normal start logs nothing.
    if (!runner.Run({"ip", "link", "show", "dev", kTunName}).ok()) return;
    logger::Infof("Removing the interface {} left by an earlier run", kTunName);
    if (auto r = runner.Run({"ip", "link", "del", "dev", kTunName}); !r.ok())
        logger::Errorf("Failed to remove the interface {}: {} {}", kTunName, r.status.error(), r.output.err);
}

// The flush first, which also tells whether the chain is there: after it, removing the jump and the
// chain are quick whatever the chain held (the jump's removal looks through every rule of the table).
void removeChains(Runner& runner) {
    for (const char* program : {"iptables", "ip6tables"}) {
        if (!runner.Has(program)) continue;
        RuleHandle h(runner, program);
        auto f = h.Filter({"-F", kFirewallChain});
        if (!f.ok()) {
            if (f.output.exitStatus != 1)
                logger::Errorf("Failed to flush the {} chain {}: {}", program, kFirewallChain,
                               f.status.error());
            continue;  // exit status 1: no such chain
        }
        logger::Infof("Removing the {} chain {} left by an earlier run", program, kFirewallChain);
        // The set-up inserts the jump once (it checks first).
        if (auto d = h.Filter({"-D", "OUTPUT", "-j", kFirewallChain}); !d.ok())
            logger::Errorf("Failed to remove the jump to the {} chain {}: {}", program, kFirewallChain,
                           d.status.error());
        // iptables deletes a chain only when it is empty and nothing jumps to it, hence the flush
        // and the jump's removal before. If the earlier run ended before it inserted the jump, the
        // -D fails and is logged, but this still succeeds.
        if (auto x = h.Filter({"-X", kFirewallChain}); !x.ok())
            logger::Errorf("Failed to remove the {} chain {}: {}", program, kFirewallChain, x.status.error());
    }
}

void removeAppHostRoutes(Runner& runner, const std::string& file) {
    auto text = kv::ReadFile(file);
    if (!text) return;  // no record: no route of ours is left
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto recorded = words(rest.substr(0, nl));
        // Drops the line with its line feed, or the whole rest when the last line has none, so the
        // loop always ends.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (recorded.empty()) continue;
        auto route = recordedRoute(recorded);
        if (route.empty()) {
            logger::Errorf("Skip the unreadable appliance route record {:?}", CommandLine(recorded));
            continue;
        }
        logger::Infof("Removing the appliance route {} left by an earlier run", CommandLine(route));
        std::vector<std::string> argv{"ip", "route", "del"};
        argv.insert(argv.end(), route.begin(), route.end());
        if (auto r = runner.Run(argv); !r.ok())
            logger::Errorf("Failed to remove the appliance route {}: {} {}", CommandLine(route),
                           r.status.error(), r.output.err);
    }
    // The record goes even when a route above was skipped or could not be deleted, so the next
    // start does not try it again.
    if (std::remove(file.c_str()) != 0 && errno != ENOENT)
        logger::Errorf("Failed to remove {}: {}", file, kv::ErrnoText(errno));
}

}  // namespace

void RemoveResolverEntry(Runner& runner, DnsConfigurer& dns, const std::string& iface,
                         const std::string& resolvConf, std::string_view why) {
    if (dns.HasResolvConf()) {
        auto listed = runner.Run({"resolvconf", "-l", iface});
        // Blank output means there is no record for this interface, so nothing is removed or
        // logged.
        if (!listed.ok() || listed.output.out.find_first_not_of(" \t\n") == std::string::npos) return;
        logger::Infof("Removing the resolver entry of {} left {}", iface, why);
        if (auto c = dns.CleanDNSConf(DNSSetting{{}, {}, iface}); !c)
            logger::Errorf("Failed to remove the resolver entry of {}: {}", iface, c.error());
        return;
    }
    // The bind-mounted resolver file names the interface in its header.
    auto text = kv::ReadFile(resolvConf);
    // The closing "." makes the name match whole: a header naming "tun10" does not match "tun1".
    // Any other resolv.conf is left alone.
    if (!text ||
        !text->starts_with("# This file was generated by Koravel for use with\n# the Koravel interface " +
                           iface + "."))
        return;
    logger::Infof("Removing the resolver file of {} mounted over {} {}", iface, resolvConf, why);
    // Unmounts directly, because CleanDNSConf leaves alone a mount its own object did not make,
    // such as an earlier run's.
    if (auto r = runner.Run({"umount", resolvConf}); !r.ok()) {
        logger::Errorf("Failed to unmount {}: {} {}", resolvConf, r.status.error(), r.output.err);
        return;
    }
    // Reached only after the unmount succeeded; until then the file is still what is seen at
    // resolvConf.
    if (auto f = RemoveResolverFile(dns.GetPaths().resolverFile); !f) logger::Errorf("{}", f.error());
}

void RemoveLeftovers(Runner& runner, DnsConfigurer& dns, const LeftoverPaths& paths) {
    removeDevice(runner);
    removeChains(runner);
    // An empty path in `paths` stands for the default one.
    RemoveResolverEntry(runner, dns, kTunName,
                        paths.resolvConf.empty() ? kSystemResolvConf : paths.resolvConf, kByAnEarlierRun);
    removeAppHostRoutes(runner, paths.appHostRouteFile.empty() ? kAppHostRouteFile : paths.appHostRouteFile);
}

void RemoveLeftovers() {
    RemoveLeftovers(SystemRunner(), Resolver(), LeftoverPaths{});
}

}  // namespace netconf
