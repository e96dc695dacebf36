// The test appliance (kvappliance) as a child process of the test, on 127.0.0.1 with a port of its
// choosing and its state in a temporary folder of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/testsupport.h"

namespace testsupport {

struct ApplianceOptions {
    std::string program;              // path of kvappliance
    std::vector<std::string> args{};  // more command-line options ("--cert-mode", "self", ...)
    std::string scenarioFile{};       // given as --scenario when set
    std::string scenarioText{};       // written to a file and given as --scenario when set
    std::chrono::milliseconds startLimit = std::chrono::seconds(10);
};

class Appliance {
  public:
    explicit Appliance(const ApplianceOptions& options);

    // The appliance wrote its "ready" file and a port.
    bool Ready() const { return port_ > 0; }
    int Port() const { return port_; }
    std::string Server(const std::string& host = "127.0.0.1") const;
    const std::string& StateDir() const { return state_; }
    // A file of the state folder; "" when missing.
    std::string File(const std::string& name) const;
    // The SHA-256 thumbprint of the certificate it shows.
    std::string Thumbprint() const;

    // Every line of a record file of the state folder ("requests.jsonl", "issuer-requests.jsonl"), parsed.
    template <class J = nlohmann::json>
    std::vector<J> Records(const std::string& file = "requests.jsonl") const {
        std::vector<J> out;
        std::istringstream lines(File(file));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(J::parse(line));
        return out;
    }
    std::vector<nlohmann::json> Requests() const { return Records(); }

    // A POST to a control endpoint ("/__kvtest__/...") over HTTPS without verifying the peer and
    // without any proxy; the reply body, or nothing when the exchange failed or was not answered 200.
    std::optional<std::string> Control(const std::string& path, const std::string& body) const;
    // Replaces the scenario with a JSON text; true when the appliance took it.
    bool ReplaceScenario(const std::string& json) const;

  private:
    TempDir dir_{"kvappliance"};
    std::string state_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

// Trailing line ends and blanks removed.
std::string Trimmed(std::string text);

}  // namespace testsupport
