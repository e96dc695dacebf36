// The pool of kept connections: libcurl handles kept between exchanges with the connections they
// hold open (HTTP/1.1 keep-alive), each for the server and the generation of settings its
// connections were checked under. Execute takes a handle and gives it back; a change of what a
// connection was checked under ends the generation. Not for other components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "service/app/request/trust.h"

namespace request::detail {

struct ClientState;
struct InstalledProxy;

// libcurl's process-wide setup, done once before the first handle is made.
void curlGlobalInit();

struct CurlEasyDeleter {
    void operator()(CURL* handle) const;
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// An easy handle kept between exchanges with the connections it holds open (HTTP/1.1 keep-alive).
// Its connections were opened, and their certificates checked, for `server` under the settings of
// `generation`; it serves only requests for the same server text in the same generation.
struct PooledHandle {
    std::string server;
    std::uint64_t generation = 0;
    CurlEasy handle;
};

// At most this many idle handles are kept (one per exchange running at once).
inline constexpr std::size_t kMaxIdleHandles = 4;

// A kept handle whose connections were checked for `server` in the current generation, or a new one,
// and the TLS and proxy settings of that same generation: read under one lock, so that a change of
// settings in between cannot leave a connection made under the old ones in the new generation.
PooledHandle takeHandle(ClientState& c, const std::string& server, std::shared_ptr<const TlsConfig>& tls,
                        std::shared_ptr<const InstalledProxy>& proxy);
// Keeps the handle's open connections for the next exchange, unless the settings they were checked
// under have changed meanwhile.
void giveBack(ClientState& c, PooledHandle handle);

// Ends the current generation of kept connections. Called with `mu` held; the caller destroys the
// handles it gets after unlocking (closing a TLS connection writes to the network).
std::vector<PooledHandle> dropConnectionsLocked(ClientState& c);

}  // namespace request::detail
