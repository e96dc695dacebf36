// Runs an outside program with an argument vector (never through a shell) and collects its output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"

namespace kv {

struct ProcessOutput {
    int exitStatus = -1;  // the exit code, or 128 + signal number
    std::string out;      // standard output
    std::string err;      // standard error
};

// Starts argv[0] (looked up on PATH when it has no "/"), feeds `input` on its standard input,
// reads its outputs to the end and waits for it. Fails only when it cannot be started.
Result<ProcessOutput> Run(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace kv
