#include <chrono>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/cmd/connection.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/kvstate/dispatcher.h"
#include "cli/internal/models/models.h"
#include "cli/internal/models/printable.h"

namespace cmd {
namespace {

constexpr std::string_view kTempProfilePrefix = "VeltraneTemp_";
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The temporary profile of the quick connect under way (id and name), from the moment it is stored.
struct Stored {
    std::string id, name;
};
std::mutex storedMu;  // leaf: the command task sets it, the interrupt path takes it
std::optional<Stored> stored;

struct QuickProfile {
    models::VPNProfile profile;
    bool complete = false;
};

QuickProfile checkFlags(const Command& c, const std::vector<std::string>& args) {
    QuickProfile q;
    models::VPNProfile& p = q.profile;
    p.server = args.empty() ? "" : args[0];
    p.domain = c.GetString("domain");
    p.username = c.GetString("username");
    p.password = c.GetString("password");
    p.protocol = "auto";
    p.port = "443";
    std::mt19937_64 rng(
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    p.name = std::string(kTempProfilePrefix);
    for (int i = 0; i < 12; ++i) p.name += kLetters[pick(rng)];
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        auto colon = p.server.find(':', start);
        pieces.push_back(
            p.server.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    p.host = pieces[0];
    if (pieces.size() >= 2) p.port = pieces[1];
    q.complete = !p.server.empty() && !p.domain.empty() && !p.username.empty() && !p.password.empty();
    return q;
}

void run(Command& c, const std::vector<std::string>& args) {
    QuickProfile q = checkFlags(c, args);
    const models::VPNProfile& p = q.profile;
    if (!q.complete && !p.server.empty() && !p.domain.empty() && !p.username.empty() && p.password.empty()) {
        // A password on the command line is visible to every local user: without one it is asked
        // for, without echo.
        auto secret = client::ReadSecret(fmt::format("Input password of {}@{}: ", p.username, p.domain));
        if (!secret) {
            client::PrintFailure(fmt::format("Error: {}\n", secret.error().message));
            return;
        }
        if (secret->empty()) {
            client::PrintFailure("Error: the password is empty\n");
            return;
        }
        q.profile.password = *secret;
        q.complete = true;
    }
    if (!q.complete) {
        client::Print(Banner() + c.HelpString());
        // Help asked for by a bare `kvcli` is a success; a word that is neither a command nor the
        // start of a quick connect (a mistyped command), or a quick connect short of its flags, is not.
        if (!args.empty() || c.Changed("domain") || c.Changed("username") || c.Changed("password") ||
            c.Changed("always-trust"))
            client::MarkFailure();
        return;
    }
    std::string body = "{\n\t\t\t\t\"profile\": " + models::ToCompact(q.profile) + "\n\t\t\t}";
    auto reply = client::Request(constants::Message::AddProfileRequest, body);
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    if (auto status = client::StatusOf(*reply); status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", refusalText(*reply, status)));
        return;
    }
    if (auto j = models::ParseJson(*reply); j && j->is_object()) {
        const auto content = j->find("content");
        if (content != j->end() && content->is_object()) {
            const auto id = content->find("id");
            if (id != content->end() && id->is_string()) {
                std::lock_guard lock(storedMu);
                stored = Stored{id->get<std::string>(), q.profile.name};
            }
        }
    }
    std::vector<std::string> again = {"connect", "-p", q.profile.password};
    if (c.GetBool("always-trust")) again.push_back("--always-trust");
    Execute(again);
    DropQuickProfile();
}

}  // namespace

void DropQuickProfile() {
    std::optional<Stored> q;
    {
        std::lock_guard lock(storedMu);
        q.swap(stored);
    }
    if (!q) return;
    // Only an ended login leaves the service IDLE; a tunnel that came up keeps its profile until it
    // ends, and a login still under way has it deleted by the service when it ends.
    auto state = client::Request(constants::Message::QueryStateRequest, "{}");
    if (!state || kvstate::ToResponse(*state).state != static_cast<std::uint64_t>(constants::State::IDLE))
        return;
    auto reply = client::RequestOk(constants::Message::LoadProfileRequest, "{}");
    if (!reply) return;
    auto profiles = models::DecodeProfileReply(*reply);
    if (!profiles) return;
    for (const auto& p : *profiles) {
        if (p.id != q->id || p.name != q->name) continue;
        // The service deletes it as it does at the end of a connection: the default goes back to the
        // profile that was the default before.
        models::Json body = {{"profile", {{"id", q->id}, {"name", q->name}}}};
        (void)client::Request(constants::Message::DeleteProfileRequest,
                              body.dump(-1, ' ', false, models::Json::error_handler_t::replace));
        return;
    }
}

std::unique_ptr<Command> NewRootCommand() {
    const models::Info& about = cliinfo::AppInfo();
    auto c = std::make_unique<Command>();
    c->Use = fmt::format("{} [server[:port]]", cliinfo::Name);
    c->Args = ArgRule::MaximumNArgs(1);
    c->Short = fmt::format("Veltrane Koravel Cli version {}", models::Printable(about.version));
    c->Long =
        fmt::format("\nVeltrane Koravel for {} - Version {}\n{}", "Linux", models::Printable(about.version),
                    models::PrintableLines(replaceAll(about.copyright, "\u00a9", "Copyright")));
    c->StringFlag("username", 'u', "", "Username");
    c->StringFlag("password", 'p', "", "Password");
    c->StringFlag("domain", 'd', "", "Domain Name");
    c->BoolFlag("always-trust", 0, "Always trust the server certificate");
    c->Run = run;
    return c;
}

}  // namespace cmd
