/*
 * Covers the login and logout steps that take place in a browser. The two login handlers open the
 * page named in the content and then query the login state until it differs from the one they wait
 * in; that reply is returned as the next one to handle. Failing to open the page or to get a reply
 * cancels the login. The logout handler does not wait: it opens its page if there is one and lets
 * the dialogue query the state.
 */
#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "cli/internal/utils/utils.h"

namespace kvstate::detail {
namespace {

using constants::State;

std::string locationOf(std::string_view content) {
    models::Json j = ParseContent(content);
    const models::Json* l = Member(j, "location");
    // The type is checked first because get throws on a value that is not a string. A missing
    // location and one of another type both give empty text.
    return l && l->is_string() ? l->get<std::string>() : std::string();
}

// One direct state query of a browser poll: the reply, or std::nullopt after a printed failure.
std::optional<models::KvResponse> pollOnce() {
    auto reply = client::Request(constants::Message::QueryLoginStateRequest, "{}");
    if (!reply) {
        PrintError(reply.error().message);
        return std::nullopt;
    }
    if (!CheckStatus(*reply)) return std::nullopt;
    return ToResponse(*reply);
}

bool is(std::uint64_t v, State s) {
    return v == static_cast<std::uint64_t>(s);
}

class SamlHandler : public SetHandler {
  public:
    SamlHandler() : SetHandler("samlHandler", {State::NEED_SAML, State::NEED_SAML_INFO}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        // As the state that starts this step NEED_SAML_INFO cancels the login, whereas during the
        // polling below it only means that the wait goes on.
        if (is(d.state, State::NEED_SAML_INFO)) return Cancel();
        // This location is Base64 text and must be decoded before it is opened; the Duo handler
        // passes its location on unchanged.
        auto url = DecodeBase64(locationOf(r.content));
        if (!url) {
            client::Print(fmt::format("unable to parse saml location: {}\n", url.error().message));
            return Cancel();
        }
        if (auto o = cliutils::BrowserOpenURL(*url); !o) {
            PrintError(o.error().message);
            return Cancel();
        }
        for (;;) {
            // Waits before the first query, as the browser has only just been opened.
            PollWait();
            auto reply = pollOnce();
            if (!reply) return Cancel();
            // Both states count as unfinished. The first reply with another state is passed on
            // whole, so its content is not lost by asking again.
            if (!is(reply->state, State::NEED_SAML) && !is(reply->state, State::NEED_SAML_INFO))
                return Step::Handle(*reply);
        }
    }
};

class DuoHandler : public SetHandler {
  public:
    DuoHandler() : SetHandler("duoHandler", {State::DUO}) {}

    Step handle(const models::KvResponse& r, Dispatcher&) const override {
        if (auto o = cliutils::BrowserOpenURL(locationOf(r.content)); !o) {
            PrintError(o.error().message);
            return Cancel();
        }
        for (;;) {
            // Queries before waiting, so a state that has already changed is noticed without a
            // delay.
            auto reply = pollOnce();
            if (!reply) return Cancel();
            if (!is(reply->state, State::DUO)) return Step::Handle(*reply);
            PollWait();
        }
    }
};

class SloHandler : public SetHandler {
  public:
    SloHandler() : SetHandler("sloHandler", {State::NEED_SEND_SLO}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        models::Json j = ParseContent(r.content);
        if (j.is_object() || j.is_null()) {
            const models::Json* u = Member(j, "samlLogoutURL");
            const models::Json* m = Member(j, "defaultMessage");
            // Both members must be absent, null or text. If either has another type the content
            // counts as unreadable and no page is opened. The message is checked but not printed.
            bool decodable = (!u || u->is_string() || u->is_null()) && (!m || m->is_string() || m->is_null());
            if (decodable && u && u->is_string() && !u->get<std::string>().empty())
                OpenEncodedURL(u->get<std::string>());
        }
        // Left for the end of the dialogue and not printed now, because the state query below
        // still continues it.
        d.AtEnd(std::string(kDisconnected));
        return Step::Send(NewAction(constants::Message::QueryStateRequest));
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewSamlHandler() {
    return std::make_unique<SamlHandler>();
}
std::unique_ptr<StateHandler> NewDuoHandler() {
    return std::make_unique<DuoHandler>();
}
std::unique_ptr<StateHandler> NewSloHandler() {
    return std::make_unique<SloHandler>();
}

}  // namespace kvstate::detail
