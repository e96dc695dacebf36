// The one connection of kvcli to KRService and the exchange of a request for its reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/constants/constants.h"
#include "common/kv/error.h"

namespace client {

// "host:port" of the service; empty means the service's port on the local machine.
extern std::string Port;
// The service's port. A program of any user can listen on it while KRService is down, and a client
// that dials it then may even reach its own socket (a simultaneous open): kvcli speaks on a
// connection to this port only once it knows that root holds the other end.
inline constexpr std::uint16_t kServicePort = constants::kServicePort;

inline constexpr std::string_view kErrConnect = "connect to kv service failed";
// When the program at the service's port is not root's, kvcli sends it nothing: "{}" is the address
// and port; kErrPortHeld names the owner's uid, kErrPortOwnerUnknown why no owner is known.
inline constexpr std::string_view kErrPortHeld =
    "{} is held by another user (uid {}), not by root: KRService is not running";
inline constexpr std::string_view kErrPortSelf =
    "the connection to {} led back to kvcli's own socket: KRService is not running";
inline constexpr std::string_view kErrPortNotTaken =
    "{} did not take kvcli's connection within {} s, so its owner is unknown: KRService is not running or "
    "does not answer";
inline constexpr std::string_view kErrPortClosed =
    "{} closed kvcli's connection before its owner was known: KRService is not running or refused kvcli";
inline constexpr std::string_view kErrPortOwnerUnknown =
    "the owner of {} is unknown ({}): kvcli sends nothing to a program that may not be KRService";
inline constexpr std::string_view kErrProxyAuth = "set proxy username/password failed";
inline constexpr std::string_view kPromptProxy = "Please enter your proxy username/password.\n";
inline constexpr std::string_view kPromptProxyUser = "Input username: ";
inline constexpr std::string_view kPromptProxyPass = "Input password: ";

// Sends one signed request and gives the reply's JSON without its signature. A reply with status
// 562 (the proxy wants credentials) is answered here by asking the user and repeating the request.
// When the service cannot be reached at the first request the process ends with status 1. Before a
// connection to the service's port carries its first byte, the kernel's socket table must show that
// root holds the socket at its other end; otherwise kvcli closes it unused and ends with status 1
// and a message (on either connection, the interrupt path's own too).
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
