/*
 * Reacts to a finished login by starting the tunnel, but only for a command that is meant to start
 * one. On the way it may print a message about an authenticator-app binding from the reply.
 */
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "cli/internal/models/printable.h"

namespace kvstate::detail {
namespace {

class SuccessHandler : public SetHandler {
  public:
    SuccessHandler() : SetHandler("successHandler", {constants::State::LOGON_SUCCESS}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        // A command other than connect that finds a finished login leaves its tunnel to the login's
        // own client.
        if (!d.startsTunnel) {
            // Returns before the content is read, and no request is sent, so the login stays as it
            // is.
            client::Print("A login has succeeded and its tunnel has not been started.\n");
            return Step::End();
        }
        client::Print("Authentication succeeded!\n");
        models::Json j = ParseContent(r.content);
        const models::Json* bound = Member(j, "totpBinded");
        const models::Json* msg = Member(j, "defaultMessage");
        // Checks the types before the get calls below, which throw on a wrong type. Unexpected
        // content costs only the message, and the tunnel is still started.
        bool decodable = (j.is_object() || j.is_null()) &&
                         (!bound || bound->is_boolean() || bound->is_null()) &&
                         (!msg || msg->is_string() || msg->is_null());
        // The message appears only if the flag is present and true and the text is not empty.
        if (decodable && bound && bound->is_boolean() && bound->get<bool>() && msg && msg->is_string() &&
            !msg->get<std::string>().empty())
            client::Print(models::Printable(msg->get<std::string>()) + "\n");
        client::Print("Connecting...\n");
        return Step::Send(NewAction(constants::Message::StartTunnelRequest));
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewSuccessHandler() {
    return std::make_unique<SuccessHandler>();
}

}  // namespace kvstate::detail
