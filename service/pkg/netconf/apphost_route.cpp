/*
 * Keeps a host route to the appliance, or to the proxy in front of it, outside whatever other
 * routes are set up. The free functions ask ip how an address is reached now and add or delete a
 * /32 or /128 route that follows that path. ApplianceRoute stores the chosen target, keeps the
 * words of its routes in added_ and mirrors those it made itself to a record file; removal works
 * from that list. After a network change checkApplianceRoute puts the route back through netlink,
 * using the target that addRouteToAppliance stored. mu_ guards the target and recordMu_ the list
 * and its file; neither is taken while the other is held.
 */
#include "service/pkg/netconf/apphost_route.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <cstdio>

#include "common/kv/files.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/netconf/netlink.h"
#include "service/pkg/netconf/routes.h"
#include "service/pkg/netconf/watcher.h"

namespace netconf {
namespace {

// Splits at every single blank, so two blanks in a row give an empty part, and a line feed stays
// within its part. The result has at least one part, even for empty text. The parts point into
// text, which must outlive them.
std::vector<std::string_view> splitBlanks(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        auto blank = text.find(' ');
        parts.push_back(text.substr(0, blank));
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
    }
    return parts;
}

// Takes the family as the option that getIPType gives; anything else, the empty string included,
// is an error.
kv::Result<std::string> hostPrefix(const std::string& addr, const std::string& family) {
    if (family == "-4") return addr + "/32";
    if (family == "-6") return addr + "/128";
    return kv::Fail("unknown address protocol, not -4 or -6");
}

RouteCommand runRouteCommand(const std::vector<std::string>& argv, Runner& runner) {
    auto r = runner.Run(argv);
    logger::Debugf("Executing cmd: {}", CommandLine(argv));
    // The error field is a result, so it tests true when the command succeeded. The route words
    // stay empty here; addApplianceRoute fills them in.
    RouteCommand cmd{r.status, r.output.out, r.output.err, {}};
    return cmd;
}

bool isIPv4(const std::string& addr) {
    return AddressFamily(addr) == AF_INET;
}

}  // namespace

// Reads the words that follow via, dev and src in the answer of "ip route get". A word that is
// missing leaves its field empty: without via, the address is reached directly on the device, and
// the callers branch on that.
kv::Result<Gateway> discoverGateway(const std::string& addr, Runner& runner) {
    std::string family = getIPType(addr);
    if (family.empty()) {
        logger::Errorf("Failed to parse Ip address {}", mask::ForLog(addr));
        return kv::Fail("failed to parse ip address");
    }
    std::vector<std::string> argv{"ip", family, "route", "get", addr};
    auto r = runner.Run(argv);
    logger::Debugf("Executing cmd {}", CommandLine(argv));
    if (!r.output.out.empty()) logger::Debugf("Output: {}", r.output.out);
    if (!r.output.err.empty()) logger::Debugf("Error: {}", r.output.err);
    if (!r.ok()) return std::unexpected(r.status.error());
    Gateway gw;
    auto parts = splitBlanks(r.output.out);
    // Stops one part early, because a keyword needs a part after it.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "via")
            gw.gateway = std::string(parts[i + 1]);
        else if (parts[i] == "dev")
            gw.device = std::string(parts[i + 1]);
        else if (parts[i] == "src")
            gw.source = std::string(parts[i + 1]);
    }
    logger::Debugf("Gateway: {}, device: {}, src: {}", gw.gateway, gw.device, gw.source);
    return gw;
}

// Pins addr to the path it takes at the moment, so the lookup has to run before other routes can
// change that path.
RouteCommand addApplianceRoute(const std::string& addr, Runner& runner) {
    auto gw = discoverGateway(addr, runner);
    if (!gw) {
        logger::Errorf("Failed to get gateway, the err is {}", gw.error());
        return {std::unexpected(gw.error()), "", "", {}};
    }
    std::string family = getIPType(addr);
    auto prefix = hostPrefix(addr, family);
    if (!prefix) return {std::unexpected(prefix.error()), "", "", {}};
    std::vector<std::string> argv;
    // A gateway is used when there is one. Without it, an IPv4 route goes via the device's own
    // source address, while an IPv6 route names only the device; with neither gateway nor source
    // the call fails before anything is added.
    if (!gw->gateway.empty()) {
        argv = {"ip", "route", "add", *prefix, "via", gw->gateway, "dev", gw->device};
    } else if (gw->source.empty()) {
        logger::Errorln("Failed to get gateway or src info");
        return {kv::Fail("failed to add appliance route"), "", "", {}};
    } else if (family == "-4") {
        argv = {"ip", "route", "add", *prefix, "via", gw->source, "dev", gw->device};
    } else {
        argv = {"ip", "route", "add", *prefix, "dev", gw->device};
    }
    auto cmd = runRouteCommand(argv, runner);
    // Drops "ip route add" and keeps the rest, for example prefix, via, gateway, dev, device, so
    // that the same words can follow "ip route del". They are set even when the command failed,
    // since the caller needs them for a route that existed already.
    cmd.route.assign(argv.begin() + 3, argv.end());
    return cmd;
}

