// How this component runs outside programs (ip, iptables, ip6tables, resolvconf, mount, umount):
// always with an argument vector, never through a shell. Tests swap in a RecordingRunner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"
#include "common/kv/process.h"

namespace netconf {

struct CommandResult {
    kv::ProcessOutput output;  // exitStatus, out, err
    // Failure to start, or "exit status N" for a non-zero exit.
    kv::Result<void> status;
    bool ok() const { return status.has_value(); }
};

class Runner {
  public:
    virtual ~Runner() = default;
    // Runs argv[0] (looked up on PATH unless it holds a "/") with `input` on its standard input.
    virtual CommandResult Run(const std::vector<std::string>& argv, std::string_view input = {}) = 0;
    // Whether the program can be found on PATH.
    virtual bool Has(std::string_view program) = 0;
};

// The runner of the real host (kv::Run).
Runner& SystemRunner();

// The arguments joined by blanks, for log lines.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace netconf
