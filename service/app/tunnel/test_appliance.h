// The test appliance as a child process, and the tests' HTTPS client pointed at it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/app/request/request.h"
#include "tests/support/appliance.h"

namespace tunnel::testing {

class Appliance {
  public:
    // One appliance for the test binary, started on first use on 127.0.0.1 with a free port; its
    // HTTPS client trusts it and is pointed at it.
    static Appliance& Get();
    request::Client& Client() { return *client_; }

    std::string Server() const;  // "127.0.0.1:PORT"
    // Replaces the scenario with the file of testdata (or a JSON text when `isText`); clears records.
    void Load(const std::string& nameOrText, bool isText = false);
    std::vector<nlohmann::json> Requests() const;

  private:
    Appliance();
    testsupport::TempDir dir_{"kvtunnel"};
    std::unique_ptr<testsupport::Appliance> appliance_;
    std::unique_ptr<request::Client> client_;
    std::size_t skip_ = 0;
};

std::string Testdata(const std::string& name);
// Threads of this process.
int ThreadCount();

}  // namespace tunnel::testing
