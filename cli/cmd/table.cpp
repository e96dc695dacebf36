#include "cli/cmd/cert.h"
#include "cli/cmd/commands.h"

namespace cmd {

const std::vector<Factory>& SubcommandTable() {
    // connection, cert, log, proxy and settings take their places here, in this order:
    // connection, cert, connect, disconnect, log, proxy, settings, about, status.
    static const std::vector<Factory> table = {
        &NewCertCommand,
        &NewConnectCommand,
        &NewDisconnectCommand,
        &NewAboutCommand,
        &NewStatusCommand,
    };
    return table;
}

int Execute(const std::vector<std::string>& args) {
    auto root = NewRootCommand();
    for (Factory f : SubcommandTable()) root->AddCommand(f());
    return Execute(*root, args);
}

}  // namespace cmd
