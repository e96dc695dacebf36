// KRService with the real transports whose WireGuard monitor checks the handshake every second
// instead of every 180 seconds, so that end-to-end tests can walk through stalled periods quickly.
#include <chrono>

#include "service/app/wireguard/wireguard.h"
#include "service/run.h"

int main() {
    return service::Run([](tunnel::Controller&) { wireguard::SetMonitorPeriod(std::chrono::seconds(1)); });
}
