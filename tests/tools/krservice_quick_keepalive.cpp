// KRService with the real transports whose DTLS keep-alive checks the link every two seconds (three
// pings half a second apart) and whose reconnect polls every half second, so that end-to-end tests
// can see a dead DTLS link found and the tunnel brought back quickly.
#include <chrono>

#include "service/app/dtls/dtls.h"
#include "service/app/tunnel/controller.h"
#include "service/run.h"

int main() {
    return service::Run([](tunnel::Controller& tunnel) {
        tunnel::ReconnectTimings quick;
        quick.interval = std::chrono::milliseconds(500);
        tunnel.SetReconnectTimings(quick);
        dtls::Options options;
        options.keepAlive = {std::chrono::seconds(2), 3, std::chrono::milliseconds(500)};
        tunnel.RegisterTransport("dtlsvpn", dtls::Factory(options));
    });
}
