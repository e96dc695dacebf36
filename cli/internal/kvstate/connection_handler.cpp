/*
 * Follows a tunnel while it comes up or goes down, and reports the result. While the State is
 * CONNECTING or DISCONNECTING it waits and queries again, and the dispatcher picks a handler for
 * each new reply. CONNECTED runs the post-connection scripts if they are asked for, prints the
 * connection and ends the dialogue. DISCONNECTED shows what the content has to say, opens a logout
 * page if one is given, and queries once more.
 */
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "cli/internal/models/printable.h"
#include "common/jsontext/members.h"
#include "common/kv/process.h"

namespace kvstate::detail {
namespace {

using constants::State;

// Runs one script line and waits for bash itself: a background job that the script leaves keeps
// no pipe of ours open, so it holds nothing up. Its error output goes to an anonymous file. Gives
// the text to show when it failed.
std::optional<std::string> runScript(const std::string& script) {
    // Made before the process starts, since its descriptor becomes the script's standard error.
    // The text is read after the wait, when bash has exited.
    auto errors = kv::CaptureFile::Make();
    if (!errors) return errors.error().message;
    auto pid = kv::Spawn({"/bin/bash", "-c", script},
                         {.in = kv::kNullStream, .out = kv::kNullStream, .err = errors->Fd()});
    if (!pid) return pid.error().message;
    auto ended = kv::WaitExit(*pid);
    if (!ended) return ended.error().message;
    // A script that fails without writing an error gives an empty text, not std::nullopt: "exit 3"
    // is still reported by the caller.
    if (!ended->Success()) return errors->Text();
    return std::nullopt;
}

void runPostScripts(const models::Json& option) {
    bool should = false;
    std::vector<std::string> scripts;
    jsontext::Members m(option, "a record");
    m.Bool("shouldRunPostScripts", should).List("scripts", scripts, [](const models::Json& e) -> kv::Result<std::string> {
        if (!e.is_string()) return kv::Fail("json: cannot unmarshal " + std::string(e.type_name()) + " into field 'scripts' of type string");
        return e.get<std::string>();
    });
    // Checked before the first script runs, so a list with one bad element, such as ["a", 1], runs
    // none of them.
    if (m.Error()) {
        client::Print(fmt::format("Failed to unmarshal post-connection scripts option: {}\n", m.Error()->message));
        return;
    }
    if (!should) return;
    client::Print("Executing post-connection scripts...\n");
    // The scripts run one after another, and a failed one does not stop those after it.
    for (const auto& script : scripts) {
        auto failed = runScript(script);
        // The line and its error output come from outside: shown escaped, the output's lines kept.
        if (failed)
            client::Print(fmt::format("[Error] Failed to execute script [{}]: {}", models::Printable(script),
                                      models::PrintableLines(*failed)));
    }
    client::Print("Execution of post-connection scripts is done.\n");
}

class ConnectionHandler : public SetHandler {
  public:
    ConnectionHandler()
        : SetHandler("connectionHandler",
                     {State::CONNECTING, State::DISCONNECTING, State::CONNECTED, State::DISCONNECTED}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        // The dispatcher has stored the reply's State in `d` before calling, so this is the State
        // that `r` reports.
        switch (static_cast<State>(d.state)) {
            case State::CONNECTED:
                return connected(r);
            case State::DISCONNECTED:
                return disconnected(r);
            default:
                // Without the wait the query would be repeated as fast as the service answers.
                // Returning a step keeps the polling in the dispatcher's loop instead of nesting
                // calls.
                PollWait();
                return Step::Send(NewAction(constants::Message::QueryStateRequest));
        }
    }

  private:
    static Step connected(const models::KvResponse& r) {
        // `opt` and `c` below point into this object, so it has to live until both have been used.
        // The scripts run before the connection is decoded, so its details appear after the last
        // script has ended.
        models::Json j = ParseContent(r.content);
        // The scripts of another user's appliance never run here (the service shows them only to the
        // owner's client).
        if (const models::Json* opt = Member(j, "postScriptOption"); opt && !r.others) runPostScripts(*opt);
        const models::Json* c = Member(j, "connection");
        kv::Result<models::Connection> conn =
            c ? models::DecodeConnection(*c) : kv::Fail("the content has no member \"connection\"");
        if (!conn) {
            // The content itself is shown ahead of the error, so that the user can see what could
            // not be decoded.
            client::Print(models::Printable(r.content) + "\n");
            PrintError(conn.error().message);
            return Step::End();
        }
        client::Print(conn->Print() + "Connected!!!\n");
        return Step::End();
    }

    static Step disconnected(const models::KvResponse& r) {
        // ToResponse turns a JSON null into the text "null", so both forms have to be tested to
        // recognise a reply with nothing in it.
        if (!r.content.empty() && r.content != "null") {
            ShowMessageLine(r.content);
            models::Json j = ParseContent(r.content);
            if (const models::Json* s = Member(j, "showCustomMessage")) {
                // The type is tested first because get would throw on a text or an object. A
                // boolean true is not an integer here and prints nothing.
                if (s->is_number_integer() && s->get<std::int64_t>() != 0)
                    client::Print(
                        "EPC checking failed, please contact administrator for more information.\n");
            }
            if (const models::Json* u = Member(j, "samlLogoutURL")) {
                // A page that cannot be opened prints its error, and the disconnect is reported
                // all the same.
                if (u->is_string()) OpenEncodedURL(u->get<std::string>());
            }
        }
        client::Print(kDisconnected);
        return Step::Send(NewAction(constants::Message::QueryStateRequest));
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewConnectionHandler() {
    return std::make_unique<ConnectionHandler>();
}

}  // namespace kvstate::detail
