// The TCP leg of the stream, inside the component: the socket to the appliance, made directly or
// through the HTTP proxy's CONNECT, and the wait for a socket's readiness that the TLS steps use too.
#pragma once

#include <chrono>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/app/sslvpn/connection.h"

namespace sslvpn::detail {

// Waits for `events` on fd until the deadline: false on time-out.
kv::Result<bool> waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline);

// A connected non-blocking TCP socket to host:port (the first address that answers), with the
// dead-peer options set.
kv::Result<kv::UniqueFd> tcpConnect(const std::string& host, const std::string& port,
                                    std::chrono::steady_clock::time_point deadline);

// The socket to the proxy of `options` once it has answered the CONNECT to the appliance with 200;
// each failure is logged and wrapped in the error of its step.
kv::Result<kv::UniqueFd> connectThroughProxy(const ServerOptions& options,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace sslvpn::detail
