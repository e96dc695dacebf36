// The life of KRService: join the components, start up, serve until SIGINT or SIGTERM, end the process.
#pragma once

#include <functional>

namespace tunnel {
class Controller;
}

namespace service {

// Never returns: ends the process with status 0 after a stop signal, or 1 when the listener cannot
// be opened. `beforeStartUp` runs once the components are joined, with the application's tunnel
// controller (a test build adds its own transports or timings).
[[noreturn]] int Run(const std::function<void(tunnel::Controller&)>& beforeStartUp = {});

}  // namespace service