// Looks the path up afresh and so deletes the route as it stands now, unlike RemoveRoutes, which
// repeats the remembered words.
RouteCommand deleteApplianceRoute(const std::string& addr, Runner& runner) {
    auto gw = discoverGateway(addr, runner);
    if (!gw) return {std::unexpected(gw.error()), "", "", {}};
    auto prefix = hostPrefix(addr, getIPType(addr));
    if (!prefix) return {std::unexpected(prefix.error()), "", "", {}};
    std::vector<std::string> argv{"ip", "route", "del", *prefix};
    if (!gw->gateway.empty()) argv.insert(argv.end(), {"via", gw->gateway});
    argv.insert(argv.end(), {"dev", gw->device});
    return runRouteCommand(argv, runner);
}

// A proxy of the other family cannot stand in for the host: with an IPv6 proxy and an IPv4 host
// the host itself is the target. This is the same choice addRouteToAppliance makes, so the later
// check looks at the address that was routed.
std::string ApplianceRoute::getApplianceHost(const std::string& host, const ProxyRoute& proxy) {
    if (!proxy.enabled || !proxy.address) return host;
    if (isIPv4(*proxy.address) != isIPv4(host)) return host;
    return *proxy.address;
}

// Chooses the target, stores it, then adds the route. A route that is there already counts as
// success.
std::expected<void, RouteError> ApplianceRoute::addRouteToAppliance(const std::string& host,
                                                                    const ProxyRoute& proxy) {
    std::string target = host;
    bool toProxy = false;
    if (proxy.enabled) {
        if (!proxy.address) {
            {
                // The host is stored although the call fails, so RouteAddress returns it and not a
                // proxy from an earlier call.
                std::lock_guard lock(mu_);
                host_ = host;
                proxy_ = proxy;
                routedToProxy_ = false;
            }
            return std::unexpected(
                RouteError{"failed to parse proxy server: " + proxy.address.error().message, "", "", false});
        }
        if (isIPv4(*proxy.address) == isIPv4(host)) {
            toProxy = true;
            target = *proxy.address;
        }
    }
    {
        // Held only for the fields and released before ip runs, so readers of the address do not
        // wait for a command.
        std::lock_guard lock(mu_);
        host_ = host;
        proxy_ = proxy;
        routedToProxy_ = toProxy;
        // Not cleared for a direct route: ProxyRouteHost goes on returning the last proxy, and
        // routedToProxy_ tells whether it is in use.
        if (toProxy) proxyRouteHost_ = target;
    }
    if (toProxy) logger::Debugln("Proxy is enabled, add appliance route to proxy.");
    auto cmd = addApplianceRoute(target, *runner_);
    if (cmd.error) {
        remember(std::move(cmd.route));
        return {};
    }
    if (cmd.err.find("File exists") != std::string::npos) {
        // The route was there already: it is removed with this one, but is not in the record of the
        // routes a killed run left, since it was not ours.
        remember(std::move(cmd.route), false);
        return {};
    }
    return std::unexpected(RouteError{cmd.error.error().message, cmd.out, cmd.err, true});
}

std::string ApplianceRoute::RouteAddress() const {
    std::lock_guard lock(mu_);
    return routedToProxy_ ? proxyRouteHost_ : host_;
}

std::string ApplianceRoute::ProxyRouteHost() const {
    std::lock_guard lock(mu_);
    return proxyRouteHost_;
}

// The arguments play no part: what is removed comes from added_, whatever the proxy settings are
// by now. The stored flag only selects the wording and level of the log lines.
void ApplianceRoute::deleteRouteToAppliance(const std::string& host, const ProxyRoute& proxy) {
    bool toProxy;
    std::string proxyHost;
    {
        std::lock_guard lock(mu_);
        toProxy = routedToProxy_;
        proxyHost = proxyRouteHost_;
    }
    (void)host;
    (void)proxy;
    if (toProxy) {
        logger::Debugf("Proxy is enabled, delete proxy route {}", proxyHost);
        auto cmd = RemoveRoutes();
        if (!cmd.error) {
            logger::Errorf("Failed to delete route to proxy {}: {}", proxyHost, cmd.error.error());
            if (!cmd.out.empty()) logger::Debugf("Stdout: {}", cmd.out);
            if (!cmd.err.empty()) logger::Debugf("Stderr: {}", cmd.err);
        } else {
            logger::Debugln("Delete proxy route successfully");
        }
        return;
    }
    auto cmd = RemoveRoutes();
    if (!cmd.error) {
        logger::Errorf("Failed to delete appliance route: {}", cmd.error.error());
        if (!cmd.out.empty()) logger::Errorf("stdout: {}", cmd.out);
        if (!cmd.err.empty()) logger::Errorf("stderr: {}", cmd.err);
    } else {
        logger::Debugln("Delete appliance route successfully");
    }
}

