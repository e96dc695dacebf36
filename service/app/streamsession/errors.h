// The error texts both stream transports give for the same failure of the dial or of the tunnel-mode
// request. They reach users and tests as they are.
#pragma once

namespace streamsession {

inline constexpr const char* kErrParseHost = "failed to parse host address";
inline constexpr const char* kErrConnectServer = "failed to connect server connection";
inline constexpr const char* kErrNoServerConnection = "no valid server connection";
inline constexpr const char* kErrDecodeSessionId = "failed to decode session id";
inline constexpr const char* kErrSendConnectRequest = "failed to send connect request";
inline constexpr const char* kErrPeekFirstPacket = "failed to peek the first packet";
inline constexpr const char* kErrForbidden = "403 forbidden";
inline constexpr const char* kErrTimeout = "i/o timeout";

}  // namespace streamsession
