#include "service/pkg/netconf/firewall.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <unordered_map>

#include <fmt/format.h>

#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/routes.h"
#include "service/pkg/netconf/values.h"

namespace netconf {
namespace {

kv::Error commandError(const std::string& line, const CommandResult& r) {
    std::string text = fmt::format("running [{}]: {}", line, r.status.error().message);
    std::string err = r.output.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    if (!err.empty()) text += ": " + err;
    return kv::Error(text, r.output.exitStatus);
}

// exit 0 -> true, exit 1 -> false, anything else (or no start) -> error
kv::Result<bool> yesNo(const std::vector<std::string>& argv, const CommandResult& r) {
    if (r.ok()) return true;
    if (r.output.exitStatus == 1) return false;
    return std::unexpected(commandError(CommandLine(argv), r));
}

}  // namespace

CommandResult RuleHandle::exec(const std::vector<std::string>& argv, std::string_view input) {
    return interrupt_ ? runner_->RunInterruptible(argv, input, *interrupt_) : runner_->Run(argv, input);
}

CommandResult RuleHandle::Run(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    return exec(args);
}

CommandResult RuleHandle::Filter(std::vector<std::string> args) {
    args.insert(args.begin(), {program_, "-t", "filter"});
    return exec(args);
}

CommandResult RuleHandle::Restore(std::string_view rules) {
    return exec({program_ + "-restore", "--noflush"}, rules);
}

kv::Result<bool> RuleHandle::ChainExists(const std::string& chain) {
    std::vector<std::string> args{"-S", chain, "1"};
    auto r = Filter(args);
    return yesNo(args, r);
}

kv::Result<bool> RuleHandle::Exists(const std::string& chain, const std::vector<std::string>& rule) {
    std::vector<std::string> args{"-C", chain};
    args.insert(args.end(), rule.begin(), rule.end());
    auto r = Filter(args);
    return yesNo(args, r);
}

kv::Result<void> RuleHandle::InsertUnique(const std::string& chain, int pos,
                                          const std::vector<std::string>& rule) {
    auto exists = Exists(chain, rule);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return {};
    std::vector<std::string> args{"-I", chain, std::to_string(pos)};
    args.insert(args.end(), rule.begin(), rule.end());
    auto r = Filter(args);
    if (!r.ok()) return std::unexpected(commandError(CommandLine(args), r));
    return {};
}

kv::Result<Firewall> Firewall::NewFirewall(std::string chain, std::string iface,
                                           std::vector<std::string> routesV4,
                                           std::vector<std::string> routesV6, Runner& runner) {
    if (!runner.Has("iptables"))
        return std::unexpected(
            kv::Wrap("failed to create IPv4 iptables instance", kv::Error("iptables not found")));
    if (!runner.Has("ip6tables"))
        return std::unexpected(
            kv::Wrap("failed to create IPv6 iptables instance", kv::Error("ip6tables not found")));
    Firewall fw;
    fw.ipt4_.emplace(runner, "iptables");
    fw.ipt6_.emplace(runner, "ip6tables");
    fw.chain_ = std::move(chain);
    fw.iface_ = std::move(iface);
    fw.routesV4_ = std::move(routesV4);
    fw.routesV6_ = std::move(routesV6);
    return fw;
}

Firewall::SetupResult Firewall::setupFor(std::optional<RuleHandle>& h, const std::vector<std::string>& routes,
                                         const char* label, int family, const Interrupt* interrupt) {
    SetupResult result;
    if (!h || routes.empty()) return result;
    auto fail = [&](std::string text, const kv::Error& cause) {
        result.error = std::unexpected(kv::Wrap(text, cause));
    };
    auto interrupted = [&] {
        if (!interrupt || !interrupt->Raised()) return false;
        result.error = kv::Fail(kInterrupted, ECANCELED);
        return true;
    };
    auto exists = h->ChainExists(chain_);
    if (interrupted()) return result;
    if (!exists) {
        fail(fmt::format("[{}] failed to check if chain exists", label), exists.error());
        return result;
    }
    if (*exists) cleanupFor(h);  // left over from an earlier connection
    if (auto r = h->Filter({"-N", chain_}); !r.ok()) {
        if (interrupted()) return result;
        fail(fmt::format("[{}] failed to create chain", label), commandError("-N " + chain_, r));
        return result;
    }
    for (const auto& base : baseChains_) {
        auto ins = h->InsertUnique(base, 1, {"-j", chain_});
        if (interrupted()) return result;
        if (!ins && ins.error().message != "chain already exists" && ins.error().message != "rule exists") {
            fail(fmt::format("[{}] failed to insert chain {}", label, chain_), ins.error());
            return result;
        }
    }

    // One ACCEPT rule per network, in the order of the destinations. A destination whose network came
    // before shares that rule (and its outcome), as a test for the rule before appending it would find.
    enum : std::size_t { kRefused = static_cast<std::size_t>(-1) };
    std::vector<std::size_t> ruleOf(routes.size(), kRefused);  // index into `rules`
    std::vector<std::string> rules;  // the destinations that get a rule, as written from their parse
    std::unordered_map<std::string, std::size_t> byNetwork;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (i % kStopCheckEvery == 0 && interrupted()) return result;
        const auto& dest = routes[i];
        // A value that is no address of this family never reaches the packet filter; the others reach
        // it only as written from their parse.
        auto network = ParseNetwork(dest, family);
        if (!network) {
            // An empty entry (the appliance sends no destination of this family) is normal.
            if (dest.empty()) {
                logger::Debugf("[{}] Refusing invalid firewall destination {:?}", label, dest);
            } else {
                logger::Errorf("[{}] Refusing invalid firewall destination {:?}", label, dest);
            }
            continue;
        }
        auto [at, added] = byNetwork.try_emplace(network->Key(), rules.size());
        if (added) rules.push_back(network->Text());
        ruleOf[i] = at->second;
    }
    // The ACCEPT rules and the DROP rule after them go in through restores of kRestoreChunk rules each,
    // the last one with the DROP rule: a command of its own that has to look through a long chain first
    // (the DROP rule's check and append) cost seconds with 100,000 rules, and more than linearly more
    // with more; and the kernel takes in a restore's rules in one step that no signal ends (3 s for
    // 250,000), which a stop would have to wait for.
    std::vector<bool> inPlace(rules.size(), false);
    const std::size_t chunks = rules.size() / kRestoreChunk + 1;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t from = c * kRestoreChunk, to = std::min(rules.size(), from + kRestoreChunk);
        const bool last = c + 1 == chunks;
        std::string batch = "*filter\n";
        for (std::size_t i = from; i < to; ++i)
            batch += fmt::format("-A {} -o {} -d {} -j ACCEPT\n", chain_, iface_, rules[i]);
        if (last) batch += fmt::format("-A {} -o {} -j DROP\n", chain_, iface_);
        batch += "COMMIT\n";
        auto r = h->Restore(batch);
        if (interrupted()) return result;
        if (r.ok()) {
            std::fill(inPlace.begin() + static_cast<std::ptrdiff_t>(from),
                      inPlace.begin() + static_cast<std::ptrdiff_t>(to), true);
            continue;
        }
        // A restore goes in whole or not at all: find the refused rules one by one.
        logger::Errorf("[{}] The packet filter refused the {} ACCEPT rules ({}), adding them one by one",
                       label, to - from, commandError(h->Program() + "-restore --noflush", r));
        for (std::size_t i = from; i < to; ++i) {
            inPlace[i] = h->Filter({"-A", chain_, "-o", iface_, "-d", rules[i], "-j", "ACCEPT"}).ok();
            if (interrupted()) return result;
        }
        if (!last) continue;
        auto drop = h->Filter({"-A", chain_, "-o", iface_, "-j", "DROP"});
        if (interrupted()) return result;
        if (!drop.ok())
            fail(fmt::format("[{}] failed to add default outbound DROP rule", label),
                 commandError("-A " + chain_ + " -o " + iface_ + " -j DROP", drop));
    }
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (ruleOf[i] != kRefused && inPlace[ruleOf[i]])
            result.added.push_back(routes[i]);
        else
            result.failed.push_back(routes[i]);
    }
    return result;
}

