// The tunnel-mode request that opens the tunnel on a link to the appliance, the same on the TLS
// stream and the DTLS link but for its protocol version.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace streamsession {

// The values of the tunnel-mode request.
struct ConnectRequest {
    bool pppFraming = true;  // "2.0" on the stream, "3.0" for DTLS
    std::string sessionId;   // Base64 (standard, padded), sent decoded
    std::string userAgent;
    std::string deviceId;
    std::chrono::milliseconds peekTimeout{3000};
};

// The request text with the decoded session id.
std::string TunnelModeRequest(bool pppFraming, std::string_view decodedSessionId, std::string_view userAgent,
                              std::string_view deviceId);

}  // namespace streamsession
