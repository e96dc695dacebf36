/*
 * Builds the `connection` command group and the helpers that its add and edit actions are put
 * together from. An action sends a request, checks the reply's status and then picks optional
 * pieces out of the JSON through member and content, where a missing level shows up as a null
 * pointer. The domain and save-anyway prompts go through askWord, so the end of input travels
 * upward as std::nullopt and stops the action. The state kept here is the static ConnectionFlags
 * object, which an action has to write before it calls code that reads it.
 */
#include "cli/cmd/connection.h"

#include <unistd.h>

#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/dispatcher.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/models/table.h"
#include "cli/internal/utils/utils.h"
#include "common/certtext/certtext.h"
#include "common/kv/accounts.h"

namespace cmd {
namespace {

// A null, array or scalar value gives nullptr just like an absent key, so lookups can be chained
// without checking the shape first. The pointer refers into j and is valid only while j lives
// unchanged.
const models::Json* member(const models::Json& j, const char* name) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
}

const models::Json* content(const models::Json& j, const char* name) {
    const models::Json* c = member(j, "content");
    return c ? member(*c, name) : nullptr;
}

}  // namespace

// The function-local static is built at the first call and the same object is returned by
// reference afterwards, so a value written by one action stays until it is overwritten.
ConnectionFlags& connectionFlags() {
    static ConnectionFlags f;
    return f;
}

std::optional<std::string> askWord(std::string_view prompt) {
    client::Print(prompt);
    auto w = client::ReadWord();
    if (!w) {
        client::PrintFailure(fmt::format("Error: {}\n", w.error().message));
        return std::nullopt;
    }
    return *w;
}

bool hidesUsername(std::string_view domainType) {
    return domainType == kCertificates || domainType == kSaml;
}

// The certificate is decoded before anything is printed, so a malformed one fails without the user
// being asked about it.
kv::Result<std::string> certChallenge(const models::ServerCert& cert) {
    auto der = cliutils::FirstPemBlock(cert.rawCert);
    if (!der) return kv::Fail("failed to decode certificate");
    // d2i_X509 advances the pointer it is given, so it gets this local one. The unique_ptr frees
    // the X509 on each way out of the loop below.
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der->size())),
                                                  &X509_free);
    if (!x) return kv::Fail("x509: malformed certificate");

    client::Print(
        "Server certificate issue: the certificate is self signed and the same certificate cannot be found "
        "in the list of trusted certificates\n");
    client::Print(fmt::format("Certificate Issue To: {}\n", models::Printable(cert.issueTo)));
    client::Print(fmt::format("Certificate Issue By: {}\n", models::Printable(cert.issueBy)));
    client::Print(fmt::format("Certificate valid from {} to {}\n", models::Printable(cert.validFrom),
                              models::Printable(cert.validTo)));
    for (;;) {
        client::Print("Do you want to proceed? (T:Trust, V:View Certificate, Q:Quit)");
        auto w = client::ReadWord();
        if (!w) return std::unexpected(w.error());
        // An empty or longer word asks again; an answer is exactly one character.
        if (w->size() != 1) continue;
        // Clearing bit 0x20 folds ASCII lower case to upper case: 't' is 0x74 and becomes 0x54,
        // which is 'T'.
        const char c = static_cast<char>((*w)[0] & ~0x20);
        if (c == 'T') return cert.thumbprint;
        // Viewing does not settle the question: after the text is printed the loop asks again.
        if (c == 'V')
            client::Print(models::PrintableLines(
                certtext::CertificateToString(x.get(), certtext::Printer::kCli).value_or("")));
        if (c == 'Q') return kv::Fail("Quit");
    }
}

// Index 0 is reserved for choosing at login, so the rows count from 1 and an answer n maps to
// domains[n - 1]. With three domains, "2" returns domains[1], while "7" matches nothing and asks
// again.
std::optional<models::Domain> selectDomain(const std::vector<models::Domain>& domains) {
    if (domains.empty()) {
        auto w = askWord("Please input domain name: ");
        if (!w) return std::nullopt;
        models::Domain d;
        d.domainName = *w;
        // There is no list to take a type from, so the typed name is stored as a local domain.
        d.domainType = "local";
        return d;
    }
    models::Table t;
    t.header = {"Index", "Name", "Type"};
    t.rows.push_back({"0", "Choose During Login", ""});
    for (std::size_t i = 0; i < domains.size(); ++i)
        t.rows.push_back({std::to_string(i + 1), domains[i].domainName, domains[i].domainType});
    client::Print(models::RenderTable(t));
    for (;;) {
        auto w = askWord("Please select a domain(id) to login: ");
        if (!w) return std::nullopt;
        std::string word = w->empty() ? "0" : *w;
        // Checked before std::stoll, which stops at the first non-digit and would read "2x" as 2.
        if (!cliutils::IsDecimal(word)) {
            client::Print(fmt::format("Invalid input: {}, the domain id must be a number.\n", word));
            continue;
        }
        long long n = 0;
        try {
            n = std::stoll(word);
        } catch (const std::exception&) {
            continue;  // out of range: no such domain
        }
        // This empty Domain is a real answer: callers go on with it and stop only on std::nullopt.
        if (n == 0) return models::Domain{};
        if (n >= 1 && n <= static_cast<long long>(domains.size()))
            return domains[static_cast<std::size_t>(n - 1)];
    }
}

