/*
 * Handles the two password-change states of a login. In NEED_CHANGE_PASS it asks the user for the
 * old and new passwords and returns a step that sends them; in PASSWD_CHANGED it loads the
 * profiles and starts the connection again with the one the dispatcher remembers. The handler has
 * no fields of its own: what carries over between the two is the dispatcher's profId.
 */
#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"

namespace kvstate::detail {
namespace {

using constants::Message;
using constants::State;

class ChangePassHandler : public SetHandler {
  public:
    ChangePassHandler() : SetHandler("changePassHandler", {State::NEED_CHANGE_PASS, State::PASSWD_CHANGED}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        if (d.state == static_cast<std::uint64_t>(State::PASSWD_CHANGED)) return restart(d);
        ShowMessageLine(r.content);
        // Any answer but Y or N asks again. Differing new passwords also lead back to this
        // question, so the user can still leave with N.
        for (;;) {
            auto answer =
                AskWord("You must change your password before logging in. Change now? (Y:Yes, N: No)");
            if (!answer) return EndOfInput();
            if (IsLetter(*answer, 'N')) return Cancel();
            if (!IsLetter(*answer, 'Y')) continue;
            auto oldPass = AskSecret("Old Password: ");
            if (!oldPass) return EndOfInput();
            auto newPass = AskSecret("New Password: ");
            if (!newPass) return EndOfInput();
            auto confirm = AskSecret("Confirm New Password: ");
            if (!confirm) return EndOfInput();
            if (*newPass == *confirm) {
                models::Json body = {
                    {"confirmation", *confirm}, {"newPassword", *newPass}, {"oldPassword", *oldPass}};
                // With the replace handler, typed bytes that are not valid UTF-8 become U+FFFD;
                // the default handler would throw.
                return Step::Send(
                    NewAction(Message::ChangePasswordRequest,
                              body.dump(-1, ' ', false, models::Json::error_handler_t::replace)));
            }
            client::Print("New password is different with confirm password.\n");
        }
    }

  private:
    static Step restart(Dispatcher& d) {
        // RequestOk turns a non-zero status into an error, so only a reply with status 0 is
        // decoded as profiles.
        auto reply = client::RequestOk(Message::LoadProfileRequest, "{}");
        if (!reply) {
            PrintError(reply.error().message);
            return Step::End();
        }
        auto profiles = models::DecodeProfileReply(*reply);
        if (!profiles) {
            PrintError(profiles.error().message);
            return Step::End();
        }
        // With no remembered id, or one that is not in the list, the login ends with a request to
        // log in again.
        if (!d.profId.empty()) {
            for (const auto& p : *profiles)
                if (p.id == d.profId)
                    return Step::Send(NewAction(Message::StartConnectionRequest, ProfileBody(p)));
        }
        client::Print("Password updated! Please login again to continue.\n");
        return Step::End();
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewChangePassHandler() {
    return std::make_unique<ChangePassHandler>();
}

}  // namespace kvstate::detail
