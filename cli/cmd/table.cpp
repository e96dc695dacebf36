#include "cli/cmd/cert.h"
#include "cli/cmd/commands.h"

namespace cmd {

const std::vector<Factory>& SubcommandTable() {
    // In this order: connection, cert, connect, disconnect, log, proxy, settings, about, status;
    // the hidden completion command last.
    static const std::vector<Factory> table = {
        &NewConnectionCommand,
        &NewCertCommand,
        &NewConnectCommand,
        &NewDisconnectCommand,
        &NewLogCommand,
        &NewProxyCommand,
        &NewSettingsCommand,
        &NewAboutCommand,
        &NewStatusCommand,
        &NewCompletionCommand,
    };
    return table;
}

int Execute(const std::vector<std::string>& args) {
    auto root = NewRootCommand();
    for (Factory f : SubcommandTable()) root->AddCommand(f());
    return Execute(*root, args);
}

}  // namespace cmd
