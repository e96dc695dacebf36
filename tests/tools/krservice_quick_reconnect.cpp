// KRService with the real transports whose reconnect polls the appliance every half second instead of
// every five, so that end-to-end tests can walk through a long outage quickly.
#include <chrono>

#include "service/app/tunnel/controller.h"
#include "service/run.h"

int main() {
    return service::Run([](tunnel::Controller& tunnel) {
        tunnel::ReconnectTimings quick;
        quick.interval = std::chrono::milliseconds(500);
        tunnel.SetReconnectTimings(quick);
    });
}
