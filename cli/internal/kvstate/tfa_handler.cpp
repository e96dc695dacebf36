/*
 * Drives the PIN and code dialogue of a login. A service reply whose state is one of those listed
 * in the constructor reaches handle, which prompts without echo, wraps the answer as a
 * TfaAuthRequest and returns it as the next Step. Nothing is kept between calls, so a further
 * challenge comes back as a new reply with its own state.
 */
#include <fmt/format.h>

#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"

namespace kvstate::detail {
namespace {

using constants::State;

// RSA and RADIUS codes and PINs are secrets: they are read without echo.
Step sendPin(const std::string& pin) {
    // The literal puts no quotation marks round the PIN, so the text that Quote returns has to be
    // a complete JSON string.
    return Step::Send(
        NewAction(constants::Message::TfaAuthRequest, "{\n\t\"password\": " + Quote(pin) + "\n}"));
}

class TfaHandler : public SetHandler {
  public:
    TfaHandler()
        : SetHandler("tfaHandler", {State::NEED_CHALLENGE, State::NEED_NEW_PIN, State::NEED_SYS_PIN,
                                    State::NEED_NEXT_PIN, State::NEED_AUTH}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        switch (static_cast<State>(d.state)) {
            case State::NEED_CHALLENGE:
            case State::NEED_NEXT_PIN: {
                std::string msg = ContentMessage(r.content);
                if (!msg.empty()) client::Print(msg + "\n");
                auto pin = AskSecret("Please input PIN: ");
                if (!pin) return EndOfInput();
                return sendPin(*pin);
            }
            case State::NEED_NEW_PIN: {
                ShowMessageLine(r.content);
                // Both entries are compared here, before anything is sent. A mismatch asks for the
                // two again without limit; only a matching pair or the end of input leaves the
                // loop.
                for (;;) {
                    auto pin = AskSecret("\rNew PIN: ");
                    if (!pin) return EndOfInput();
                    auto confirm = AskSecret("\rConfirm New PIN: ");
                    if (!confirm) return EndOfInput();
                    if (*pin == *confirm) return sendPin(*pin);
                    client::Print("\rNew PIN is different with confirm PIN.\n");
                }
            }
            case State::NEED_SYS_PIN: {
                // The content's message is the prompt.
                auto pin = AskSecret(ContentMessage(r.content));
                if (!pin) return EndOfInput();
                return sendPin(*pin);
            }
            default:  // NEED_AUTH ends the dialogue
                return Step::End();
        }
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewTfaHandler() {
    return std::make_unique<TfaHandler>();
}

}  // namespace kvstate::detail
