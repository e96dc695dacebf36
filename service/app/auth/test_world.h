// The set-up the authentication and login tests share: the test appliance on 127.0.0.1 (self-signed,
// trusted by its thumbprint), an HTTPS client to it over a temporary folder, and the log written there
// at debug level so that a test can assert that no secret reaches it. Proxy variables of the
// environment are cleared and the built-in English texts are used.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/app/request/request.h"
#include "tests/support/appliance.h"
#include "tests/support/testsupport.h"

namespace auth {

struct ApplianceWorldOptions {
    std::string appliance;     // the test appliance's program
    std::string testdata;      // the folder of the scenario files that Load names
    std::string folderPrefix;  // the temporary folder's name prefix
    std::string logName;       // the log file inside the folder
};

class ApplianceWorld {
  public:
    explicit ApplianceWorld(ApplianceWorldOptions options);
    ~ApplianceWorld();
    ApplianceWorld(const ApplianceWorld&) = delete;
    ApplianceWorld& operator=(const ApplianceWorld&) = delete;

    bool Ready() const;
    request::Client& Client() { return *client_; }
    int Port() const;
    std::string Server(const std::string& host = "127.0.0.1") const;
    const std::string& Thumbprint() const { return thumbprint_; }
    std::string SettingFile() const;
    std::string LogPath() const;
    std::string Log() const;  // the log's text so far

    // Replaces the appliance's scenario by a file of the testdata folder; reply sequences start again
    // and the record is cut here. The client is pointed at the appliance and trusts it again first.
    bool Load(const std::string& name);
    // The requests the appliance recorded since the last Load or Taken.
    std::vector<nlohmann::ordered_json> Taken();

  private:
    ApplianceWorldOptions options_;
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::Appliance> appliance_;
    std::unique_ptr<request::Client> client_;
    std::string thumbprint_;
    std::size_t seen_ = 0;
};

}  // namespace auth
