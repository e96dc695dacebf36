// The one connection of kvcli to KRService and the exchange of a request for its reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/constants/constants.h"
#include "common/kv/error.h"

namespace client {

// "host:port" of the service; empty means kDefaultPort, the local machine.
extern std::string Port;
inline constexpr std::string_view kDefaultPort = ":51330";

inline constexpr std::string_view kErrConnect = "connect to kv service failed";
inline constexpr std::string_view kErrProxyAuth = "set proxy username/password failed";
inline constexpr std::string_view kPromptProxy = "Please enter your proxy username/password.\n";
inline constexpr std::string_view kPromptProxyUser = "Input username: ";
inline constexpr std::string_view kPromptProxyPass = "Input password: ";

// Sends one signed request and gives the reply's JSON without its signature. A reply with status
// 562 (the proxy wants credentials) is answered here by asking the user and repeating the request.
// When the service cannot be reached at the first request the process ends with status 1.
kv::Result<std::string> Request(constants::Message code, std::string_view json);

// For the interrupt path: from now on the calling thread's requests go over a connection of their
// own, dialled at the first of them (a failed dial is that request's error; the process goes on),
// so that they never wait for the reply the command task waits for. The command task's connection
// takes no further request: a task that asks for one waits until the process ends. The result is
// the request whose reply the command task waits for at this moment, if any.
std::optional<constants::Message> UseOwnConnection();

// The integer "status" of a reply's JSON; absent or not a number reads as 0.
std::int64_t StatusOf(std::string_view json);

// Request, where a reply whose status is not 0 is an error whose text is the status's display name.
kv::Result<std::string> RequestOk(constants::Message code, std::string_view json);

// Ends the process at once with `code` after flushing standard output.
[[noreturn]] void Exit(int code);

}  // namespace client
