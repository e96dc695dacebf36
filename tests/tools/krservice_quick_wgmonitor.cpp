// KRService with the real transports whose WireGuard monitor checks the handshake every second
// instead of every 180 seconds, so that end-to-end tests can walk through stalled periods quickly.
#include <chrono>
#include <memory>

#include "service/app/tunnel/controller.h"
#include "service/app/wireguard/wireguard.h"
#include "service/run.h"

int main() {
    return service::Run([](tunnel::Controller& tunnel) {
        // The service's own WireGuard factory (its HTTPS client and login dialect), each transport
        // it makes with the short period.
        tunnel.RegisterTransport("wireguard", [made = tunnel.RegisteredTransport("wireguard")] {
            std::unique_ptr<tunnel::Transport> t = made();
            if (auto* wg = dynamic_cast<wireguard::Tunnel*>(t.get()))
                wg->SetMonitorPeriod(std::chrono::seconds(1));
            return t;
        });
    });
}