// Tries every remembered route and returns the first failure, or success if there was none. Routes
// that could not be deleted stay in added_, so a later call tries them again. The lock is held
// throughout, so no route can be remembered halfway.
RouteCommand ApplianceRoute::RemoveRoutes() {
    std::lock_guard lock(recordMu_);
    RouteCommand first{{}, "", "", {}};
    std::vector<Added> left;
    // The latest first: a route the re-check added after a network change, then the start's.
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
        std::vector<std::string> argv{"ip", "route", "del"};
        argv.insert(argv.end(), it->route.begin(), it->route.end());
        auto cmd = runRouteCommand(argv, *runner_);
        // "No such process": no route with these values is there (gone with its device, or removed
        // by someone else).
        if (cmd.error || cmd.err.find("No such process") != std::string::npos) continue;
        if (first.error) first = std::move(cmd);
        // Inserting at the front undoes the backward walk: if A and C of A, B, C fail, left
        // becomes C, then A, C, the order the next call relies on.
        left.insert(left.begin(), std::move(*it));
    }
    // Entries can only drop out here, so comparing sizes is enough to tell whether the record file
    // needs writing.
    const bool changed = left.size() != added_.size();
    added_ = std::move(left);
    if (changed) writeRecordLocked();
    return first;
}

// made tells whether this object added the route or found it in place. Both kinds are removed
// later, but only made ones reach the record file. A found route that is later made becomes
// recorded; the reverse does not happen.
void ApplianceRoute::remember(std::vector<std::string> route, bool made) {
    // An empty entry would later turn into a bare "ip route del".
    if (route.empty()) return;
    std::lock_guard lock(recordMu_);
    for (auto& a : added_) {
        if (a.route == route) {  // the same route again (a reconnect's start finds it)
            if (!made || a.recorded) return;
            a.recorded = true;
            writeRecordLocked();
            return;
        }
    }
    added_.push_back(Added{std::move(route), made});
    if (made) writeRecordLocked();
}

// The caller holds recordMu_. Writes the whole file anew, one route per line with its words joined
// by blanks; an empty file name turns the record off.
void ApplianceRoute::writeRecordLocked() {
    if (recordFile_.empty()) return;
    std::string text;
    for (const auto& a : added_) {
        if (!a.recorded) continue;
        std::string line;
        for (const auto& word : a.route) line += (line.empty() ? "" : " ") + word;
        text += line + "\n";
    }
    // No recorded route means no file, and one that is already missing is no error.
    if (text.empty()) {
        if (std::remove(recordFile_.c_str()) != 0 && errno != ENOENT)
            logger::Errorf("Failed to remove {}: {}", recordFile_, kv::ErrnoText(errno));
        return;
    }
    auto written = kv::MakeDirs(kv::DirName(recordFile_), 0755);
    if (written) written = kv::WriteFileAtomic(recordFile_, text, 0644);
    // A failed write is only logged: the route is still in added_, so this process can remove it.
    if (!written)
        logger::Errorf("Failed to record the appliance route in {}: {}", recordFile_, written.error());
}

// Drops the list and with it the record file, but leaves the routes themselves in the kernel;
// RemoveRoutes then has nothing to delete.
void ApplianceRoute::ForgetRoutes() {
    std::lock_guard lock(recordMu_);
    if (added_.empty()) return;
    added_.clear();
    writeRecordLocked();
}

void ApplianceRoute::checkApplianceRoute() {
    logger::Debugln("Network changed, checking appliance route...");
    // The default route comes first because its link is what the existing route is compared with,
    // and its link and gateway are what a new one is built from.
    auto def = getDefaultRoute();
    if (!def) {
        logger::Errorf("Failed to get default route: {}", def.error());
        return;
    }
    std::string target;
    {
        std::lock_guard lock(mu_);
        // Works out the target under the lock, then lets go before the netlink calls.
        target = getApplianceHost(host_, proxy_);
    }
    auto routes = detail::RouteGet(target);
    if (!routes) {
        logger::Errorf("Failed to get appliance route: {}", routes.error());
        return;
    }
    if (routes->empty()) return;
    for (const auto& r : *routes) {
        if (debugBuild_) logger::Debugf("Got a route to server: {}", r.String());
        if (r.dstLen == 32 && r.oif == def->LinkIndex) {
            logger::Debugln("The appliance route exists.");
            return;
        }
    }
    logger::Debugf("Default route changed, current default route is {}", def->String());
    int full = AddressFamily(target) == AF_INET ? 32 : 128;
    if (auto added = detail::AddRoute(target, full, def->LinkIndex, def->Gw); !added) {
        logger::Errorf("Failed to revert appliance route: {}", added.error());
    } else {
        logger::Debugln("Revert appliance route successfully.");
        char name[IF_NAMESIZE] = {};
        // Netlink gives the link as an index, but "ip route del" takes a name. If the index no
        // longer has one, the route is not remembered.
        if (::if_indextoname(static_cast<unsigned>(def->LinkIndex), name)) {
            // Builds the words in the order addApplianceRoute uses, prefix, via, dev, so that
            // remember recognises the same route and RemoveRoutes can delete it.
            std::vector<std::string> route{target + "/" + std::to_string(full)};
            if (!def->Gw.empty()) route.insert(route.end(), {"via", def->Gw});
            route.insert(route.end(), {"dev", name});
            remember(std::move(route));
        }
    }
}

}  // namespace netconf
