// Post-connection scripts of the appliance: the options request, the download of its own scripts and
// the command lines built from both. The service runs no script; a client runs the lines.
//
// The appliance chooses how many scripts there are, how large they are and how long it takes to
// send them: PostConnectionScripts bounds all three (Limits) and gives up as soon as its caller
// stops (the request maker gives no request any more).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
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

// What one connection's scripts may take.
struct Limits {
    // Script names and local options taken from the reply, together; the rest are left out (logged).
    std::size_t maxScripts = 32;
    // Bytes of one downloaded script; a longer one is left out.
    std::size_t maxScriptBytes = std::size_t{1} << 20;
    // The options request and every download, together.
    std::chrono::milliseconds total = std::chrono::seconds(30);
};

// Makes each appliance request, bound to `timeout`, to the caller's address rule and to its stop;
// nothing once the caller has stopped, and then no further request is made.
using RequestMaker = std::function<std::optional<request::Request>(std::chrono::milliseconds timeout)>;

// Makes the next request of one connection's scripts; nothing once they must end (time up, stopped).
using NextRequest = std::function<std::optional<request::Request>()>;

// The appliance's options; empty when the request fails or is not answered with 200.
std::vector<KvScriptOption> FetchPostScriptOptions(const NextRequest& next);
// Empties `folder` (made with 0755 when missing), saves each named script there with mode 0755 and
// returns the paths saved, in the order of the names. It takes names while `left` (counted down)
// lasts, and saves no script longer than `maxBytes`.
std::vector<std::string> DownloadServerScript(const NextRequest& next, std::string_view scripts,
                                              const std::string& folder, std::size_t& left,
                                              std::size_t maxBytes);

// The command lines of the appliance's options, in their order: for a remote option the path of each
// script saved in `folder`, for a local one its command. Every failure is logged and leaves its
// line out.
std::vector<std::string> PostConnectionScripts(const RequestMaker& newRequest, const std::string& folder,
                                               const Limits& limits = {});

namespace detail {
// Names of letters, digits, ".", "_", "+" and "-", and none holding ".." (a name is a file in the
// folder, never a path).
bool acceptedName(std::string_view name);
std::string queryEscape(std::string_view text);
}  // namespace detail

}  // namespace script
