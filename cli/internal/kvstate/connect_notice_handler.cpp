/*
 * Shows the notice that has to be answered before the login goes on, and sends the user's answer
 * to the service. The notice text is split into a heading and body lines, printed, and followed by
 * a prompt that repeats until it gets a usable letter. On acceptance with a known profile, the
 * notice's MD5 is first saved in that profile through a request of its own; the answer is sent
 * after that has succeeded.
 */
#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "cli/internal/models/printable.h"
#include "common/jsontext/members.h"

namespace kvstate::detail {
namespace {

constexpr std::string_view kTitle = "Title: ";
constexpr std::string_view kContent = "Content: ";

class ConnectNoticeHandler : public SetHandler {
  public:
    ConnectNoticeHandler() : SetHandler("connectNoticeHandler", {constants::State::CONNECT_NOTICE}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        std::string notice, md5;
        auto j =
            models::ParseJson(r.content.empty() ? std::string_view("null") : std::string_view(r.content));
        std::string policy;
        std::optional<kv::Error> err;
        if (!j) {
            err = j.error();
        } else {
            jsontext::Members m(*j, "a record");
            m.Text("connectNotice", notice).Text("noticePolicy", policy).Text("connectNoticeMD5", md5);
            err = m.Error();
        }
        // A notice that could not be decoded is not put to the user: the dialogue ends here with
        // no answer sent.
        if (err) {
            client::Print(fmt::format("Failed to unmarshal connect notice: {}\n", err->message));
            return Step::End();
        }

        std::string heading = "Connect Notice: ";
        std::vector<std::string> body;
        std::size_t start = 0;
        // Splits at each newline and drops the prefixes: "Title: Hi\nContent: a\nb" gives the
        // heading "Hi" and the body lines "a" and "b". A later title line replaces an earlier one.
        // The text after the last newline counts as a line even when it is empty, so an empty
        // notice gives one blank body line.
        for (;;) {
            auto nl = notice.find('\n', start);
            std::string line = notice.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (line.starts_with(kTitle))
                heading = line.substr(kTitle.size());
            else if (line.starts_with(kContent))
                body.push_back(line.substr(kContent.size()));
            else
                body.push_back(line);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        // The notice keeps its lines; each is the appliance's text.
        std::string out = models::Printable(heading) + "\n";
        for (const auto& l : body) out += models::Printable(l) + "\n";
        client::Print(out);

        const char* action = nullptr;
        // Leaves the loop with "accept" or "decline"; both are string literals, so the pointer
        // stays valid for the rest of the method.
        while (!action) {
            auto answer = AskWord("Do you want to proceed?  (A:Accept, D:Decline)");
            if (!answer) return EndOfInput();
            action = IsLetter(*answer, 'A') ? "accept" : IsLetter(*answer, 'D') ? "decline" : nullptr;
            if (!action) client::Print(fmt::format("Invalid input: '{}'\n", *answer));
        }
        // Taken up from a state check, the dialogue knows no profile to remember the notice in: the
        // answer alone goes to the service, which the login waits for.
        if (std::string_view(action) == "accept" && d.currentProf) {
            // Set before the request is built, because the whole profile is serialized into it.
            d.currentProf->connectNoticeMD5 = md5;
            // Requested directly and not as a step, so the reply does not pass through the
            // dispatcher: its State and previousAction stay as they were.
            auto reply =
                client::Request(constants::Message::EditProfileRequest,
                                "{\n\t\t\t\"profile\": " + models::ToCompact(*d.currentProf) + "\n\t\t}");
            if (!reply) {
                PrintError(reply.error().message);
                return Step::End();
            }
            // A reply can arrive and still carry a refusal, so the status is checked as well. In
            // either failure the dialogue ends and the acceptance is not sent.
            auto status = client::StatusOf(*reply);
            if (status != 0) {
                client::Print(fmt::format("unhandled status: {}\n", static_cast<constants::Status>(status)));
                return Step::End();
            }
        }
        return Step::Send(NewAction(constants::Message::ConnectNoticeRequest,
                                    std::string("{\n\t\t\t\t\"action\": ") + Quote(action) + "\n\t\t\t}"));
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewConnectNoticeHandler() {
    return std::make_unique<ConnectNoticeHandler>();
}

}  // namespace kvstate::detail
