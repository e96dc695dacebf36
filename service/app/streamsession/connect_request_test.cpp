/*
 * Pins the exact bytes of the tunnel-mode request, including header order and line ends.
 */
#include "service/app/streamsession/connect_request.h"

#include <gtest/gtest.h>

namespace streamsession {
namespace {

TEST(ConnectRequest, TunnelModeRequestBytes) {
    // The explicit length 4 keeps the zero byte inside the id, which must arrive unchanged; a
    // plain literal would stop at "a".
    EXPECT_EQ(TunnelModeRequest(true, std::string("a\0zb", 4), "UA/1", "dev"),
              std::string("CONNECT localhost:0 HTTP/1.0\r\n"
                          "X-SSLVPN-PROTOCOL: 2.0\r\n"
                          "X-SSLVPN-SERVICE: KORAVEL\r\n"
                          "Proxy-Authorization: a") +
                  std::string(1, '\0') +
                  "zb\r\n"
                  "User-Agent: UA/1\r\n"
                  "X-DEVICE-ID: dev\r\n"
                  "Frame-Encode: off\r\n"
                  "X-KR-PROTOCOL: 2.0\r\n"
                  "X-KR-COMP: false\r\n\r\n");
    // Without PPP framing the protocol line changes to 3.0.
    EXPECT_NE(TunnelModeRequest(false, "x", "", "").find("X-SSLVPN-PROTOCOL: 3.0\r\n"), std::string::npos);
}

}  // namespace
}  // namespace streamsession
