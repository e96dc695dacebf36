// KRService with stand-in transports that connect without a network, so that end-to-end tests can
// drive the tunnel's control plane (start, CONNECTED, statistics, scripts, stop) in a sandbox.
#include <memory>

#include "service/app/tunnel/test_transport.h"
#include "service/app/tunnel/tunnel.h"
#include "service/run.h"

int main() {
    return service::Run([] {
        auto plan = std::make_shared<tunnel::TestTransportPlan>();
        for (auto& [protocol, factory] : tunnel::TestTransports(plan)) tunnel::RegisterTransport(protocol, factory);
    });
}