// The three results must stay distinct: when a profile is picked for editing, N goes on to the
// field menu, while the end of input stops the edit.
std::optional<bool> doHandleServerUnreachable() {
    for (;;) {
        auto w = askWord("Would you like to save this connection anyway? (Y:Yes N:No)");
        if (!w) return std::nullopt;
        if (*w == "Y" || *w == "y") return true;
        if (*w == "N" || *w == "n") return false;
    }
}

void addOwnerFlag(Command& c) {
    c.StringFlag(std::string(kOwnerFlag), 0, "",
                 "the user (name or uid) whose entry it is, for root's delete of another user's");
}

void addAllFlag(Command& c) {
    c.BoolFlag(std::string(kAllFlag), 'a', "list every user's entries with their owner (root)");
}

namespace {

std::string userName(uid_t uid) {
    const auto account = kv::AccountOf(uid);
    return account ? account->name : "";
}

}  // namespace

// A number of up to ten digits is taken as a uid without an account lookup, so the entry of a user
// whose account is gone can still be named. Anything else has to be a known account name.
std::optional<std::int64_t> ownerOfFlag(Command& c) {
    const std::string named = c.GetString(std::string(kOwnerFlag));
    if (named.empty()) return models::kOwnEntry;
    std::int64_t uid = -1;
    // Ten digits are enough for any 32-bit uid (at most 4294967295) and keep std::stoll far from
    // overflow, so no exception has to be caught.
    if (cliutils::IsDecimal(named) && named.size() <= 10) {
        uid = std::stoll(named);
    } else if (const auto account = kv::AccountNamed(named)) {
        uid = account->uid;
    }
    // The start value -1 doubles as "not found". The largest uid_t is refused too, because POSIX
    // calls such as chown give it a special meaning.
    if (uid < 0 || uid >= static_cast<std::int64_t>(static_cast<uid_t>(-1))) {
        client::PrintFailure(fmt::format("Error: no such user: {}\n", models::Printable(named)));
        return std::nullopt;
    }
    // Naming oneself is folded into kOwnEntry, so ofOwner adds nothing to the message for the
    // caller's own entry.
    if (uid == static_cast<std::int64_t>(::getuid())) return models::kOwnEntry;
    return uid;
}

// kOwnEntry is a marker and not a uid, so it is replaced by the real uid before the cast. A uid
// without an account name shows as the bare number.
std::string ownerCell(std::int64_t owner) {
    const uid_t uid = owner == models::kOwnEntry ? ::getuid() : static_cast<uid_t>(owner);
    const std::string name = userName(uid);
    return name.empty() ? std::to_string(uid) : fmt::format("{} ({})", models::Printable(name), uid);
}

std::string ofOwner(std::int64_t owner) {
    return owner == models::kOwnEntry ? std::string() : " of " + ownerCell(owner);
}

std::optional<std::vector<models::VPNProfile>> fetchProfiles(bool contentMessage, bool everyOwner) {
    auto reply = client::Request(constants::Message::LoadProfileRequest, "{}");
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return std::nullopt;
    }
    auto j = models::ParseJson(*reply);
    // An unparsable reply becomes a null document, in which the content lookups below find
    // nothing.
    models::Json doc = j ? *j : models::Json();
    if (auto status = client::StatusOf(*reply); status != 0) {
        const models::Json* msg = content(doc, "defaultMessage");
        if (contentMessage && msg && msg->is_string())
            client::PrintFailure(fmt::format("Error: {}\n", models::Printable(msg->get<std::string>())));
        else
            client::PrintFailure(fmt::format("Error: {}\n", static_cast<constants::Status>(status)));
        return std::nullopt;
    }
    const models::Json* list = content(doc, "profiles");
    auto profiles = everyOwner ? models::DecodeList<models::VPNProfile>(list ? *list : models::Json(),
                                                                        &models::DecodeProfile)
                               : models::DecodeOwnList<models::VPNProfile>(list ? *list : models::Json(),
                                                                           &models::DecodeProfile);
    if (!profiles) {
        client::PrintFailure(fmt::format("Error: {}\n", profiles.error().message));
        return std::nullopt;
    }
    return *profiles;
}

