/*
 * Asks the service once for its state and prints one answer: a fixed line when there is no
 * connection, the connection's details when it is up, or the formatted state otherwise. The
 * builder at the end sets checkState as the command's action, and the reply runs through it from
 * parsing to that choice. Nothing is kept between runs.
 */
#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/models/models.h"

namespace cmd {
namespace {

void checkState(Command& c, const std::vector<std::string>&) {
    auto reply = client::RequestOk(constants::Message::QueryStateRequest, "{}");
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    auto j = models::ParseJson(*reply);
    // Stays 0 when the reply is not a JSON object or its state is not an unsigned number.
    std::uint64_t state = 0;
    models::Json connection;
    bool hasConnection = false;
    if (j && j->is_object()) {
        auto s = j->find("state");
        if (s != j->end() && s->is_number_unsigned()) state = s->get<std::uint64_t>();
        auto content = j->find("content");
        if (content != j->end() && content->is_object() && content->contains("connection")) {
            connection = (*content)["connection"];
            hasConnection = true;
        }
    }
    using constants::State;
    if (state == static_cast<std::uint64_t>(State::IDLE) ||
        state == static_cast<std::uint64_t>(State::DISCONNECTED)) {
        client::Print("Koravel is disconnected.\n");
        return;
    }
    if (state == static_cast<std::uint64_t>(State::CONNECTED)) {
        // The details matter only in this state: a reply without them is an error here, but goes
        // unnoticed in the others.
        auto conn = hasConnection
                        ? models::DecodeConnection(connection)
                        : kv::Result<models::Connection>(kv::Fail("the reply has no member \"connection\""));
        if (!conn) {
            client::PrintFailure(fmt::format("Error: {}\n", conn.error().message));
            return;
        }
        client::Print(c.GetBool("format") ? conn->PrintJson() : conn->Print());
        return;
    }
    // Reached by the states in between, such as CONNECTING or RECONNECTING.
    client::Print(fmt::format("{}\n", static_cast<State>(state)));
}

}  // namespace

std::unique_ptr<Command> NewStatusCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "status";
    c->Short = "Check the VPN connection status";
    c->Args = ArgRule::NoArgs();
    c->BoolFlag("format", 'f', "print connection status info with json format");
    c->Run = checkState;
    return c;
}

}  // namespace cmd
