// KRService with stand-in transports that connect without a network, so that end-to-end tests can
// drive the tunnel's control plane (start, CONNECTED, statistics, scripts, stop) in a sandbox.
// KV_TEST_TRANSPORT_DELAY_MS sets how long a transport takes to connect (default 20 ms), which
// gives clients a window in which the tunnel is CONNECTING.
#include <chrono>
#include <cstdlib>
#include <memory>

#include "service/app/tunnel/controller.h"
#include "service/app/tunnel/test_transport.h"
#include "service/run.h"

int main() {
    return service::Run([](tunnel::Controller& tunnel) {
        auto plan = std::make_shared<tunnel::TestTransportPlan>();
        if (const char* delay = std::getenv("KV_TEST_TRANSPORT_DELAY_MS"); delay && *delay)
            plan->delay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
        for (auto& [protocol, factory] : tunnel::TestTransports(plan))
            tunnel.RegisterTransport(protocol, factory);
    });
}
