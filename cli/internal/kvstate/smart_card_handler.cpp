/*
 * Asks for the smart card PIN and sends it as the answer to NEED_CERT_PIN, after showing the
 * server's message or a standard line.
 */
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"

namespace kvstate::detail {
namespace {

class SmartCardHandler : public SetHandler {
  public:
    SmartCardHandler() : SetHandler("smartCardHandler", {constants::State::NEED_CERT_PIN}) {}

    Step handle(const models::KvResponse& r, Dispatcher&) const override {
        // Content that cannot be decoded only drops the introductory line; the PIN is asked for in
        // either case.
        auto m =
            models::DecodeMessage(r.content.empty() ? std::string_view("null") : std::string_view(r.content));
        if (m) {
            std::string msg = ContentMessage(r.content);
            client::Print(
                (msg.empty() ? std::string("Please enter your smart card authentication PIN.") : msg) + "\n");
        }
        for (;;) {
            auto pin = AskSecret("Your smart card PIN: ");
            if (!pin) return EndOfInput();
            // An empty PIN is not sent but asked for again, while the end of input leaves the
            // loop.
            if (pin->empty()) continue;
            models::Json body = {{"password", *pin}};
            // The replace handler keeps dump from throwing when the input is not valid UTF-8.
            return Step::Send(NewAction(constants::Message::SmartCardAuthRequest,
                                        body.dump(-1, ' ', false, models::Json::error_handler_t::replace)));
        }
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewSmartCardHandler() {
    return std::make_unique<SmartCardHandler>();
}

}  // namespace kvstate::detail
