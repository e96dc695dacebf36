// The command group "proxy": switch, set and show the HTTP proxy of the service's settings.
#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/cmd/connection.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/models/models.h"
#include "cli/internal/utils/utils.h"

namespace cmd {
namespace {

constexpr std::string_view kReadProxy = R"({"setting":"proxy"})";
constexpr std::string_view kDefaultProxyPort = "8080";

// Cuts at each colon and keeps empty pieces, so the result has at least one element and pieces[0]
// can be read unchecked: "" gives {""}, "host" gives {"host"} and "host:" gives {"host", ""}.
std::vector<std::string> splitColons(const std::string& s) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        auto colon = s.find(':', start);
        pieces.push_back(s.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return pieces;
        start = colon + 1;
    }
}

// Fetches the stored record for all three subcommands. Failures are printed here, so a caller just
// returns on std::nullopt.
std::optional<models::ProxySetting> readProxy() {
    auto reply = client::Request(constants::Message::GetSettingRequest, kReadProxy);
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return std::nullopt;
    }
    if (auto status = client::StatusOf(*reply); status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", static_cast<constants::Status>(status)));
        return std::nullopt;
    }
    auto j = models::ParseJson(*reply);
    // Starts as the failure and is replaced only when the whole path exists. Each level is tested
    // as an object before it is indexed, because operator[] with a key throws on a JSON value such
    // as a string.
    kv::Result<models::ProxySetting> p = kv::Fail("the reply has no member \"content.config.proxy\"");
    if (j && j->is_object() && j->contains("content") && (*j)["content"].is_object() &&
        (*j)["content"].contains("config") && (*j)["content"]["config"].is_object() &&
        (*j)["content"]["config"].contains("proxy"))
        p = models::DecodeProxySetting((*j)["content"]["config"]["proxy"]);
    if (!p) {
        client::PrintFailure(fmt::format("Error: {}\n", p.error().message));
        return std::nullopt;
    }
    return *p;
}

// Writes the record; true on success, after a printed failure false.
bool writeProxy(const models::ProxySetting& p) {
    // All six fields go out in one record, so callers start from what readProxy returned: a field
    // they leave alone is sent back with its old value.
    models::Json record = {{"enabled", p.enabled},   {"server", p.server},     {"port", p.port},
                           {"username", p.username}, {"password", p.password}, {"bypass", p.bypass}};
    models::Json body = {{"proxy", record}};
    // The replace handler turns bytes that are not valid UTF-8 into U+FFFD; under the default
    // strict handler, dump would throw on them.
    auto reply = client::Request(constants::Message::SetSettingRequest,
                                 body.dump(-1, ' ', false, models::Json::error_handler_t::replace));
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return false;
    }
    if (auto status = client::StatusOf(*reply); status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", refusalText(*reply, status)));
        return false;
    }
    return true;
}

