// The split-tunnel chain: a chain of our own in the filter table, jumped to first from OUTPUT, that
// accepts packets leaving through the tunnel towards allowed destinations and drops the rest leaving
// through it. One handle per family (iptables / ip6tables). The ACCEPT rules, one per network, and the
// DROP rule after them go in with "iptables-restore --noflush" (or ip6tables-restore) runs of at most
// kRestoreChunk rules; the chain and its jump, made while the chain is empty, with single commands.
// The clean-up flushes the chain before it removes the jump and the chain, so each of its commands is
// quick at any size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"
#include "service/pkg/netconf/runner.h"

namespace netconf {

inline constexpr const char* kFirewallChain = "koravel";
// The rules of one restore run: the kernel takes in a run's rules in one step, about 0.2 s for as many.
inline constexpr std::size_t kRestoreChunk = 16384;

// The iptables wrapper for one family: runs "iptables" or "ip6tables" in the table "filter".
class RuleHandle {
  public:
    RuleHandle(Runner& runner, std::string program) : runner_(&runner), program_(std::move(program)) {}
    const std::string& Program() const { return program_; }
    // Commands run from now on end when `interrupt` is raised (none: they run to their end).
    void SetInterrupt(const Interrupt* interrupt) { interrupt_ = interrupt; }

    kv::Result<bool> ChainExists(const std::string& chain);
    kv::Result<bool> Exists(const std::string& chain, const std::vector<std::string>& rule);
    kv::Result<void> InsertUnique(const std::string& chain, int pos, const std::vector<std::string>& rule);
    CommandResult Run(std::vector<std::string> args);     // program args...
    CommandResult Filter(std::vector<std::string> args);  // program "-t" "filter" args...
    // "PROGRAM-restore" "--noflush" with `rules` on its standard input: every rule or none.
    CommandResult Restore(std::string_view rules);

  private:
    CommandResult exec(const std::vector<std::string>& argv, std::string_view input = {});

    Runner* runner_;
    std::string program_;
    const Interrupt* interrupt_ = nullptr;
};

class Firewall {
  public:
    struct SetupResult {
        std::vector<std::string> added;   // destinations whose ACCEPT rule is in place
        std::vector<std::string> failed;  // destinations refused (invalid, or refused by the filter)
        kv::Result<void> error;
    };

    // NewFirewall: makes both handles (fails when iptables / ip6tables is missing); runs nothing.
    static kv::Result<Firewall> NewFirewall(std::string chain, std::string iface,
                                            std::vector<std::string> routesV4,
                                            std::vector<std::string> routesV6,
                                            Runner& runner = SystemRunner());

    // Builds both families' chains. A raised `interrupt` ends the running command and the set-up
    // (the error is then kInterrupted); what was made stays for Cleanup.
    SetupResult Setup(const Interrupt* interrupt = nullptr);
    // Removes the jump and the chain of both families; failures are ignored.
    kv::Result<void> Cleanup();

    const std::string& Chain() const { return chain_; }
    const std::string& Iface() const { return iface_; }

  private:
    Firewall() = default;
    SetupResult setupBoth(const Interrupt* interrupt);
    SetupResult setupFor(std::optional<RuleHandle>& h, const std::vector<std::string>& routes,
                         const char* label, int family, const Interrupt* interrupt);
    void cleanupFor(std::optional<RuleHandle>& h);

    std::optional<RuleHandle> ipt4_, ipt6_;
    std::string chain_, iface_;
    std::vector<std::string> routesV4_, routesV6_;
    std::vector<std::string> baseChains_{"OUTPUT"};
};

}  // namespace netconf
