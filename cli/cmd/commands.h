// The command tree of kvcli: one file per subcommand, attached to the root from one table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/command.h"

namespace cmd {

using Factory = std::unique_ptr<Command> (*)();

// The subcommands of the root, in the order in which they are attached.
const std::vector<Factory>& SubcommandTable();

std::unique_ptr<Command> NewRootCommand();
std::unique_ptr<Command> NewConnectCommand();
std::unique_ptr<Command> NewDisconnectCommand();
std::unique_ptr<Command> NewAboutCommand();
std::unique_ptr<Command> NewStatusCommand();
std::unique_ptr<Command> NewConnectionCommand();
std::unique_ptr<Command> NewLogCommand();
std::unique_ptr<Command> NewProxyCommand();
std::unique_ptr<Command> NewSettingsCommand();

// The word "Koravel" in the FIGlet font "big".
std::string Banner();

// The idle check run first by the commands that need an idle service: true in IDLE; a busy
// service's State is handed to the login dialogue.
bool validateStatus();
// The check of the commands that list or change the stored profiles and settings: as
// validateStatus, and when the service is not idle the command has not run, which it reports as a
// failure after the dialogue's lines.
bool requireIdle();
// The variant of `disconnect`: true in CONNECTED, RECONNECTING and LOGON_SUCCESS.
bool validateDisconnectStatus();

// The temporary profile that a quick connect stored: deleted when its connect has ended without a
// tunnel and the service is IDLE (the trust question answered Q, an interrupt at any prompt, a reset
// by another client), so that a later `connect` does not log in with it. Nothing once the service
// has deleted it itself, nor while a tunnel is up or a login under way. Called by the quick connect
// when its connect returns and by the interrupt path.
void DropQuickProfile();

// Runs the whole tree on the process arguments (without the program name).
int Execute(const std::vector<std::string>& args);

// The process: about information, signals, terminal, the command task and the interrupt path.
int Main(int argc, char** argv);

}  // namespace cmd
