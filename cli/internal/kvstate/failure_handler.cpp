/*
 * Reports a failed login and lets the dialogue go on with a fresh state query. The content's token
 * selects the wording, and the service's message with its values filled in supplies the text. What
 * can be read is shown even if another part is malformed, and a logout address is opened in the
 * browser before the cancelling is announced.
 */
#include <fmt/format.h>

#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/utils/utils.h"

namespace kvstate::detail {
namespace {

constexpr std::string_view kEpcBlock = "RVG_AUTHENTICATION_ERROR_EPC_BLOCK";
constexpr std::string_view kGeoBot = "RVG_AUTHENTICATION_ERROR_GEO_BOT_REMEDIATION_REQUIRED";

class FailureHandler : public SetHandler {
  public:
    FailureHandler() : SetHandler("failureHandler", {constants::State::CONNECTING_FAILED}) {}

    Step handle(const models::KvResponse& r, Dispatcher&) const override {
        // Every member that can be read is used, also when another one cannot.
        std::string token, message, values, logout;
        std::string firstError;
        auto j =
            models::ParseJson(r.content.empty() ? std::string_view("null") : std::string_view(r.content));
        if (!j) {
            firstError = j.error().message;
        } else if (!j->is_object() && !j->is_null()) {
            firstError = fmt::format("cannot decode a {} as a record", j->type_name());
        } else {
            // Keeps the first error and goes on reading. If messageToken is a number and
            // defaultMessage is "x", the error names messageToken and "x" is still shown.
            auto text = [&](const char* name, std::string& out) {
                const models::Json* v = Member(*j, name);
                if (!v || v->is_null()) return;
                if (v->is_string())
                    out = v->get<std::string>();
                else if (firstError.empty())
                    firstError =
                        fmt::format("cannot decode member \"{}\": a {} is not a text", name, v->type_name());
            };
            text("messageToken", token);
            text("defaultMessage", message);
            text("messageValues", values);
            text("samlLogoutURL", logout);
        }
        if (!firstError.empty()) PrintError(firstError);
        // Escaped after the values are filled in, so control characters that come from the values
        // are covered too.
        const std::string formatted = models::Printable(cliutils::FormatMessage(message, {values}));
        // This token has a fixed text to fall back on when the service sent no message.
        if (token == kEpcBlock) {
            if (!message.empty())
                client::PrintFailure(fmt::format(
                    "Error: {} Please contact administrator. View log for more information.\n", formatted));
            else
                client::PrintFailure(
                    "Error: Login failed - EndPoint Security set to block the device logins. Please contact "
                    "administrator. View log for more information.\n");
        } else if (token == kGeoBot) {
            client::PrintFailure(
                fmt::format("{} Please contact administrator. View log for more information.\n", formatted));
        } else if (!message.empty()) {
            PrintError(formatted);
        }
        if (!logout.empty()) OpenEncodedURL(logout);
        client::PrintFailure(kLogonCanceled);
        // A query and not the reset of Cancel(): the dispatcher prints "Logon canceled" after a
        // reset, which would show it twice.
        return Step::Send(NewAction(constants::Message::QueryStateRequest));
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewFailureHandler() {
    return std::make_unique<FailureHandler>();
}

}  // namespace kvstate::detail