// Callers test the status first and come here with status 0, so that a reply carrying a state is
// not reported as a success.
bool handToDialogueIfRefused(const std::string& reply) {
    auto j = models::ParseJson(reply);
    if (!j || !member(*j, "state")) return false;
    // Marked before the dialogue runs, because the request itself was refused however the dialogue
    // ends.
    client::MarkFailure();
    models::KvResponse r = kvstate::ToResponse(reply);
    r.status = 0;
    kvstate::Dispatcher d(false);
    d.startsTunnel = false;
    d.HandleResponse(r);
    return true;
}

// The text is escaped here, so callers such as refusalText pass it on as it is.
std::optional<std::string> serviceMessage(std::string_view reply) {
    if (auto j = models::ParseJson(reply)) {
        const models::Json* msg = content(*j, "defaultMessage");
        if (msg && msg->is_string() && !msg->get<std::string>().empty())
            return models::Printable(msg->get<std::string>());
    }
    return std::nullopt;
}

std::string refusalText(std::string_view reply, std::int64_t status) {
    return serviceMessage(reply).value_or(constants::String(static_cast<constants::Status>(status)));
}

std::string profileBody(const models::VPNProfile& p) {
    return "{\"profile\":" + models::ToCompact(p) + "}";
}

// A nonzero service status is not an error at this level: it comes back in Probe::status for the
// caller to sort out, and only a failed request gives an error. An unparsable reply leaves json at
// its default value.
kv::Result<Probe> probe(const models::VPNProfile& p) {
    auto reply = client::Request(constants::Message::LoadProfileRequest, profileBody(p));
    if (!reply) return std::unexpected(reply.error());
    Probe out;
    out.reply = *reply;
    out.status = client::StatusOf(*reply);
    if (auto j = models::ParseJson(*reply)) out.json = *j;
    return out;
}

// The outer result fails when a list is there but does not decode; the inner optional is empty
// when the reply has no list. takeDomains relies on that difference to keep the domains it already
// has.
kv::Result<std::optional<std::vector<models::Domain>>> probeDomains(const models::Json& reply) {
    const models::Json* d = content(reply, "domains");
    if (!d) return std::optional<std::vector<models::Domain>>();
    auto list = models::DecodeList<models::Domain>(*d, &models::DecodeDomain);
    if (!list) return std::unexpected(list.error());
    return std::optional<std::vector<models::Domain>>(std::move(*list));
}

std::optional<std::string> probeTrustCert(const models::Json& reply) {
    const models::Json* p = content(reply, "profile");
    const models::Json* t = p ? member(*p, "trustCert") : nullptr;
    if (!t || !t->is_string()) return std::nullopt;
    return t->get<std::string>();
}

kv::Result<models::ServerCert> probeCert(const models::Json& reply) {
    const models::Json* c = member(reply, "content");
    return models::DecodeServerCert(c ? *c : models::Json());
}

std::string protocolFlagHelp() {
    return fmt::format("'{}', '{}', '{}' or '{}'", models::ProtocolString(models::kProtoAuto),
                       models::ProtocolString(models::kProtoWireguard),
                       models::ProtocolString(models::kProtoSslvpn),
                       models::ProtocolString(models::kProtoDtlsvpn));
}

// A value that StringToProtocol turns into an empty text passes. The message quotes the flag as
// typed, not its converted form.
std::optional<std::string> checkProtocol(Command& c, const std::vector<std::string>&) {
    std::string p = models::StringToProtocol(c.GetString("protocol"));
    if (p.empty()) return std::nullopt;
    for (const auto& a : models::AvailableProtocols)
        if (a == p) return std::nullopt;
    return fmt::format("invalid protocol: {}", c.GetString("protocol"));
}

std::unique_ptr<Command> NewConnectionCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "connection";
    c->Aliases = {"profile"};
    c->Short = "Create, delete or list connections";
    c->Long =
        "You could use connection sub command to create, delete, edit\nor query your local VPN connections.";
    c->BoolFlag("list", 'l', "list all connections");
    // The group takes no words of its own: a mistyped subcommand is refused as at every other group.
    c->PreRun = [](Command& self, const std::vector<std::string>& args) -> std::optional<std::string> {
        if (args.empty()) return std::nullopt;
        return fmt::format("unknown command \"{}\" for \"{}\"", args[0], self.CommandPath());
    };
    // Without --list the group only prints its help, which needs no idle check; listing does.
    c->Run = [](Command& self, const std::vector<std::string>& args) {
        if (!self.GetBool("list")) {
            client::Print(self.HelpString());
            return;
        }
        if (!requireIdle()) return;
        listProfiles(self, args);
    };
    c->AddCommand(newAddCommand());
    c->AddCommand(newDelCommand());
    c->AddCommand(newListCommand());
    c->AddCommand(newDetailCommand());
    c->AddCommand(newEditCommand());
    return c;
}

}  // namespace cmd
