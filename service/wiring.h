// The one application object of KRService: it owns the application state and the dispatcher, and
// hands each component the narrow interfaces of its neighbours (the profile store, the login
// manager, the tunnel controller, the settings and the HTTPS client, the about information and the
// log files).
#pragma once

#include <chrono>
#include <memory>

#include "service/app/ipc/dispatcher.h"
#include "service/app/kvapp/kvapp.h"
#include "service/app/profile/profile.h"
#include "service/app/request/request.h"
#include "service/app/setting/setting.h"

namespace tunnel {
class Controller;
}

namespace service {

class Application {
  public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Registrations made once before start-up: the application state follows the tunnel and the
    // login (in this order) and cleans up temporary profiles through the profile store; the tunnel
    // reaches the login, the endpoint check and the host networking; the login and the tunnel share
    // the one endpoint-check evaluator.
    void JoinComponents();

    kvapp::App& State();
    ipc::Dispatcher& Dispatcher();
    // The HTTPS client to the appliance; made with the service's paths, started by run.cpp.
    request::Client& HttpClient();
    // The settings file of the service and its listeners; made ready by run.cpp.
    setting::Store& Settings();
    // The profile store over the service's profiles file; made ready by run.cpp.
    profile::ProfileStore& Profiles();
    // The tunnel's controller; its transports are registered by JoinComponents.
    tunnel::Controller& Tunnel();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// At start-up, before listening: removes what an earlier run that ended with a tunnel up left on the
// host (device, chains, resolver entry, appliance route). Skipped while another instance holds the
// local port, whose tunnel is not ours to take down.
void RemoveHostLeftovers();

// At shutdown: stops a running or connecting tunnel as StopTunnelRequest does, its logout bounded
// more tightly, or waits for a stop already under way; waits at most `limit` in all.
void StopTunnelForShutdown(tunnel::Controller& tunnel, std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace service
