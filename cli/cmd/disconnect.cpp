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
        d.startsTunnel = false;
        // A finished login that waits for its tunnel is ended, and no tunnel is started for it.
        if (d.State() == constants::State::LOGON_SUCCESS) {
            kvstate::EndFinishedLogin();
            return;
        }
        // A login at one of its steps, the caller's own or another user's: ended at once, without a
        // prompt (the step's question is the login's, not the disconnect's).
        if (d.state > 0 && d.state < static_cast<std::uint64_t>(constants::State::LOGGING_FAILED)) {
            kvstate::EndLoginAtStep(d.state);
            return;
        }
        d.Dispatch(kvstate::NewAction(constants::Message::StopTunnelRequest));
    };
    return c;
}

}  // namespace cmd
