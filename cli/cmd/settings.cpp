// The command group "settings": show the four settings of the client, and edit them in a menu.
#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/cmd/connection.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/models/models.h"
#include "cli/internal/models/table.h"

namespace cmd {
namespace {

constexpr std::string_view kReadSettings = R"({"setting":"useBrowser,forceTls12Only,mtu,disableZorvik"})";
constexpr std::uint64_t kMinMTU = 1000;
constexpr std::uint64_t kMaxMTU = 9000;

struct Browser {
    std::string_view value;
};
// The position in this array is the id shown in the menu and typed by the user, so reordering it
// changes what an id selects: 2 stands for "google-chrome".
constexpr Browser browserList[] = {{"default"},       {"firefox"},        {"google-chrome"},
                                   {"brave-browser"}, {"microsoft-edge"}, {"opera"}};

// Folds each kind of failure (no reply, a refusal, unreadable JSON) into one Result and prints
// nothing; the callers print the error.
kv::Result<models::Config> getConfigsFromService() {
    auto reply = client::Request(constants::Message::GetSettingRequest, kReadSettings);
    if (!reply) return std::unexpected(reply.error());
    if (auto status = client::StatusOf(*reply); status != 0)
        return kv::Fail(constants::String(static_cast<constants::Status>(status)));
    auto j = models::ParseJson(*reply);
    if (!j) return std::unexpected(j.error());
    // Stays null when the reply has no content.config; DecodeConfig then decides what a null value
    // yields.
    models::Json config;
    if (j->is_object() && j->contains("content") && (*j)["content"].is_object() &&
        (*j)["content"].contains("config"))
        config = (*j)["content"]["config"];
    return models::DecodeConfig(config);
}

// One word after a prompt; std::nullopt at the end of input, after a printed failure.
std::optional<std::string> ask(std::string_view prompt) {
    client::Print(prompt);
    auto w = client::ReadWord();
    if (!w) {
        client::PrintFailure(fmt::format("Error: {}\n", w.error().message));
        return std::nullopt;
    }
    return *w;
}

// Only these exact spellings count. "YES" or "true" gives std::nullopt, which the caller must keep
// apart from a plain no.
std::optional<bool> yesNo(std::string_view w) {
    if (w == "Y" || w == "y" || w == "Yes" || w == "yes") return true;
    if (w == "N" || w == "n" || w == "No" || w == "no") return false;
    return std::nullopt;
}

// The result tells whether the menu may go on, not whether the value was taken: false means that
// input ended, while a refused value prints a message, leaves the config as it was and returns
// true. setSwitch and setBrowser follow the same rule.
bool setMTU(models::Config& c) {
    auto w = ask("Set the MTU value(1000-9000): ");
    if (!w) return false;
    // Ten digits are enough for 4294967295 and few enough that std::stoull cannot overflow. It is
    // called only on text that passed, so it does not throw here.
    bool digits = !w->empty() && w->size() <= 10;
    for (char ch : *w) digits = digits && ch >= '0' && ch <= '9';
    std::uint64_t v = digits ? std::stoull(*w) : 0;
    // Parts text that is no 32-bit number from a number outside the limits: "abc" and 9999999999
    // stop here, while 500 goes on to the range message.
    if (!digits || v > 0xffffffffULL) {
        client::Print(fmt::format("Error: unexpected MTU value '{}'\n", *w));
        return true;
    }
    if (v < kMinMTU || v > kMaxMTU) {
        client::Print("Error: the MTU must be in range 1000-9000\n");
        return true;
    }
    c.mtu = v;
    return true;
}

// Edits one boolean of the caller's config through the reference, which keeps its value unless
// yesNo recognises the word.
bool setSwitch(std::string_view prompt, bool& field) {
    auto w = ask(prompt);
    if (!w) return false;
    auto v = yesNo(*w);
    if (!v) {
        client::Print(fmt::format("Error: Unexpected value '{}'\n", *w));
        return true;
    }
    field = *v;
    return true;
}

bool setBrowser(models::Config& c) {
    models::Table t;
    t.header = {"Id", "Browser"};
    for (std::size_t i = 0; i < std::size(browserList); ++i)
        t.rows.push_back({std::to_string(i), models::BrowserLabel(browserList[i].value)});
    client::Print(models::RenderTable(t));
    auto w = ask("Choose the index of Browser: ");
    if (!w) return false;
    // Compares text instead of parsing a number, so "01" or "9" simply matches no entry and there
    // is no conversion that could fail.
    for (std::size_t i = 0; i < std::size(browserList); ++i) {
        if (*w == std::to_string(i)) {
            c.useBrowser = std::string(browserList[i].value);
            return true;
        }
    }
    client::Print(fmt::format("Invalid browser id '{}'\n", *w));
    return true;
}

// Sends the edited config in one request. setSettings returns after this call whether it succeeded
// or not, so a refused save is not retried and the edits are gone.
void saveAndQuit(const models::Config& c) {
    auto reply = client::Request(constants::Message::SetSettingRequest, c.ToJson());
    if (!reply) {
        client::PrintFailure(fmt::format("Error saving config: {}\n", reply.error().message));
        return;
    }
    if (auto status = client::StatusOf(*reply); status != 0) {
        client::PrintFailure(fmt::format("Error: {}\n", refusalText(*reply, status)));
        return;
    }
    client::Print("Update settings successfully.\n");
}

void listSettings(Command&, const std::vector<std::string>&) {
    auto c = getConfigsFromService();
    if (!c) {
        client::PrintFailure(fmt::format("Error: {}\n", c.error().message));
        return;
    }
    client::Print(c->Print());
}

// Edits a local copy in two stages: a menu that runs until Q, then the question whether to save.
// The service gets the edits only through saveAndQuit, so ended input or "n" drops them all.
void setSettings(Command&, const std::vector<std::string>&) {
    auto c = getConfigsFromService();
    if (!c) {
        client::PrintFailure(fmt::format("Error: {}\n", c.error().message));
        return;
    }
    for (bool quit = false; !quit;) {
        client::Print(c->Print());
        auto w = ask("Input the index of property to edit ([Q] for Quit):");
        if (!w) return;
        bool ok = true;
        if (*w == "1")
            ok = setMTU(*c);
        else if (*w == "2")
            ok = setSwitch("Force TLS 1.2 only? ([Y]es or [N]o): ", c->forceTls12Only);
        else if (*w == "3")
            ok = setSwitch("Disable auto upgrade? ([Y]es or [N]o): ", c->disableZorvik);
        else if (*w == "4")
            ok = setBrowser(*c);
        else if (*w == "Q" || *w == "q")
            quit = true;
        else
            client::Print(fmt::format("Unknown property '{}'\n", *w));
        // Ended input leaves the whole command and skips the save question, whereas Q ends just
        // this loop with ok still true.
        if (!ok) return;
    }
    // Only the single letters y and n, in either case, are taken here; another word, even "yes",
    // repeats the summary and the question.
    for (;;) {
        client::Print("New Settings: \n");
        client::Print(c->Print());
        auto w = ask("Save? ([y]es / [n]o): \n");
        if (!w) return;
        if (*w == "y" || *w == "Y") {
            saveAndQuit(*c);
            return;
        }
        if (*w == "n" || *w == "N") {
            client::Print("User canceled\n");
            return;
        }
        client::Print(fmt::format("Unexpected input: '{}'\n", *w));
    }
}

}  // namespace

std::unique_ptr<Command> NewSettingsCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "settings";
    c->Short = "Use 'settings' command to view|update Koravel config";
    c->Long = c->Short;
    c->Args = ArgRule::NoArgs();
    c->Run = [](Command& self, const std::vector<std::string>&) { client::Print(self.HelpString()); };

    auto list = std::make_unique<Command>();
    list->Use = "list";
    list->Aliases = {"view", "show"};
    list->Short = "Use 'list' command to view the Koravel settings";
    list->Long = list->Short;
    list->Args = ArgRule::NoArgs();
    list->Run = listSettings;

    auto edit = std::make_unique<Command>();
    edit->Use = "edit";
    edit->Aliases = {"update", "set"};
    edit->Short = "Use 'edit' command to edit the Koravel settings";
    edit->Long = edit->Short;
    edit->Args = ArgRule::NoArgs();
    // When requireIdle returns false it has already told the user why, so nothing is added here.
    // The list subcommand makes no such check.
    edit->Run = [](Command& self, const std::vector<std::string>& args) {
        if (!requireIdle()) return;
        setSettings(self, args);
    };

    c->AddCommand(std::move(list));
    c->AddCommand(std::move(edit));
    return c;
}

}  // namespace cmd
