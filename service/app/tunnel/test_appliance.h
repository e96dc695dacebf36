// The test appliance as a child process, and the tests' HTTPS client pointed at it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/app/request/request.h"
#include "service/app/setting/config.h"
#include "tests/support/appliance.h"

namespace tunnel::testing {

class Appliance {
  public:
    // One appliance for the test binary, started on first use on 127.0.0.1 with a free port; its
    // HTTPS client trusts it and is pointed at it.
    static Appliance& Get();
    request::Client& Client() { return *client_; }
    // Begins a login of `owner` on the client with `settings` as they stand then (Client::Renew),
    // pointed at the appliance and trusting it again. The client starts as root's login with the
    // default settings.
    void BeginLogin(std::int64_t owner, const setting::Config& settings = {});

    std::string Server() const;  // "127.0.0.1:PORT"
    // The settings file of the client (it holds "{}" to begin with).
    std::string SettingFile() const { return dir_.Path() + "/setting.json"; }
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
