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

std::string detailLine(std::string_view label, std::string_view value) {
    return fmt::format("{:<10}: {}\n", label, models::Printable(value));
}

const models::VPNProfile* byName(const std::vector<models::VPNProfile>& list, const std::string& name) {
    for (const auto& p : list)
        if (p.name == name) return &p;
    return nullptr;
}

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

void doDeleteProfile(Command&, const std::vector<std::string>& args) {
    auto list = fetchProfiles();
    if (!list) return;
    const models::VPNProfile* p = byName(*list, args[0]);
    if (!p) {
        client::PrintFailure("No specified profile found.\n");
        return;
    }
    models::Json body = {{"profile", {{"id", p->id}}}};
    auto reply = client::Request(constants::Message::DeleteProfileRequest,
                                 body.dump(-1, ' ', false, models::Json::error_handler_t::replace));
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    if (auto status = client::StatusOf(*reply); status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", static_cast<constants::Status>(status)));
        return;
    }
    if (handToDialogueIfRefused(*reply)) return;
    client::Print(fmt::format("Connection {} is deleted.\n", args[0]));
}

}  // namespace

void listProfiles(Command&, const std::vector<std::string>&) {
    auto list = fetchProfiles();
    if (!list) return;
    models::Table t;
    t.header = {"Id", "Name", "Server"};
    for (const auto& p : *list) t.rows.push_back({p.id, p.name, p.server});
    client::Print(models::RenderTable(t));
}

std::unique_ptr<Command> newDelCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "del <connection-name>";
    c->Aliases = {"delete", "remove"};
    c->Short = "Delete an exist connection";
    c->Long = "Delete an exist connection with 'connection del' command.";
    c->Example = fmt::format("{} connection del test", cliinfo::Name);
    c->Args = ArgRule::ExactArgs(1);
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
    c->Run = [](Command& self, const std::vector<std::string>& args) {
        if (!requireIdle()) return;
        listProfiles(self, args);
    };
    return c;
}

}  // namespace cmd
