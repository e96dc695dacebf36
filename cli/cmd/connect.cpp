/*
 * Starts a VPN connection from a stored profile. The action goes ahead only when validateStatus
 * allows it, then fetches the profiles from the service, picks one by name or by its default mark,
 * and hands it with the password to a dispatcher. The state the dispatcher ends in decides whether
 * the command counts as failed.
 */
#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/kvstate/dispatcher.h"
#include "cli/internal/models/models.h"

namespace cmd {
namespace {

void doConnect(Command& c, const std::vector<std::string>& args) {
    models::VPNProfile chosen;
    // A picked profile replaces the whole struct, these two values included.
    chosen.protocol = "auto";
    chosen.port = "443";

    auto reply = client::RequestOk(constants::Message::LoadProfileRequest, "{}");
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    auto profiles = models::DecodeProfileReply(*reply);
    if (!profiles) {
        client::PrintFailure(fmt::format("Error: {}\n", profiles.error().message));
        return;
    }
    if (args.empty()) {
        if (profiles->empty()) {
            client::PrintFailure("Please create a connection first!\n");
            return;
        }
        for (const auto& p : *profiles) {
            // The mark is the text "true", not a boolean; the first profile carrying it is used.
            if (p.isDefault == "true") {
                chosen = p;
                break;
            }
        }
    } else {
        bool found = false;
        for (const auto& p : *profiles) {
            // Names must match exactly, including case, and the first match is used.
            if (p.name == args[0]) {
                chosen = p;
                found = true;
                break;
            }
        }
        if (!found) {
            client::PrintFailure(fmt::format("Cannot find the connection ({})\n", args[0]));
            return;
        }
    }
    // Must follow the selection, which would overwrite it. Without the flag this sets an empty
    // password, whatever the profile held.
    chosen.password = c.GetString("password");
    const bool alwaysTrust = c.GetBool("always-trust");
    client::Print("Authenticating...\n");
    // The same dispatcher is asked for its state afterwards, so it has to outlive the Dispatch
    // call.
    kvstate::Dispatcher d(alwaysTrust);
    d.Dispatch(kvstate::NewAction(constants::Message::StartConnectionRequest,
                                  "{\"profile\":" + models::ToCompact(chosen) + "}"));
    // A dialogue that ends anywhere but in a connected tunnel is a failed connect.
    if (d.State() != constants::State::CONNECTED) client::MarkFailure();
}

}  // namespace

std::unique_ptr<Command> NewConnectCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "connect [connection-name]";
    c->Short = "Connect to VPN server";
    c->Long = fmt::format(
        "You can use '{0} connect' command to connect to \nVeltrane VPN server. Koravel support three "
        "protocols: "
        "'SSLVPN', 'DTLSVPN'\nand 'WireGuard' currently. You can run this command straightly or\nconnect to "
        "server "
        "by connections you saved. If you want know more \nabout connections, please use '{0} connection' to "
        "learn "
        "more.",
        cliinfo::Name);
    c->Args = ArgRule::MaximumNArgs(1);
    c->StringFlag("password", 'p', "", "User Password");
    // A shorthand of 0 means the flag has only its long name.
    c->BoolFlag("always-trust", 0, "Always trust the server certificate");
    c->Run = [](Command& self, const std::vector<std::string>& args) {
        // Runs before any profile is requested, so a refused connect leaves the stored profiles
        // unread.
        if (!validateStatus()) return;
        doConnect(self, args);
    };
    return c;
}

}  // namespace cmd
