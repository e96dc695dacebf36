// A Runner for unit tests: records every command (and its standard input) and answers from rules,
// so a test asserts the exact command sequence without touching the host.
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
        std::string out = {};
        std::string err = {};
        // Called while the command runs (outside the runner's lock): a stop that arrives meanwhile.
        std::function<void()> during = nullptr;
        // Run with an Interrupt, the command runs until that is raised.
        bool hold = false;
        // The rule answers only a command whose standard input holds this text.
        std::string ifInput = {};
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
        auto reply = record(argv, input);
        if (reply.during) reply.during();
        return result(reply);
    }
    // A command is recorded only when it starts: an interrupt raised before keeps it out.
    CommandResult RunInterruptible(const std::vector<std::string>& argv, std::string_view input,
                                   const Interrupt& interrupt) override {
        if (interrupt.Raised()) return interrupted();
        auto reply = record(argv, input);
        if (reply.during) reply.during();
        if (reply.hold) {
            while (!interrupt.Raised()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (interrupt.Raised()) return interrupted();
        return result(reply);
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
    // Every command line, each followed by the lines of its standard input marked "< ".
    std::vector<std::string> Transcript() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> lines;
        for (const auto& c : calls_) {
            lines.push_back(c.line());
            std::string_view in = c.input;
            while (!in.empty()) {
                auto nl = in.find('\n');
                lines.push_back("< " + std::string(in.substr(0, nl)));
                in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
            }
        }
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
    Reply record(const std::vector<std::string>& argv, std::string_view input) {
        std::lock_guard lock(mu_);
        calls_.push_back({argv, std::string(input)});
        std::string line = CommandLine(argv);
        for (const auto& [prefix, r] : rules_)
            if (line.starts_with(prefix) && input.find(r.ifInput) != std::string_view::npos) return r;
        return {};
    }
    static CommandResult result(const Reply& reply) {
        CommandResult r;
        r.output.exitStatus = reply.exitStatus;
        r.output.out = reply.out;
        r.output.err = reply.err;
        if (reply.exitStatus != 0) r.status = kv::Fail("exit status " + std::to_string(reply.exitStatus));
        return r;
    }
    static CommandResult interrupted() {
        CommandResult r;
        r.status = kv::Fail(kInterrupted, ECANCELED);
        return r;
    }

    mutable std::mutex mu_;
    std::vector<std::pair<std::string, Reply>> rules_;
    std::vector<std::string> missing_;
    std::vector<Call> calls_;
};

}  // namespace netconf
