// The tunnel-mode request that opens the tunnel on a link to the appliance, the same on the TLS
// stream and the DTLS link but for its protocol version.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace streamsession {

// The values of the tunnel-mode request.
struct ConnectRequest {
    bool pppFraming = true;  // "2.0" on the stream, "3.0" for DTLS
    std::string sessionId;   // Base64 (standard, padded), sent decoded
    std::string userAgent;
    std::string deviceId;
    std::chrono::milliseconds peekTimeout{3000};
};

// The request's values for a session: the user agent of the service's HTTPS client and this host's
// device id.
ConnectRequest MakeConnectRequest(bool pppFraming, std::string sessionId, std::string userAgent,
                                  std::chrono::milliseconds peekTimeout);

// The request text with the decoded session id.
std::string TunnelModeRequest(bool pppFraming, std::string_view decodedSessionId, std::string_view userAgent,
                              std::string_view deviceId);

// Sends the request on a link (`linked`: there is one) with `write`, which must have sent the whole
// text by the deadline it is given; every copy of the decoded session id is wiped. Gives the
// deadline by which the link's own read peeks for the answer.
using RequestWriter =
    std::function<kv::Result<void>(std::string_view text, std::chrono::steady_clock::time_point deadline)>;
kv::Result<std::chrono::steady_clock::time_point> SendTunnelModeRequest(bool linked,
                                                                        const ConnectRequest& request,
                                                                        const RequestWriter& write);

// Judges the peek for the answer: silence until the deadline is the normal case, another failure
// fails the request, and an answer (`answer`, what the peek read) starting "HTTP/" is the refusal.
kv::Result<void> JudgePeek(const kv::Result<void>& peek, std::string_view answer);

}  // namespace streamsession
