#include <optional>

#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/dispatcher.h"

namespace kvstate {
namespace {

bool isLoginState(std::uint64_t state) {
    return state > 0 && state < static_cast<std::uint64_t>(constants::State::LOGGING_FAILED);
}

// Rounds of cancelling, each in the State the previous one left: a declined notice can lead to a
// login step to reset, a reset that waited for a running login finds the State that login reached.
constexpr int kCancelRounds = 4;

}  // namespace

void CancelLogin(bool starting) {
    using constants::State;
    Dispatcher d(false);
    if (d.others) return;  // not this user's to end
    auto state = static_cast<std::uint64_t>(d.State());
    starting = starting && state == static_cast<std::uint64_t>(State::IDLE);
    bool told = false;      // "Logon canceled" printed, by the first reset
    bool declined = false;  // a connect notice declined
    for (int round = 0; round < kCancelRounds; ++round) {
        std::optional<models::KvResponse> r;
        if (state == static_cast<std::uint64_t>(State::CONNECT_NOTICE)) {
            // The service does not reset a login that waits for the notice's answer: declining the
            // notice ends it. Only an appliance that goes on with the login leaves one to reset.
            r = d.Send(NewAction(constants::Message::ConnectNoticeRequest,
                                 "{\n\t\t\t\t\"action\": \"decline\"\n\t\t\t}"));
            declined = declined || r.has_value();
        } else if (starting || isLoginState(state) ||
                   state == static_cast<std::uint64_t>(State::LOGON_SUCCESS)) {
            if (!told) {
                r = d.Send(NewAction(constants::Message::ResetStateRequest));  // prints it
                told = r.has_value();
            } else if (auto reply = client::Request(constants::Message::ResetStateRequest, "{}")) {
                r = ToResponse(*reply);
                if (AnotherUsers(constants::Message::ResetStateRequest, *r)) {
                    TellAnotherUsersConnection();
                    r.reset();
                }
            }
        }
        if (!r) break;
        // Only the reply of an ended login goes on to the dialogue: any other State's handler would
        // ask the user again.
        if (r->state == static_cast<std::uint64_t>(State::IDLE)) {
            if (told) d.HandleResponse(*r);
            break;
        }
        // A request refused in its State changes nothing: asking again would not either.
        if (r->state == state && !starting) break;
        starting = false;
        state = r->state;
    }
    if (declined && !told) client::PrintFailure(detail::kLogonCanceled);
}

namespace {

// Whether `state`, the service's after an end, shows that login no more: idle, or at an end.
bool loginEnded(std::uint64_t state) {
    using constants::State;
    for (State s : {State::IDLE, State::DISCONNECTED, State::CONNECTING_FAILED, State::LOGGING_FAILED})
        if (state == static_cast<std::uint64_t>(s)) return true;
    return false;
}

// Ends the login with `end` and prints `ended` once the service is no longer in it; says so, as a
// failure, when the service refused or is still in that login.
void endLogin(const Action& end, std::string_view ended) {
    auto reply = client::Request(end.Message, end.Params);
    if (!reply) {
        detail::PrintError(reply.error().message);
        return;
    }
    const models::KvResponse r = ToResponse(*reply);
    if (AnotherUsers(end.Message, r)) {
        TellAnotherUsersConnection();
        return;
    }
    if (!CheckStatus(*reply)) return;
    if (!loginEnded(r.state)) {
        client::PrintFailure(fmt::format(detail::kLoginNotEnded, static_cast<constants::State>(r.state)));
        return;
    }
    client::Print(ended);
}

}  // namespace

void EndFinishedLogin() {
    endLogin(NewAction(constants::Message::ResetStateRequest), detail::kFinishedLoginEnded);
}

void EndLoginAtStep(std::uint64_t state) {
    // A login that waits for its connect notice is ended by declining it, any other by a reset.
    if (state == static_cast<std::uint64_t>(constants::State::CONNECT_NOTICE)) {
        endLogin(NewAction(constants::Message::ConnectNoticeRequest, R"({"action":"decline"})"),
                 detail::kLogonCanceled);
    } else {
        endLogin(NewAction(constants::Message::ResetStateRequest), detail::kLogonCanceled);
    }
}

}  // namespace kvstate
