// `connection list`, `connection detail` and `connection del`.
#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/cmd/connection.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/models/table.h"

namespace cmd {
namespace {

// The label is padded to ten columns, the length of "DomainType", so that the colons line up:
// "Name" is followed by six spaces. The value goes through Printable, the label does not, so
// callers pass fixed texts as labels.
std::string detailLine(std::string_view label, std::string_view value) {
    return fmt::format("{:<10}: {}\n", label, models::Printable(value));
}

// The profile of that name and owner (names are unique per owner).
const models::VPNProfile* byName(const std::vector<models::VPNProfile>& list, const std::string& name,
                                 std::int64_t owner = models::kOwnEntry) {
    // The result points into `list`, so it holds only while the caller keeps that vector alive and
    // unchanged. Name and owner must both match exactly; null means that no entry does.
    for (const auto& p : list)
        if (p.name == name && p.owner == owner) return &p;
    return nullptr;
}

// The lookup uses byName's default owner, so a profile of the same name that belongs to another
// owner is not shown.
void doViewProfile(Command&, const std::vector<std::string>& args) {
    auto list = fetchProfiles();
    if (!list) return;
    const models::VPNProfile* p = byName(*list, args[0]);
    if (!p) {
        client::PrintFailure("No specified connection found.\n");
        return;
    }
    std::string out = detailLine("Name", p->name);
    out += detailLine("Server", p->server);
    out += detailLine("Domain", p->domain.empty() ? "Choose during login" : p->domain);
    out += detailLine("DomainType", p->domainType);
    if (!hidesUsername(p->domainType)) out += detailLine("Username", p->username);
    out += detailLine("Protocol", models::ProtocolLabel(p->protocol));
    out += detailLine("Default", p->isDefault);
    client::Print(out);
}

void doDeleteProfile(Command& c, const std::vector<std::string>& args) {
    auto owner = ownerOfFlag(c);
    if (!owner) return;
    // Entries of other owners are asked for only when the flag names another owner. The lookup
    // then needs the owner as well as the name, since two owners may use the same name.
    auto list = fetchProfiles(false, *owner != models::kOwnEntry);
    if (!list) return;
    const models::VPNProfile* p = byName(*list, args[0], *owner);
    if (!p) {
        client::PrintFailure("No specified profile found.\n");
        return;
    }
    // The id names this profile for good: when it is gone meanwhile the service deletes nothing.
    models::Json body = {{"profile", {{"id", p->id}}}};
    // With its default error handler dump throws on a string that is not valid UTF-8; the replace
    // handler writes U+FFFD in its place.
    auto reply = client::Request(constants::Message::DeleteProfileRequest,
                                 body.dump(-1, ' ', false, models::Json::error_handler_t::replace));
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    // A reply that arrived can still be a refusal: a request that did not go through has ended
    // above, and a non-zero status ends here.
    if (auto status = client::StatusOf(*reply); status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", static_cast<constants::Status>(status)));
        return;
    }
    // This comes before the success line, so that a reply handed on to the dialogue is not also
    // announced as a deletion.
    if (handToDialogueIfRefused(*reply)) return;
    client::Print(fmt::format("Connection {}{} is deleted.\n", args[0], ofOwner(*owner)));
}

}  // namespace

void listProfiles(Command& c, const std::vector<std::string>&) {
    const bool all = c.GetBool(std::string(kAllFlag));
    auto list = fetchProfiles(false, all);
    if (!list) return;
    models::Table t;
    t.header = {"Id", "Name", "Server"};
    // The header and the rows get their fourth cell under the same condition, so their widths
    // agree.
    if (all) t.header.push_back("Owner");
    for (const auto& p : *list) {
        t.rows.push_back({p.id, p.name, p.server});
        if (all) t.rows.back().push_back(ownerCell(p.owner));
    }
    client::Print(models::RenderTable(t));
}

std::unique_ptr<Command> newDelCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "del <connection-name>";
    c->Aliases = {"delete", "remove"};
    c->Short = "Delete an exist connection";
    c->Long = "Delete an exist connection with 'connection del' command.";
    c->Example = fmt::format("{} connection del test\n{} connection del test --owner kvmember", cliinfo::Name,
                             cliinfo::Name);
    c->Args = ArgRule::ExactArgs(1);
    addOwnerFlag(*c);
    // The idle check comes first, so that while a login or tunnel is in progress no profile is
    // looked up or deleted.
    c->Run = [](Command& self, const std::vector<std::string>& args) {
        if (!requireIdle()) return;
        doDeleteProfile(self, args);
    };
    return c;
}

std::unique_ptr<Command> newDetailCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "detail <connection-name>";
    c->Short = "List a connection details";
    c->Long = "List an exist connection details with 'connection detail' command.";
    c->Example = fmt::format("{} connection detail test", cliinfo::Name);
    c->Args = ArgRule::ExactArgs(1);
    c->Run = [](Command& self, const std::vector<std::string>& args) {
        if (!requireIdle()) return;
        doViewProfile(self, args);
    };
    return c;
}

std::unique_ptr<Command> newListCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "list";
    c->Short = "List all connections";
    c->Long = "List all connections";
    c->Args = ArgRule::NoArgs();
    addAllFlag(*c);
    c->Run = [](Command& self, const std::vector<std::string>& args) {
        if (!requireIdle()) return;
        listProfiles(self, args);
    };
    return c;
}

}  // namespace cmd
