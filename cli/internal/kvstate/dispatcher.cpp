/*
 * Drives the login dialogue as a loop over steps. A Send step goes to the service and its reply
 * becomes a Handle step; a Handle step records the State and asks the handlers in order, and the
 * one that accepts returns the next step. The loop stops at an End step, a failed request, another
 * user's connection or a State that no handler accepts. The handlers share the dispatcher's
 * fields, such as the current profile and the previous action.
 */
#include "common/jsontext/members.h"
#include "cli/internal/kvstate/dispatcher.h"

#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/kvstate/common.h"

namespace kvstate {

using constants::Message;

Action NewAction(Message m, std::string params) {
    return Action{m, std::move(params)};
}

Timings& GetTimings() {
    static Timings t;
    return t;
}

namespace {

std::uint64_t unsignedMember(const models::Json& j, const char* name) {
    std::uint64_t n = 0;
    // An error from the decoding is not looked at; `n` starts at 0, which is the result when
    // nothing is stored.
    jsontext::Members(j, "reply").Int(name, n);
    return n;
}

}  // namespace

models::KvResponse ToResponse(std::string_view json) {
    models::KvResponse r;
    auto j = models::ParseJson(json);
    if (!j) return r;
    r.status = unsignedMember(*j, "status");
    r.state = unsignedMember(*j, "state");
    // A boolean false alone marks the reply as another user's; any other value of the member
    // counts as the caller's own.
    if (const models::Json* own = detail::Member(*j, "own")) r.others = own->is_boolean() && !own->get<bool>();
    // The content is kept as compact JSON text, so a string keeps its quotes and a JSON null
    // becomes "null".
    if (const models::Json* c = detail::Member(*j, "content"))
        r.content = c->dump(-1, ' ', false, models::Json::error_handler_t::replace);
    return r;
}

Dispatcher::Dispatcher(NoQuery, std::uint64_t s, bool trust)
    : state(s), handlers(Handlers()), alwaysTrust(trust) {}

Dispatcher::Dispatcher(bool trust) : Dispatcher(NoQuery{}, 0, trust) {
    auto reply = client::Request(Message::QueryStateRequest, "{}");
    if (reply) {
        const models::KvResponse r = ToResponse(*reply);
        state = r.state;
        others = r.others;
    }
}

Dispatcher Dispatcher::WithState(std::uint64_t s, bool trust) {
    return Dispatcher(NoQuery{}, s, trust);
}

void Dispatcher::Dispatch(const Action& a) {
    run(Step::Send(a));
}

// Starts at the handler, so the checks that send() makes on a reply, such as the one for another
// user, are not made for `r`.
void Dispatcher::HandleResponse(const models::KvResponse& r) {
    run(Step::Handle(r));
}

std::optional<models::KvResponse> Dispatcher::send(const Action& a) {
    auto reply = client::Request(a.Message, a.Params);
    if (!reply) {
        detail::PrintError(reply.error().message);
        return std::nullopt;
    }
    // The profile is remembered once the service has answered, for handlers that need it later:
    // the connect notice handler writes the notice's MD5 into it.
    if (a.Message == Message::StartConnectionRequest) {
        auto body = models::ParseJson(a.Params);
        kv::Result<models::VPNProfile> prof = kv::Fail("the request has no member \"profile\"");
        if (!body) {
            prof = std::unexpected(body.error());
        } else if (const models::Json* p = detail::Member(*body, "profile")) {
            prof = models::DecodeProfile(*p);
        }
        if (!prof) {
            detail::PrintError(prof.error().message);
            return std::nullopt;
        }
        currentProf = *prof;
        profId = prof->id;
    }
    previousAction = a;
    models::KvResponse r = ToResponse(*reply);
    if (AnotherUsers(a.Message, r)) {
        TellAnotherUsersConnection();
        return std::nullopt;
    }
    // Reached after a reply that passed the check above, so a reset that got no answer does not
    // print this.
    if (a.Message == Message::ResetStateRequest) client::PrintFailure(detail::kLogonCanceled);
    return r;
}

void Dispatcher::run(Step s) {
    // A handler may start a dialogue of its own on the same dispatcher; texts kept for the end
    // are printed when the outermost chain ends.
    ++running_;
    for (;;) {
        if (s.kind == Step::Kind::End) break;
        if (s.kind == Step::Kind::Send) {
            auto r = send(s.action);
            if (!r) break;
            s = Step::Handle(std::move(*r));
            continue;
        }
        // Both fields are set before the search, because handlers decide and act on the
        // dispatcher's State. Polls move them too: after CONNECTING, CONNECTING, CONNECTED the
        // previous State is CONNECTING.
        previousState = state;
        state = s.response.state;  // enterState
        const StateHandler* h = nullptr;
        for (const auto& candidate : handlers) {
            if (candidate->shouldHandle(*this)) {
                h = candidate.get();
                break;
            }
        }
        if (!h) {
            client::PrintFailure(fmt::format("Unhandled state: {}\n", static_cast<constants::State>(state)));
            break;
        }
        // The handler gets a reference into `s`, which this assignment then overwrites, so a
        // handler must not keep it after returning.
        s = h->handle(s.response, *this);
    }
    if (--running_ == 0) {
        // Taken from the back, so the text added last is printed first.
        while (!atEnd_.empty()) {
            client::Print(atEnd_.back());
            atEnd_.pop_back();
        }
    }
}

bool AnotherUsers(Message sent, const models::KvResponse& reply) {
    using constants::State;
    if (!reply.others) return false;
    if (sent != Message::QueryStateRequest) return true;
    // Relies on the order of the State values: those from CONNECTING to CANCELING, both included,
    // are followed. Moving a State in or out of that range changes whose replies reach the
    // handlers.
    return reply.state < static_cast<std::uint64_t>(State::CONNECTING) ||
           reply.state > static_cast<std::uint64_t>(State::CANCELING);
}

void TellAnotherUsersConnection() {
    client::PrintFailure(fmt::format(detail::kAnotherUsersConnection, cliinfo::Name));
}

bool CheckStatus(std::string_view json) {
    auto r = ToResponse(json);
    if (r.status == 0) return true;
    if (r.status == 1) {
        auto m =
            models::DecodeMessage(r.content.empty() ? std::string_view("null") : std::string_view(r.content));
        if (!m)
            detail::PrintError(m.error().message);
        else
            detail::PrintError(m->defaultMessage);
        return false;
    }
    // With a status other than 0 and 1 the content is not read; the status's own text is shown.
    detail::PrintError(constants::String(static_cast<constants::Status>(r.status)));
    return false;
}

}  // namespace kvstate
