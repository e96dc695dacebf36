/*
 * Answers the device states with one request each. NEED_PDA and NEED_EPC are answered at once with
 * a check request; NEED_PDA_REG first shows a notice and sends the user's choice to accept or
 * decline.
 */
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"

namespace kvstate::detail {
namespace {

using constants::State;

class PdaHandler : public SetHandler {
  public:
    PdaHandler() : SetHandler("pdaHandler", {State::NEED_PDA, State::NEED_PDA_REG}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        // Returns before the content is looked at, so the notice and the question belong to the
        // registration state alone.
        if (d.state == static_cast<std::uint64_t>(State::NEED_PDA))
            return Step::Send(NewAction(constants::Message::PdaCheckRequest));
        // Empty text is no JSON document, so it is decoded as null. Content that cannot be decoded
        // drops the notice, but the question is still asked.
        auto m =
            models::DecodeMessage(r.content.empty() ? std::string_view("null") : std::string_view(r.content));
        if (m) {
            std::string msg = ContentMessage(r.content);
            // A message from the server replaces both standard lines.
            if (!msg.empty()) {
                client::Print(msg + "\n");
            } else {
                client::Print(
                    "Your device will require a unique identifier in order to access the VPN network.\n");
                client::Print(
                    "This information is not shared with entities outside the corporation unless legally "
                    "required.\n");
            }
        }
        for (;;) {
            auto answer = AskWord("Do you want to proceed?  (A:Accept, D:Decline)");
            if (!answer) return EndOfInput();
            // A null pointer marks an answer that is neither letter, which asks the question
            // again.
            const char* action = IsLetter(*answer, 'A')   ? "accept"
                                 : IsLetter(*answer, 'D') ? "decline"
                                                          : nullptr;
            if (!action) continue;
            // Declining is also sent to the server and does not cancel the dialogue here. The tabs
            // and line breaks in the body are plain JSON whitespace.
            return Step::Send(
                NewAction(constants::Message::PdaRegisterRequest,
                          std::string("{\n\t\t\t\t\"action\": ") + Quote(action) + "\n\t\t\t}"));
        }
    }
};

class EpcHandler : public SetHandler {
  public:
    EpcHandler() : SetHandler("epcHandler", {State::NEED_EPC}) {}
    // Neither the reply nor the dispatcher matters, as the request carries no data from them.
    Step handle(const models::KvResponse&, Dispatcher&) const override {
        return Step::Send(NewAction(constants::Message::EpcCheckRequest));
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewPdaHandler() {
    return std::make_unique<PdaHandler>();
}
std::unique_ptr<StateHandler> NewEpcHandler() {
    return std::make_unique<EpcHandler>();
}

}  // namespace kvstate::detail