Firewall::SetupResult Firewall::Setup(const Interrupt* interrupt) {
    for (auto* h : {&ipt4_, &ipt6_})
        if (*h) (*h)->SetInterrupt(interrupt);
    SetupResult all = setupBoth(interrupt);
    for (auto* h : {&ipt4_, &ipt6_})
        if (*h) (*h)->SetInterrupt(nullptr);
    return all;
}

Firewall::SetupResult Firewall::setupBoth(const Interrupt* interrupt) {
    SetupResult v4 = setupFor(ipt4_, routesV4_, "IPv4", AF_INET, interrupt);
    if (!v4.error) return SetupResult{{}, {}, v4.error};
    SetupResult v6 = setupFor(ipt6_, routesV6_, "IPv6", AF_INET6, interrupt);
    if (!v6.error) return SetupResult{v4.added, v4.failed, v6.error};
    SetupResult all{std::move(v4.added), std::move(v4.failed), {}};
    all.added.insert(all.added.end(), v6.added.begin(), v6.added.end());
    all.failed.insert(all.failed.end(), v6.failed.begin(), v6.failed.end());
    return all;
}

// What costs nothing first: the flush empties the chain in one step, after which removing the jump
// (which looks through every rule of the table) and the chain take as long with 500,000 destinations
// as with one. Removing the jump first took seconds against a chain of 100,000 rules.
void Firewall::cleanupFor(std::optional<RuleHandle>& h) {
    if (!h) return;
    h->Filter({"-F", chain_});
    for (const auto& base : baseChains_) h->Filter({"-D", base, "-j", chain_});
    h->Filter({"-X", chain_});
}

kv::Result<void> Firewall::Cleanup() {
    cleanupFor(ipt4_);
    cleanupFor(ipt6_);
    return {};
}

}  // namespace netconf