// Loads the stored record, lays the given flags over it, asks for a server if there is still none,
// and writes the result as enabled. The checks and prompts all come before writeProxy, so a
// refused flag or a failed prompt leaves the stored setting as it was.
void doSetProxy(Command& c, const std::vector<std::string>&) {
    auto p = readProxy();
    if (!p) return;
    bool changed = false;
    // Notes whether a field really differs. The flag only picks the closing message; the record is
    // written either way.
    auto set = [&](std::string& field, const std::string& value) {
        if (field != value) changed = true;
        field = value;
    };
    if (c.Changed("server")) {
        auto pieces = splitColons(c.GetString("server"));
        if (pieces.size() < 2) {
            client::PrintFailure("Error: The port is required\n");
            return;
        }
        // Checked before std::stoll, which skips leading blanks, accepts a sign and stops at the
        // first other character, so that it would read "80x" as 80.
        if (!cliutils::IsDecimal(pieces[1])) {
            client::PrintFailure(fmt::format("Error: Invalid port: {}\n", pieces[1]));
            return;
        }
        long long port = 0;
        // Too many digits make std::stoll throw; the 0 set then fails the range check, so
        // 99999999999999999999 gets the same message as 70000.
        try {
            port = std::stoll(pieces[1]);
        } catch (const std::exception&) {
            port = 0;  // beyond any port
        }
        if (port < 1 || port > 65535) {
            client::PrintFailure("Error: The port must be between 1 and 65535.\n");
            return;
        }
        set(p->server, pieces[0]);
        set(p->port, pieces[1]);
    }
    // Goes in before the password step, which looks at the updated record: the prompt appears only
    // when a non-empty username was just given, no password flag was, and no password is stored.
    if (c.Changed("username")) set(p->username, c.GetString("username"));
    if (c.Changed("password")) {
        set(p->password, c.GetString("password"));
    } else if (c.Changed("username") && !p->username.empty() && p->password.empty()) {
        // A password on the command line is visible to every local user: it is asked for instead.
        auto secret = client::ReadSecret(client::kPromptProxyPass);
        if (!secret) {
            client::PrintFailure(fmt::format("Error: {}\n", secret.error().message));
            return;
        }
        set(p->password, *secret);
    }
    if (c.Changed("bypass")) set(p->bypass, c.GetString("bypass"));
    // Entered only when neither the record nor the flag supplied a server. ":3128" has an empty
    // first piece, so the question is repeated; "proxy.lan" ends the loop with port 8080.
    while (p->server.empty()) {
        client::Print("Input proxy server: ");
        auto w = client::ReadWord();
        if (!w) {
            client::PrintFailure(fmt::format("Error: {}\n", w.error().message));
            return;
        }
        auto pieces = splitColons(*w);
        set(p->server, pieces[0]);
        set(p->port, pieces.size() >= 2 ? pieces[1] : std::string(kDefaultProxyPort));
    }
    // Does not pass through set, so switching on a stored proxy without altering a field prints
    // "Proxy is enabled."
    p->enabled = true;
    if (!writeProxy(*p)) return;
    client::Print(changed ? "Proxy setting updated.\n" : "Proxy is enabled.\n");
}

// Without the clean flag the other fields survive, so a later enable can bring back the stored
// server with no flags. With it they are emptied, and an enable without a server flag has to ask
// for one.
void disableProxy(Command& c, const std::vector<std::string>&) {
    auto p = readProxy();
    if (!p) return;
    p->enabled = false;
    if (c.GetBool("clean")) {
        p->server.clear();
        p->port.clear();
        p->username.clear();
        p->password.clear();
        p->bypass.clear();
    }
    if (!writeProxy(*p)) return;
    client::Print("Proxy is disabled.\n");
}

void listProxy() {
    auto p = readProxy();
    if (!p) return;
    client::Print(p->Print());
}

}  // namespace

std::unique_ptr<Command> NewProxyCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "proxy";
    c->Short = "Use 'proxy' command to manage the http proxy";
    c->Long = c->Short;

    auto enable = std::make_unique<Command>();
    enable->Use = "enable";
    enable->Aliases = {"on"};
    enable->Short = "Use 'enable' command to set the http proxy";
    enable->Long = "Use 'enable' command to set the http proxy, the default\nproxy server port is 8080.";
    enable->Example =
        fmt::format("  '{} proxy enable -s 203.0.113.8:8080 -u username -p password -b 10.0.0.*,localhost'",
                    cliinfo::Name);
    enable->Args = ArgRule::NoArgs();
    enable->StringFlag("server", 's', "",
                       "proxy server, must contains port, the port should be between 1 and 65535");
    enable->StringFlag("username", 'u', "", "username for proxy auth if required");
    enable->StringFlag("password", 'p', "", "password for proxy auth if required");
    enable->StringFlag("bypass", 'b', "", "ignore these hosts or servers, example: '10.0.0.*,localhost'");
    enable->Run = doSetProxy;

    auto disable = std::make_unique<Command>();
    disable->Use = "disable";
    disable->Aliases = {"off"};
    disable->Short = "Use 'disable' command to disable the http proxy";
    disable->Long = disable->Short;
    disable->Args = ArgRule::NoArgs();
    disable->BoolFlag("clean", 'c', "clean all proxy fields");
    disable->Run = disableProxy;

    auto list = std::make_unique<Command>();
    list->Use = "list";
    list->Aliases = {"view", "show"};
    list->Short = "Use 'list' command to view the proxy setting";
    list->Long = list->Short;
    list->Args = ArgRule::NoArgs();
    list->Run = [](Command&, const std::vector<std::string>&) { listProxy(); };

    // Ownership passes to the group here, so each subcommand must be fully set up before this
    // point and its local pointer left alone afterwards.
    c->AddCommand(std::move(enable));
    c->AddCommand(std::move(disable));
    c->AddCommand(std::move(list));
    return c;
}

}  // namespace cmd
