/*
 * Builds the tunnel-mode request, sends it and judges the answer, without touching a socket
 * itself. The caller supplies the writer, then peeks on its own link until the deadline that
 * SendTunnelModeRequest returns, and passes the outcome to JudgePeek.
 */
#include "service/app/streamsession/connect_request.h"

#include <openssl/crypto.h>

#include "common/kv/base64.h"
#include "service/app/streamsession/errors.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"

namespace streamsession {

ConnectRequest MakeConnectRequest(bool pppFraming, std::string sessionId, std::string userAgent,
                                  std::chrono::milliseconds peekTimeout) {
    ConnectRequest r;
    r.pppFraming = pppFraming;
    r.sessionId = std::move(sessionId);
    r.userAgent = std::move(userAgent);
    // A missing device id does not fail the request; its header is sent empty.
    r.deviceId = info::GetDeviceId().value_or("");
    r.peekTimeout = peekTimeout;
    return r;
}

std::string TunnelModeRequest(bool pppFraming, std::string_view decodedSessionId, std::string_view userAgent,
                              std::string_view deviceId) {
    std::string req;
    // The fixed text is 192 bytes, so 256 spares a reallocation, which would leave a copy of the
    // session id in freed memory.
    req.reserve(256 + decodedSessionId.size() + userAgent.size() + deviceId.size());
    req += "CONNECT localhost:0 HTTP/1.0\r\n";
    req += pppFraming ? "X-SSLVPN-PROTOCOL: 2.0\r\n" : "X-SSLVPN-PROTOCOL: 3.0\r\n";
    req += "X-SSLVPN-SERVICE: KORAVEL\r\n";
    req += "Proxy-Authorization: ";
    req += decodedSessionId;
    req += "\r\nUser-Agent: ";
    req += userAgent;
    req += "\r\nX-DEVICE-ID: ";
    req += deviceId;
    req += "\r\nFrame-Encode: off\r\nX-KR-PROTOCOL: 2.0\r\nX-KR-COMP: false\r\n\r\n";
    return req;
}

kv::Result<std::chrono::steady_clock::time_point> SendTunnelModeRequest(bool linked, const ConnectRequest& r,
                                                                        const RequestWriter& write) {
    logger::Debugf("Sending connect request...");
    if (!linked) {
        logger::Errorf("No valid server connection");
        return kv::Fail(kErrNoServerConnection);
    }
    auto id = kv::Base64Decode(r.sessionId);
    if (!id) {
        logger::Errorf("Failed to decode sessionId");
        return kv::Fail(kErrDecodeSessionId);
    }
    std::string req = TunnelModeRequest(r.pppFraming, *id, r.userAgent, r.deviceId);
    OPENSSL_cleanse(id->data(), id->size());
    // One deadline covers both write and peek: of 3000 ms, a write that takes 200 leaves 2800.
    const auto deadline = std::chrono::steady_clock::now() + r.peekTimeout;
    auto w = write(req, deadline);
    // Wiped before the result is checked, so a failed write leaves no copy either.
    OPENSSL_cleanse(req.data(), req.size());
    if (!w) return std::unexpected(kv::Wrap(kErrSendConnectRequest, w.error()));
    return deadline;
}

kv::Result<void> JudgePeek(const kv::Result<void>& peek, std::string_view answer) {
    // A timeout is known by its exact text, so the link must report kErrTimeout unwrapped.
    if (!peek && peek.error().message != kErrTimeout)
        return std::unexpected(kv::Wrap(kErrPeekFirstPacket, peek.error()));
    // Only the prefix counts: an HTTP answer with status 200 is refused too.
    if (peek && answer.starts_with("HTTP/")) return kv::Fail(kErrForbidden);
    logger::Debugf("Sent connect request successfully");
    return {};
}

}  // namespace streamsession
