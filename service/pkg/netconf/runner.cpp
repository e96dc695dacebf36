#include "service/pkg/netconf/runner.h"

#include <unistd.h>

#include <cstdlib>

namespace netconf {
namespace {

class System : public Runner {
  public:
    CommandResult Run(const std::vector<std::string>& argv, std::string_view input) override {
        CommandResult result;
        auto run = kv::Run(argv, input);
        if (!run) {
            result.status = std::unexpected(run.error());
            return result;
        }
        result.output = std::move(*run);
        if (result.output.exitStatus != 0)
            result.status = kv::Fail("exit status " + std::to_string(result.output.exitStatus));
        return result;
    }
    bool Has(std::string_view program) override {
        if (program.find('/') != std::string_view::npos)
            return access(std::string(program).c_str(), X_OK) == 0;
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        while (!dirs.empty()) {
            auto colon = dirs.find(':');
            std::string_view dir = dirs.substr(0, colon);
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
            if (dir.empty()) continue;
            std::string full = std::string(dir) + "/" + std::string(program);
            if (access(full.c_str(), X_OK) == 0) return true;
        }
        return false;
    }
};

}  // namespace

Runner& SystemRunner() {
    static System runner;
    return runner;
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

}  // namespace netconf
