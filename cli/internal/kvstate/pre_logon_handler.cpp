/*
 * Completes the profile that arrives with the LOGGING state and sends it for authentication. The
 * domain is settled first, from the profile, a numbered list or free input, because its type
 * decides whether a username and password are needed. Values the profile already holds are not
 * asked for again. Content that cannot be read ends the dialogue with an error, and the end of
 * input at a question leaves before anything is sent.
 */
#include <fmt/format.h>

#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/models/table.h"

namespace kvstate::detail {
namespace {

using constants::State;

class PreLogonHandler : public SetHandler {
  public:
    PreLogonHandler() : SetHandler("preLogonHandler", {State::LOGGING}) {}

    Step handle(const models::KvResponse& r, Dispatcher&) const override {
        models::Json content = ParseContent(r.content);
        const models::Json* profJson = Member(content, "profile");
        if (!profJson) {
            PrintError("the content has no member \"profile\"");
            return Step::End();
        }
        auto prof = models::DecodeProfile(*profJson);
        if (!prof) {
            PrintError(prof.error().message);
            return Step::End();
        }
        const models::Json* domJson = Member(content, "domains");
        if (!domJson) {
            PrintError("the content has no member \"domains\"");
            return Step::End();
        }
        // The list must be decodable even if the profile already names a domain. It may be empty,
        // in which case the name is typed freely.
        auto domains = models::DecodeList<models::Domain>(*domJson, &models::DecodeDomain);
        if (!domains) {
            PrintError(domains.error().message);
            return Step::End();
        }
        models::VPNProfile p = *prof;

        bool matched = false;
        // The type in the server's list overrides the one in the profile. With equal names the
        // first entry counts, because the loop stops there.
        for (const auto& d : *domains) {
            if (d.domainName == p.domain) {
                p.domainType = d.domainType;
                matched = true;
                break;
            }
        }
        // A name that is missing from the list is treated like no name, so the user chooses again.
        if (p.domain.empty() || !matched) {
            if (!domains->empty()) {
                models::Table t;
                t.header = {"Index", "Name", "Type"};
                // The table counts from 1 while the vector counts from 0.
                for (std::size_t i = 0; i < domains->size(); ++i)
                    t.rows.push_back(
                        {std::to_string(i + 1), (*domains)[i].domainName, (*domains)[i].domainType});
                client::Print(models::RenderTable(t));
                for (;;) {
                    auto word = AskWord("Please select a domain(id) to login: ");
                    if (!word) return EndOfInput();
                    auto n = ParseNumber(*word);
                    if (!n) {
                        client::Print(
                            fmt::format("Invalid input: {}, the domain id must be a number.\n", *word));
                        continue;
                    }
                    // With three domains 1 to 3 pass, and 0 or 4 repeat the prompt. The check must
                    // come before the subtraction, since 0 would turn into a huge unsigned index;
                    // an answer of 1 picks element 0.
                    if (*n < 1 || *n > static_cast<long long>(domains->size())) continue;
                    const auto& d = (*domains)[static_cast<std::size_t>(*n - 1)];
                    p.domain = d.domainName;
                    p.domainType = d.domainType;
                    break;
                }
            } else {
                // With nothing to compare against, any nonempty name is accepted, and the domain
                // type stays as the profile had it.
                for (;;) {
                    auto word = AskWord("Input Domain: ");
                    if (!word) return EndOfInput();
                    if (word->empty()) continue;
                    p.domain = *word;
                    break;
                }
            }
        }
        // For these two types the profile is sent without asking for a username or password.
        if (p.domainType != "certificates" && p.domainType != "saml") {
            // Asked once each: an empty answer is sent as it is, the end of input is not an answer.
            if (p.username.empty()) {
                auto name = AskWord("Input Username: ");
                if (!name) return EndOfInput();
                p.username = *name;
            }
            if (p.password.empty()) {
                // Comes after the username and domain are settled, because the prompt shows both.
                auto secret = AskSecret(fmt::format(
                    "Input password of {}@{}: ", models::Printable(p.username), models::Printable(p.domain)));
                if (!secret) return EndOfInput();
                p.password = *secret;
            }
        }
        // Sends the whole profile and not only the answers, so members that were not touched here
        // go back as they came.
        return Step::Send(NewAction(constants::Message::DoAuthenticationRequest, ProfileBody(p)));
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewPreLogonHandler() {
    return std::make_unique<PreLogonHandler>();
}

}  // namespace kvstate::detail
