// `connection edit`: choose and probe the profile, apply the flags, the field menu, confirm, save.
#include <cctype>

#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/cmd/connection.h"
#include "cli/cmd/connection_trust.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/models/table.h"
#include "cli/internal/utils/utils.h"

namespace cmd {
namespace {

constexpr std::int64_t kUnreachableStatus = 549;
// The range takes in 786, the one status `add` treats as untrusted, and leaves out 549, so an
// unreachable server does not lead to a certificate question.
constexpr std::int64_t kFirstCertStatus = 768;
constexpr std::int64_t kLastCertStatus = 800;

// Text that is not decimal and a number too large for long long both give std::nullopt, so the
// caller has one case to handle.
std::optional<long long> number(std::string_view w) {
    if (!cliutils::IsDecimal(w)) return std::nullopt;
    try {
        return std::stoll(std::string(w));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The edit of the save-anyway path: sent at once, and the process ends after it.
[[noreturn]] void saveUnreachableAndEnd(const models::VPNProfile& p) {
    auto reply = client::Request(constants::Message::EditProfileRequest, profileBody(p));
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
    } else if (auto status = client::StatusOf(*reply); status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", refusalText(*reply, status)));
    } else if (!handToDialogueIfRefused(*reply)) {
        client::Print(fmt::format("Update a connection that id = {}\n", models::Printable(p.id)));
    }
    // The exit status follows the client's failure mark. handToDialogueIfRefused sets that mark
    // too, so a save that was refused because of the state does not exit as a success. Callers
    // have no handling for a return from here.
    client::Exit(client::Failed() ? 1 : 0);
}

// Labels are padded to ten columns so that the colons line up: "Name" gets six blanks. The caller
// decides whether the user name shows, because that depends on the domain type, which can change
// during the edit.
void printProfile(const models::VPNProfile& p, bool hideUsername) {
    using models::Printable;
    std::string out = fmt::format("\n{:<10}: {}\n", "Name", Printable(p.name));
    out += fmt::format("{:<10}: {}\n", "Server", Printable(p.server));
    if (!hideUsername) out += fmt::format("{:<10}: {}\n", "Username", Printable(p.username));
    out +=
        fmt::format("{:<10}: {}\n", "Domain", p.domain.empty() ? "Choose During Login" : Printable(p.domain));
    out += fmt::format("{:<10}: {}\n\n", "Protocol", models::ProtocolLabel(p.protocol));
    client::Print(out);
}

// Every server-certificate status counts as an untrusted certificate here; with `alwaysTrust` the
// reply's thumbprint is taken without a question.
TrustRule editTrust(bool alwaysTrust) {
    return TrustRule{kFirstCertStatus, kLastCertStatus, alwaysTrust ? AutoTrust::Reply : AutoTrust::Ask};
}

// The domains of a successful probe answer into `domains` (kept when it lists none); false, with the
// message printed, for a failed answer or a list that does not decode.
bool takeDomains(const Probe& r, std::vector<models::Domain>& domains) {
    if (r.status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", static_cast<constants::Status>(r.status)));
        return false;
    }
    auto d = probeDomains(r.json);
    if (!d) {
        client::PrintFailure(fmt::format("Error: {}\n", d.error().message));
        return false;
    }
    // Only a missing list leaves the old domains in place. A list that is present but empty
    // replaces them, and the Domain item of the menu then asks for a typed name.
    if (*d) domains = std::move(**d);
    return true;
}

// Copies the stored profile into prof, so later edits change nothing stored until the save
// request. A profile named on the command line returns without a probe, because doCheckEditFlag
// probes its server right afterwards; one picked from the table is probed here.
bool chooseProfile(models::VPNProfile& prof, std::vector<models::Domain>& domains,
                   const std::vector<std::string>& args) {
    auto list = fetchProfiles();
    if (!list) return false;
    if (!args.empty()) {
        for (const auto& p : *list) {
            if (p.name == args[0]) {
                prof = p;
                return true;
            }
        }
        client::PrintFailure(fmt::format("the connection '{}' does not exist\n", args[0]));
        return false;
    }
    models::Table t;
    t.header = {"Name", "Server"};
    for (const auto& p : *list) t.rows.push_back({p.name, p.server});
    client::Print(models::RenderTable(t));
    for (bool chosen = false; !chosen;) {
        auto w = askWord("Which connection you want to edit: ");
        if (!w) return false;
        // The name must match exactly; an unknown one asks again without a message.
        for (const auto& p : *list) {
            if (p.name == *w) {
                prof = p;
                chosen = true;
                break;
            }
        }
    }
    auto r = probeTrusted(prof, editTrust(false));
    if (!r) return false;
    if (r->status == kUnreachableStatus) {
        client::Print(kUnreachable);
        // Y saves and ends the process, the end of input stops the edit, and N goes on to the
        // field menu without a domain list.
        auto save = doHandleServerUnreachable();
        if (!save) return false;
        if (*save) saveUnreachableAndEnd(prof);
        return true;
    }
    if (!takeDomains(*r, domains)) return false;
    // An empty text is copied as well; only an absent one keeps the stored trustCert.
    if (auto tc = probeTrustCert(r->json)) prof.trustCert = *tc;
    return true;
}

// Probes with a scratch profile that carries just the name, the new server and the known
// trustCert. prof takes over the server and certificate only after the probe and the domain list
// succeeded, so a failed attempt leaves it as it was. The menu and the command-line flags both
// come through here.
bool doEditServer(const std::string& server, models::VPNProfile& prof, std::vector<models::Domain>& domains) {
    models::VPNProfile pr;
    pr.name = prof.name;
    pr.server = server;
    pr.trustCert = prof.trustCert;
    auto r = probeTrusted(pr, editTrust(connectionFlags().alwaysTrust));
    if (!r) return false;
    if (r->status == kUnreachableStatus) {
        client::Print(kUnreachable);
        auto save = doHandleServerUnreachable();
        // Unlike in chooseProfile, N counts as a failure here, and the whole edit ends.
        if (!save || !*save) return false;
        prof.server = server;
        // The unreachable server could not confirm any domain, so the profile is saved with an
        // empty one, which printProfile shows as "Choose During Login".
        prof.domain.clear();
        saveUnreachableAndEnd(prof);
    }
    if (!takeDomains(*r, domains)) return false;
    prof.server = server;
    // Read back from the scratch profile after the probe, so that server and certificate change
    // together.
    prof.trustCert = pr.trustCert;
    return true;
}

// An absent or empty flag leaves its field alone, so a field cannot be blanked from the command
// line. The fields are set before the server is probed because doEditServer passes the profile's
// name along.
bool doCheckEditFlag(Command& c, models::VPNProfile& prof, std::vector<models::Domain>& domains) {
    std::string protocol = c.GetString("protocol");
    for (char& ch : protocol) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!protocol.empty()) prof.protocol = models::StringToProtocol(protocol);
    if (auto v = c.GetString("name"); !v.empty()) prof.name = v;
    if (auto v = c.GetString("username"); !v.empty()) prof.username = v;
    if (auto v = c.GetString("domain"); !v.empty()) prof.domain = v;
    // Must be set before doEditServer, which reads it to build the trust rule.
    connectionFlags().alwaysTrust = c.GetBool("always-trust");
    const std::string server = c.GetString("server");
    // The server is probed even when --server is absent, since this is where a named profile gets
    // its domain list.
    return doEditServer(server.empty() ? prof.server : server, prof, domains);
}

// The protocol menu: false only at the end of input.
bool doSelectProtocol(models::VPNProfile& prof) {
    std::string prompt = "Select a protocol(";
    const auto& all = models::AvailableProtocols;
    for (std::size_t i = 0; i < all.size(); ++i)
        prompt +=
            fmt::format("[{}]{}", i, models::ProtocolLabel(all[i])) + (i + 1 < all.size() ? " " : "): ");
    auto w = askWord(prompt);
    if (!w) return false;
    // An empty word picks entry 0, the first protocol.
    std::string word = w->empty() ? "0" : *w;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Compared as text against the index, so "1" matches while "01" or "+1" does not.
        if (word == std::to_string(i)) {
            prof.protocol = all[i];
            return true;
        }
    }
    // A wrong choice is not a failure: the protocol stays as it was and the caller's menu comes up
    // again.
    client::Print(fmt::format("Invalid protocol: '{}'\n", word));
    return true;
}

// The client-certificate item: false only at the end of input.
bool selectClientCert(models::VPNProfile& prof) {
    // Stays empty when the request fails, is refused or does not decode, so those cases end with
    // the same message as having no certificate, and the edit goes on.
    std::vector<models::ClientCert> certs;
    if (auto reply = client::Request(constants::Message::LoadCertificatesRequest, "{}");
        reply && client::StatusOf(*reply) == 0) {
        auto j = models::ParseJson(*reply);
        if (j && j->is_object() && j->contains("content") && (*j)["content"].is_object() &&
            (*j)["content"].contains("certificates")) {
            auto list = models::DecodeOwnList<models::ClientCert>((*j)["content"]["certificates"],
                                                               &models::DecodeClientCert);
            if (list) certs = std::move(*list);
        }
    }
    if (certs.empty()) {
        client::Print("Not configured any client certificate\n");
        return true;
    }
    models::Table t;
    t.header = {"Id", "Subject", "Issuer"};
    for (const auto& c : certs) t.rows.push_back({std::to_string(c.id), c.subject, c.issuer});
    t.caption = fmt::format("Total {} certificates", certs.size());
    client::Print(models::RenderTable(t));
    for (;;) {
        auto w = askWord("Select a client certificate id (-1 to deselect): ");
        if (!w) return false;
        auto n = number(*w);
        if (!n) {
            client::Print(fmt::format("Invalid input: {}, the certificate id must be a number.\n", *w));
            continue;
        }
        // Tested before the search, so -1 clears the choice instead of being looked up as an id.
        if (*n == -1) {
            prof.clientCert.clear();
            return true;
        }
        // The id the table shows: root's list numbers the other users' certificates too.
        for (const auto& c : certs) {
            // Matched by id and not by row: with ids 1 and 4 listed, "4" picks the second row,
            // while "2" matches nothing and asks again.
            if (c.id == *n) {
                // The profile keeps the thumbprint; the id serves only for choosing from this
                // table.
                prof.clientCert = c.thumbprint;
                return true;
            }
        }
    }
}

// Runs the field menu on prof until Q, the only way to true. The end of input and a failed server
// change give false, which the caller reports as a failed edit. The profile list is fetched anew
// on each call and serves the check for duplicate names.
bool doEdit(models::VPNProfile& prof, std::vector<models::Domain>& domains) {
    auto list = fetchProfiles();
    if (!list) return false;
    printProfile(prof, hidesUsername(prof.domainType));
    for (;;) {
        // Worked out again on each round, because the Domain item can change the domain type and
        // with it the layout of the menu.
        const bool second = hidesUsername(prof.domainType);
        client::Print("What field do you want to edit? \n");
        auto w = askWord(second ? "[1]Name [2]Server [3]Domain [4]Protocol [5]ClientCert [S]Show Connection "
                                  "[Q]Quit and Save: "
                                : "[1]Name [2]Server [3]Username [4]Domain [5]Protocol [6]ClientCert [S]Show "
                                  "Connection [Q]Quit and Save: ");
        if (!w) return false;
        if (w->size() != 1) continue;
        char key = (*w)[0];
        // The second menu has no Username item: its keys from 3 on name the next items, and it
        // offers no key 6.
        if (second && key == '6') continue;
        // Maps the shorter menu onto the key numbers of the longer one: '3' (Domain) becomes '4'
        // and '5' (ClientCert) becomes '6'. The typed '6' has to be dropped before this step, or
        // it would also reach ClientCert.
        if (second && key >= '3' && key <= '5') ++key;
        switch (key) {
            case '1': {
                auto n = askWord("Input connection name: ");
                if (!n) return false;
                bool dup = false;
                for (const auto& p : *list) dup = dup || p.name == *n;
                // A duplicate or empty name leaves prof.name unchanged and returns to the menu.
                if (dup)
                    client::Print(fmt::format("Connection name '{}' duplicated!\n", *n));
                else if (n->empty())
                    client::Print("Connection name can't be empty!!!\n");
                else
                    prof.name = *n;
                break;
            }
            case '2': {
                auto s = askWord("Input server address: ");
                if (!s) return false;
                // A server that cannot be taken over ends the whole edit, unlike a rejected name.
                if (!doEditServer(*s, prof, domains)) return false;
                break;
            }
            case '3': {
                auto u = askWord("Input username: ");
                if (!u) return false;
                prof.username = *u;
                break;
            }
            case '4': {
                // selectDomain is called only with a list: for an empty one it would set the type
                // to "local", while the typed name below leaves the domain type as it is.
                if (!domains.empty()) {
                    auto d = selectDomain(domains);
                    if (!d) return false;
                    prof.domain = d->domainName;
                    prof.domainType = d->domainType;
                } else {
                    auto d = askWord("Input domain name: ");
                    if (!d) return false;
                    if (d->empty())
                        client::Print("Domain name can't be empty!!!\n");
                    else
                        prof.domain = *d;
                }
                break;
            }
            case '5':
                if (!doSelectProtocol(prof)) return false;
                break;
            case '6':
                if (!selectClientCert(prof)) return false;
                break;
            case 'S':
            case 's':
                printProfile(prof, second);
                break;
            case 'Q':
            case 'q':
                return true;
            default:
                break;
        }
    }
}

// Works on a local copy in a fixed order: choose the profile, apply the flags, run the menu,
// confirm, send. Leaving before the final request stores nothing, apart from the save-anyway path,
// which sends its own request and ends the process.
void editProfile(Command& c, const std::vector<std::string>& args) {
    models::VPNProfile prof;
    std::vector<models::Domain> domains;
    if (!chooseProfile(prof, domains, args)) return;
    // The flags are applied only to a profile named on the command line; one picked from the table
    // has already been probed by chooseProfile.
    if (!args.empty() && !doCheckEditFlag(c, prof, domains)) return;
    // Answering n runs the menu again on the same prof, so the changes made so far are kept.
    for (bool confirmed = false; !confirmed;) {
        if (!doEdit(prof, domains)) {
            client::PrintFailure(fmt::format("Edit connection '{}' failed\n", models::Printable(prof.name)));
            return;
        }
        client::Print("The new connection is: \n");
        printProfile(prof, hidesUsername(prof.domainType));
        for (;;) {
            auto w = askWord("Is that OK? [y]es [n]o [e]xit: ");
            if (!w) return;
            if (*w == "y" || *w == "Y") {
                confirmed = true;
                break;
            }
            if (*w == "n" || *w == "N") break;
            if (*w == "e" || *w == "E") {
                client::Print(fmt::format("Cancel edit connection '{}'\n", models::Printable(prof.name)));
                return;
            }
        }
    }
    // Done after the confirmation because the domain type is final only then. A user name and
    // password left from an earlier domain type must not be sent for a login that asks for no user
    // name.
    if (hidesUsername(prof.domainType)) {
        prof.username.clear();
        prof.password.clear();
    }
    auto reply = client::Request(constants::Message::EditProfileRequest, profileBody(prof));
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    if (client::StatusOf(*reply) != 0) {
        client::PrintFailure(fmt::format("Update connection '{}' failed\n", models::Printable(prof.name)));
        // The service's reason, where it gives one (a name it refuses, say).
        if (auto why = serviceMessage(*reply)) client::Print(fmt::format("Error: {}\n", *why));
        return;
    }
    // Status 0 alone does not prove the update: a reply with a state goes to the dialogue, and the
    // success line is left out.
    if (handToDialogueIfRefused(*reply)) return;
    client::Print(fmt::format("Update a connection that id = {}\n", models::Printable(prof.id)));
}

}  // namespace

std::unique_ptr<Command> newEditCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "edit [connection-name]";
    c->Aliases = {"modify", "update"};
    c->Short = "Edit an exist connection";
    c->Long = "Edit an exist connection with 'connection edit' command.";
    c->Example = fmt::format("{} connection edit test", cliinfo::Name);
    // The name is optional: without one, editProfile shows a table to pick from.
    c->Args = ArgRule::MaximumNArgs(1);
    c->StringFlag("server", 's', "", "host name[:port] (default port is 443)");
    c->StringFlag("name", 'n', "", "name");
    c->StringFlag("username", 'u', "", "account username");
    c->StringFlag("domain", 'd', "", "domain name");
    c->BoolFlag("always-trust", 0, "Always trust the server certificate");
    c->StringFlag("protocol", 'v', "", protocolFlagHelp());
    c->PreRun = checkProtocol;
    c->Run = [](Command& self, const std::vector<std::string>& args) {
        if (!requireIdle()) return;
        editProfile(self, args);
    };
    return c;
}

}  // namespace cmd
