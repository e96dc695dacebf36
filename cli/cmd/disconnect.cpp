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
        // Another user's login at one of its steps: ended as an interrupt ends one, without a prompt.
        if (d.others && d.state < static_cast<std::uint64_t>(constants::State::LOGGING_FAILED)) {
            kvstate::EndAnotherUsersLogin(d.state);
            return;
        }
        d.Dispatch(kvstate::NewAction(constants::Message::StopTunnelRequest));
    };
    return c;
}

}  // namespace cmd
