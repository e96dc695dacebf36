// The login dialogue: a dispatcher that sends a request, records the State of the reply and hands
// the reply to the one state handler that accepts that State. The chain of steps runs as a loop:
// each handler returns the next step, so a poll that lasts for hours runs in constant stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/models/models.h"
#include "common/constants/constants.h"

namespace kvstate {

// One request as the dialogue sends it.
struct Action {
    constants::Message Message = constants::Message::QueryStateRequest;
    std::string Params = "{}";
};
Action NewAction(constants::Message m, std::string params = "{}");

// What a handler asks for next.
struct Step {
    enum class Kind { End, Send, Handle };
    Kind kind = Kind::End;
    Action action;
    models::KvResponse response;

    static Step End() { return {}; }
    static Step Send(Action a) { return {Kind::Send, std::move(a), {}}; }
    static Step Handle(models::KvResponse r) { return {Kind::Handle, {}, std::move(r)}; }
};

class Dispatcher;

class StateHandler {
  public:
    virtual ~StateHandler() = default;
    virtual Step handle(const models::KvResponse& r, Dispatcher& d) const = 0;
    virtual bool shouldHandle(const Dispatcher& d) const = 0;
    virtual std::string_view Name() const = 0;
};

// The 16 handlers in the order in which they are tried.
const std::vector<std::unique_ptr<StateHandler>>& Handlers();

// Waits of the polls; tests shorten them.
struct Timings {
    std::chrono::milliseconds poll{1000};
};
Timings& GetTimings();

class Dispatcher {
  public:
    // Asks the service for its State (a failed query leaves IDLE, silently).
    explicit Dispatcher(bool alwaysTrust = false);
    // A dispatcher in a given State that asks nothing.
    static Dispatcher WithState(std::uint64_t state, bool alwaysTrust = false);

    // Sends the action and runs the dialogue on its reply until a handler ends it.
    void Dispatch(const Action& a);
    // Runs the dialogue on a reply.
    void HandleResponse(const models::KvResponse& r);
    // Sends the action as Dispatch does, without running the dialogue on its reply: the reply, or
    // std::nullopt after a printed failure.
    std::optional<models::KvResponse> Send(const Action& a) { return send(a); }
    constants::State State() const { return static_cast<constants::State>(state); }

    // A text printed once the whole chain that is running now has ended.
    void AtEnd(std::string text) { atEnd_.push_back(std::move(text)); }

    std::uint64_t state = 0;
    // The service said that the State it reported first (the constructor's query) is another
    // user's login or tunnel.
    bool others = false;
    // The State recorded before `state`: what the dialogue was in when the last reply came.
    std::uint64_t previousState = 0;
    std::optional<Action> previousAction;
    std::optional<models::VPNProfile> currentProf;
    std::string profId;
    const std::vector<std::unique_ptr<StateHandler>>& handlers;
    bool alwaysTrust = false;
    // False for a dialogue that only takes up the State a command other than connect found: a
    // finished login is shown, its tunnel is not started.
    bool startsTunnel = true;
    // Thumbprints trusted without asking in this dialogue; one refused again ends it.
    std::vector<std::string> autoTrusted;

  private:
    struct NoQuery {};
    Dispatcher(NoQuery, std::uint64_t state, bool alwaysTrust);
    void run(Step s);
    std::optional<models::KvResponse> send(const Action& a);

    std::vector<std::string> atEnd_;
    int running_ = 0;
};

// Ends the login the service is in, on the client's current connection: a login step is reset
// (which prints "Logon canceled"), a connect notice declined, and a login that has succeeded without
// a tunnel yet is logged out (the reset does that in LOGON_SUCCESS). With `starting`, an IDLE service
// is taken for a login whose first exchange with the appliance is under way, and is reset too. The
// interrupt and the end of input at a prompt both end a login this way.
// Another user's login is left alone.
void CancelLogin(bool starting = false);

// Ends a finished login that waits for its tunnel (LOGON_SUCCESS) with a reset, which starts no
// tunnel, and says so; another user's login is not ended, and that is said.
void EndFinishedLogin();
// Ends the login in `state`, one of its steps, once, without asking anything (the disconnect's
// end of a login at a prompt): a connect notice is declined, any other step reset. It prints "Logon
// canceled" once the service is out of that login; otherwise, as a failure, the State it is still in
// or the refusal (another user's login, which the service ends for root only).
void EndLoginAtStep(std::uint64_t state);

// True when `reply`, the service's answer to `sent`, shows another user's login or tunnel where the
// dialogue would act on it: any reply to a request the service refused for that reason, and a state
// query's in a State whose handler would answer a login step. Only a tunnel's States are followed
// (their handlers poll and print, as for root's stop of a member's tunnel).
bool AnotherUsers(constants::Message sent, const models::KvResponse& reply);
// Prints, as a failure, that another user's connection is in progress and that root can end it.
void TellAnotherUsersConnection();

// True when the reply's status is 0; otherwise prints the failure.
bool CheckStatus(std::string_view json);

// A reply as the handlers see it: status, State and the raw text of "content".
models::KvResponse ToResponse(std::string_view json);

}  // namespace kvstate
