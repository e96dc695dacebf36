// `connection add`: settle the name, probe the appliance, trust its certificate, choose the domain
// and store the profile.
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/cmd/connection.h"
#include "cli/cmd/connection_trust.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/utils/utils.h"

namespace cmd {
namespace {

// Only this status counts as an untrusted certificate here.
constexpr std::int64_t kUntrustedStatus = 786;
constexpr std::int64_t kUnreachableStatus = 549;

// Narrows the range [b, e) from both ends before copying: "  Corp " goes from [0, 7) to [2, 6). An
// all-blank text ends with b == e and gives an empty string. The casts to unsigned char are needed
// because std::isspace is undefined for negative char values.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

// The next free-looking name with `force`: "name(n)" becomes "name(n+1)", any other name gets "(1)".
std::string nextForcedName(std::string_view name) {
    // Blanks are dropped only from this working copy. The fallback at the end appends to the name
    // as passed, so "lab " becomes "lab (1)".
    std::string s(name);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    if (s.size() >= 3 && s.back() == ')') {
        std::size_t open = s.rfind('(');
        // Demands at least one character between the brackets. For "lab(9)" open is 3 and the size
        // 6, so digits is substr(4, 1), "9", and the result is "lab(10)". "lab()" falls through to
        // "lab()(1)".
        if (open != std::string::npos && open + 1 < s.size() - 1) {
            std::string digits = s.substr(open + 1, s.size() - open - 2);
            bool all = !digits.empty();
            // Only plain digits count, because std::stoll would also accept a sign or leading
            // blanks: "lab(-2)" becomes "lab(-2)(1)".
            for (char c : digits) all = all && c >= '0' && c <= '9';
            if (all) {
                try {
                    // Leading zeros are lost on the way through a number: "lab(007)" becomes
                    // "lab(8)".
                    return fmt::format("{}({})", s.substr(0, open), std::stoll(digits) + 1);
                } catch (const std::exception&) {
                    // too many digits for a number: treated as an ordinary name
                }
            }
        }
    }
    return std::string(name) + "(1)";
}

namespace {

// The success line needs three checks in this order: a reply arrived, its status is 0, and it
// carries no state for the dialogue.
void saveProfile(const models::VPNProfile& p) {
    auto reply = client::Request(constants::Message::AddProfileRequest, profileBody(p));
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    if (auto status = client::StatusOf(*reply); status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", refusalText(*reply, status)));
        return;
    }
    if (handToDialogueIfRefused(*reply)) return;
    client::Print(fmt::format("Connection {} is added.\n", models::Printable(p.name)));
}

// Nothing is stored before saveProfile, so an earlier return, such as the end of input at a
// prompt, adds no profile.
void addProfile(Command& c, const std::vector<std::string>& args) {
    const std::string username = c.GetString("username");
    const std::string server = c.GetString("server");
    const std::string domainFlag = trim(c.GetString("domain"));
    // Both flags are written on each run because the object outlives the action; a value left from
    // before must not decide about trust here.
    auto& flags = connectionFlags();
    flags.alwaysTrust = c.GetBool("always-trust");
    flags.force = c.GetBool("force");

    auto profiles = fetchProfiles(true);
    if (!profiles) return;
    // ExactArgs(1) on the command is what makes args[0] present.
    std::string name = args[0];
    auto taken = [&](const std::string& n) {
        for (const auto& p : *profiles)
            if (p.name == n) return true;
        return false;
    };
    // Tested again after each change, since the replacement may be taken too: with "lab" and
    // "lab(1)" stored, --force moves on to "lab(2)". The comparison is exact, so case counts.
    while (taken(name)) {
        if (flags.force) {
            name = nextForcedName(name);
            continue;
        }
        client::Print(fmt::format("Connection name '{}' duplicated.\n", models::Printable(name)));
        auto w = askWord("Please input a new connection name: ");
        if (!w) return;
        name = *w;
    }
    models::VPNProfile prof;
    prof.name = name;
    prof.server = server;
    // The service refuses an empty name only when the profile is saved: asked to save it at once,
    // it refuses it with its reason in its language, and that costs no probe, no trust question and
    // no domain or user name dialogue first.
    if (name.empty()) {
        saveProfile(prof);
        return;
    }

    // First and last status are the same, so the rule covers just 786. Either flag replaces the
    // question with automatic trust.
    const TrustRule rule{kUntrustedStatus, kUntrustedStatus,
                         flags.force || flags.alwaysTrust ? AutoTrust::Computed : AutoTrust::Ask};
    auto probed = probeTrusted(prof, rule);
    if (!probed) {
        // This stop alone ends the process, with exit status 0; the other ones return from the
        // action.
        if (probed.error() == TrustStop::NoThumbprint) client::Exit(0);
        return;
    }
    Probe pr = std::move(*probed);

    // Has to come before the general status check, which would report this status as an error and
    // give up. Here the profile can still be saved unprobed, with --force even without the message
    // and the question.
    if (pr.status == kUnreachableStatus) {
        if (!flags.force) client::Print(kUnreachable);
        prof.username = username;
        prof.protocol = models::StringToProtocol(c.GetString("protocol"));
        if (!flags.force) {
            auto save = doHandleServerUnreachable();
            if (!save || !*save) return;
        }
        saveProfile(prof);
        return;
    }
    if (pr.status != 0) {
        const models::Json* content =
            pr.json.is_object() && pr.json.contains("content") ? &pr.json["content"] : nullptr;
        if (!content) {
            client::PrintFailure(fmt::format("Error: {}\n", static_cast<constants::Status>(pr.status)));
            return;
        }
        // The refusal is a message with separate values, which FormatMessage joins below. If the
        // content does not decode, the decoder's error is shown in its place.
        auto m = models::DecodeMessage(*content);
        if (!m) {
            client::PrintFailure(fmt::format("Error: {}\n", m.error().message));
            return;
        }
        // The probe's refusal is the service's (or the appliance's) message as a line of its own.
        client::PrintFailure(
            models::Printable(cliutils::FormatMessage(m->defaultMessage, {m->messageValues})) + "\n");
        return;
    }

    auto domains = probeDomains(pr.json);
    if (!domains) {
        client::PrintFailure(fmt::format("Error: {}\n", domains.error().message));
        return;
    }
    // From here on a missing list and an empty one are treated alike.
    std::vector<models::Domain> list = domains->value_or(std::vector<models::Domain>{});
    // An empty text does not overwrite the trustCert that prof holds.
    if (auto t = probeTrustCert(pr.json); t && !t->empty()) prof.trustCert = *t;

    if (!domainFlag.empty()) {
        if (!list.empty()) {
            bool found = false;
            for (const auto& d : list) {
                // A listed name also settles the domain type, which decides further down whether a
                // user name is asked for.
                if (d.domainName == domainFlag) {
                    prof.domain = domainFlag;
                    prof.domainType = d.domainType;
                    found = true;
                    break;
                }
            }
            if (!found) {
                // An unlisted name is refused only with two or more domains and no --force. With a
                // single listed domain the typed name is kept and domainType stays at its initial
                // value.
                if (list.size() >= 2 && !flags.force) {
                    client::PrintFailure("Invalid domain name.\n");
                    return;
                }
                prof.domain = domainFlag;
            }
        }
    } else {
        auto d = selectDomain(list);
        if (!d) return;
        prof.domain = d->domainName;
        prof.domainType = d->domainType;
    }

    prof.username = username;
    // Must follow the domain choice, since the domain type decides whether the login uses a user
    // name. A name given by flag is not asked for again.
    if (!hidesUsername(prof.domainType) && username.empty()) {
        auto w = askWord("Input username: ");
        if (!w) return;
        prof.username = *w;
    }
    prof.protocol = models::StringToProtocol(c.GetString("protocol"));
    saveProfile(prof);
}

}  // namespace

std::unique_ptr<Command> newAddCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "add <connection-name>";
    c->Aliases = {"create"};
    c->Short = "Create a new connection";
    c->Long = "Create a new connection with 'connection add' command.";
    c->Example = cliinfo::Name + " connection add test -s 203.0.113.10 -d LocalDomain -u YourUserName -v TLS";
    c->Args = ArgRule::ExactArgs(1);
    c->StringFlag("server", 's', "", "host name[:port] (default port is 443)");
    c->StringFlag("username", 'u', "", "account username");
    c->StringFlag("protocol", 'v', "", protocolFlagHelp());
    c->StringFlag("domain", 'd', "", "domain name");
    c->BoolFlag("always-trust", 0, "Always trust the server certificate");
    c->BoolFlag("force", 0, "Add this connection forcibly");
    c->MarkFlagRequired("server");
    // Checked ahead of the action, so a wrong protocol is refused before a probe or a trust
    // question.
    c->PreRun = checkProtocol;
    c->Run = [](Command& self, const std::vector<std::string>& args) {
        // The idle check comes before the first request; when it fails the action ends without
        // touching any profile.
        if (!requireIdle()) return;
        addProfile(self, args);
    };
    return c;
}

}  // namespace cmd
