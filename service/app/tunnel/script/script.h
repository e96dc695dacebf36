// Post-connection scripts of the appliance: the options request and the download of its own scripts.
// The service runs no script; the client runs the command lines that the tunnel builds from these.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/app/request/request.h"

namespace script {

inline constexpr const char* kTypeRemote = "remote";
inline constexpr const char* kTypeLocal = "local";

struct KvScriptOption {
    std::string args;
    std::string dir;
    std::string ownerType;
    std::string path;
    std::string scripts;  // names separated by "|"
    std::string type;     // "remote" or "local"
};

// Makes each appliance request (bound to the caller's limits and address rule).
using RequestMaker = std::function<request::Request()>;

// The appliance's options; empty when the request fails or is not answered with 200.
std::vector<KvScriptOption> FetchPostScriptOptions(const RequestMaker& newRequest);
// Empties `folder` (made with 0755 when missing), saves each named script there with mode 0755 and
// returns the paths saved, in the order of the names.
std::vector<std::string> DownloadServerScript(const RequestMaker& newRequest, std::string_view scripts,
                                              const std::string& folder);

namespace detail {
// Names of letters, digits, ".", "_", "+" and "-", and none holding ".." (a name is a file in the
// folder, never a path).
bool acceptedName(std::string_view name);
std::string queryEscape(std::string_view text);
}  // namespace detail

}  // namespace script
