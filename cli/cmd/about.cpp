/*
 * Builds the `about` command, which joins the banner and the program's architecture, version, mode
 * and build date into one text and prints it with a single call.
 */
#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/models/printable.h"

namespace cmd {

std::unique_ptr<Command> NewAboutCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "about";
    c->Short = "About Veltrane Koravel";
    c->Args = ArgRule::NoArgs();
    c->Run = [](Command&, const std::vector<std::string>&) {
        const models::Info& about = cliinfo::AppInfo();
        std::string out = Banner() + "\n";
        // Platform and architecture are literals, not read from the running host, so a build for
        // another target needs them changed here.
        out += fmt::format("Veltrane Koravel {} CLI Tool Arch: {}\n\n", "linux", "amd64");
        out += fmt::format("Veltrane Koravel {} CLI Tool Version: {}\n\n", "linux",
                           models::Printable(about.version));
        // The mode shown is the field named `string`.
        out += fmt::format("Veltrane Koravel {} CLI Tool Mode: {}\n\n", "linux",
                           models::Printable(about.string));
        out += fmt::format("Veltrane Koravel {} CLI Tool Build Date: {}\n\n", "linux",
                           models::Printable(about.buildDate));
        client::Print(out);
    };
    return c;
}

}  // namespace cmd
