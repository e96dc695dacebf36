#include "cli/cmd/commands.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/dispatcher.h"

namespace cmd {

std::unique_ptr<Command> NewDisconnectCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "disconnect";
    c->Short = "Disconnect current VPN connection";
    c->Args = ArgRule::NoArgs();
    c->Run = [](Command&, const std::vector<std::string>&) {
        if (!validateDisconnectStatus()) return;
        client::Print("Disconnecting...\n");
        kvstate::Dispatcher d(false);
        d.Dispatch(kvstate::NewAction(constants::Message::StopTunnelRequest));
    };
    return c;
}

}  // namespace cmd
