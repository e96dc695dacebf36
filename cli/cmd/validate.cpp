#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/kvstate/dispatcher.h"

namespace cmd {
namespace {

// The state query of the idle checks: the reply, or std::nullopt after a printed failure.
std::optional<models::KvResponse> queryState() {
    auto reply = client::Request(constants::Message::QueryStateRequest, "{}");
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return std::nullopt;
    }
    auto r = kvstate::ToResponse(*reply);
    if (r.status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", static_cast<constants::Status>(r.status)));
        return std::nullopt;
    }
    return r;
}

// `startsTunnel`: whether a finished login's tunnel is started (connect's check only).
void handToDialogue(models::KvResponse r, bool startsTunnel) {
    // A tunnel that is being restored has no dialogue: it goes on by itself until it is up again
    // or stopped.
    if (r.state == static_cast<std::uint64_t>(constants::State::RECONNECTING)) {
        client::PrintFailure(
            fmt::format("A connection is being restored. Run '{} disconnect' to end it.\n", cliinfo::Name));
        return;
    }
    kvstate::Dispatcher d(false);
    d.startsTunnel = startsTunnel;
    r.status = 0;
    d.HandleResponse(r);
}

}  // namespace

bool validateStatus() {
    auto r = queryState();
    if (!r) return false;
    if (r->state == static_cast<std::uint64_t>(constants::State::IDLE)) return true;
    // Another user's login is never taken up: no step is answered, no tunnel started, no script run.
    if (r->others) {
        kvstate::TellAnotherUsersConnection();
        return false;
    }
    handToDialogue(*r, true);
    return false;
}

bool requireIdle() {
    auto r = queryState();
    if (!r) return false;
    if (r->state == static_cast<std::uint64_t>(constants::State::IDLE)) return true;
    if (r->others) {
        kvstate::TellAnotherUsersConnection();
        return false;
    }
    handToDialogue(*r, false);
    client::PrintFailure(
        "Error: this command runs only while no VPN connection is up or being made; "
        "disconnect first.\n");
    return false;
}

bool validateDisconnectStatus() {
    auto r = queryState();
    if (!r) return false;
    using constants::State;
    if (r->state == static_cast<std::uint64_t>(State::IDLE) ||
        r->state == static_cast<std::uint64_t>(State::DISCONNECTED)) {
        client::Print("No active connection exists.\n");
        return false;
    }
    // Another user's login or tunnel is ended by the command itself (the service honours that for
    // root only), never handed to the dialogue, which would answer its steps.
    if (r->others) {
        if (r->state < static_cast<std::uint64_t>(State::LOGGING_FAILED) ||
            r->state == static_cast<std::uint64_t>(State::LOGON_SUCCESS) ||
            r->state == static_cast<std::uint64_t>(State::CONNECTING) ||
            r->state == static_cast<std::uint64_t>(State::CONNECTED) ||
            r->state == static_cast<std::uint64_t>(State::RECONNECTING))
            return true;
        kvstate::TellAnotherUsersConnection();
        return false;
    }
    // The caller's own login, at one of its steps (a prompt: the dialogue would ask the login's
    // question) or finished without a tunnel yet, and its tunnel are ended by the command itself.
    if (r->state < static_cast<std::uint64_t>(State::LOGGING_FAILED) ||
        r->state == static_cast<std::uint64_t>(State::CONNECTED) ||
        r->state == static_cast<std::uint64_t>(State::RECONNECTING) ||
        r->state == static_cast<std::uint64_t>(State::LOGON_SUCCESS))
        return true;
    handToDialogue(*r, false);
    return false;
}

}  // namespace cmd
