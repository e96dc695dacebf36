// The test appliance as a child process, and the process-wide HTTPS client pointed at it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tunnel::testing {

// A temporary folder removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

class Appliance {
  public:
    // One appliance for the test binary, started on first use on 127.0.0.1 with a free port; the
    // HTTPS client of the process trusts it and is pointed at it.
    static Appliance& Get();
    ~Appliance();

    std::string Server() const;  // "127.0.0.1:PORT"
    // Replaces the scenario with the file of testdata (or a JSON text when `isText`); clears records.
    void Load(const std::string& nameOrText, bool isText = false);
    std::vector<nlohmann::json> Requests() const;

  private:
    Appliance();
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::size_t skip_ = 0;
};

std::string Testdata(const std::string& name);
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
// Threads of this process.
int ThreadCount();

}  // namespace tunnel::testing
