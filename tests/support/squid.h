// A real squid on a free loopback port that wants Basic credentials, owned by the test.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testsupport.h"

namespace testsupport {

struct SquidOptions {
    // The users of its htpasswd file (name, password).
    std::vector<std::pair<std::string, std::string>> users{{"ann", "right"}};
    // The content of a hosts file for its name lookups; none when empty.
    std::string hosts{};
    // Forwards only to this machine (127.0.0.0/8 and 0.0.0.0).
    bool onlyLocal = false;
    // Keeps an access log (AccessLog, Logged); else none.
    bool accessLog = false;
};

class Squid {
  public:
    static constexpr const char* kProgram = "/usr/sbin/squid";
    static bool Installed();

    explicit Squid(const SquidOptions& options = {});

    // Accepting connections.
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    const std::string& Dir() const { return dir_.Path(); }
    // Its cache.log (start-up failures land here).
    std::string Log() const;
    std::string AccessLog() const;
    // Waits up to 10 s for an access-log line holding every text (a tunnel is logged once it has closed).
    bool Logged(const std::vector<std::string>& texts) const;
    void Stop();

  private:
    TempDir dir_{"kv-squid"};
    int port_ = 0;
    std::unique_ptr<ChildProcess> child_;
    bool ready_ = false;
};

}  // namespace testsupport
