#include "service/app/streamsession/connect_request.h"

namespace streamsession {

std::string TunnelModeRequest(bool pppFraming, std::string_view decodedSessionId, std::string_view userAgent,
                              std::string_view deviceId) {
    std::string req;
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

}  // namespace streamsession
