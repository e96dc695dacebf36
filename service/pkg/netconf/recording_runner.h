// A Runner for unit tests: records every command (and its standard input) and answers from rules,
// so a test asserts the exact command sequence without touching the host.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/pkg/netconf/runner.h"

namespace netconf {

class RecordingRunner : public Runner {
  public:
    struct Call {
        std::vector<std::string> argv;
        std::string input;
        std::string line() const { return CommandLine(argv); }
    };
    struct Reply {
        int exitStatus = 0;
        std::string out;
        std::string err;
    };
    // Answers a command; the first rule whose prefix matches the command line (blank-joined) wins.
    // Commands without a rule exit 0 with no output.
    void On(std::string linePrefix, Reply reply) {
        std::lock_guard lock(mu_);
        rules_.push_back({std::move(linePrefix), std::move(reply)});
    }
    void Missing(std::string program) {
        std::lock_guard lock(mu_);
        missing_.push_back(std::move(program));
    }

    CommandResult Run(const std::vector<std::string>& argv, std::string_view input) override {
        std::lock_guard lock(mu_);
        calls_.push_back({argv, std::string(input)});
        std::string line = CommandLine(argv);
        Reply reply;
        for (const auto& [prefix, r] : rules_) {
            if (line.starts_with(prefix)) {
                reply = r;
                break;
            }
        }
        CommandResult result;
        result.output.exitStatus = reply.exitStatus;
        result.output.out = reply.out;
        result.output.err = reply.err;
        if (reply.exitStatus != 0)
            result.status = kv::Fail("exit status " + std::to_string(reply.exitStatus));
        return result;
    }
    bool Has(std::string_view program) override {
        std::lock_guard lock(mu_);
        for (const auto& m : missing_)
            if (m == program) return false;
        return true;
    }

    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> lines;
        for (const auto& c : calls_) lines.push_back(c.line());
        return lines;
    }
    std::vector<Call> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, Reply>> rules_;
    std::vector<std::string> missing_;
    std::vector<Call> calls_;
};

}  // namespace netconf
