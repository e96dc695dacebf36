// The hidden command "completion": shell-completion scripts written from the command tree.
#include <fmt/format.h>

#include "cli/cmd/command.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"

namespace cmd {
namespace {

// The words offered after a command: its visible subcommands (with their aliases) and its flags.
std::string wordsOf(const Command& c) {
    std::string words;
    auto add = [&](const std::string& w) { words += (words.empty() ? "" : " ") + w; };
    for (const auto& child : c.Commands()) {
        if (child->Hidden) continue;
        add(child->Name());
        for (const auto& a : child->Aliases) add(a);
    }
    // Execute accepts the word "help" wherever a command has children, so it is offered there too.
    if (!c.Commands().empty()) add("help");
    // The help flag is among these only once EnsureHelp has run, as it has when the script is
    // requested through Execute.
    for (const auto& f : c.Flags()) {
        add("--" + f.name);
        if (f.shorthand) add(std::string("-") + f.shorthand);
    }
    return words;
}

// One "case" branch per command: the path of names (and aliases) that leads to it.
void branches(const Command& c, const std::vector<std::string>& paths, std::string& out) {
    std::string pattern;
    for (const auto& p : paths) {
        if (!pattern.empty()) pattern += '|';
        pattern += fmt::format("\"{}\"", p);
    }
    out += fmt::format("        {}) words=\"{}\" ;;\n", pattern, wordsOf(c));
    for (const auto& child : c.Commands()) {
        if (child->Hidden) continue;
        // Each way to reach the parent is combined with each name of the child, so two parent
        // paths and a child with one alias give four patterns.
        std::vector<std::string> next;
        for (const auto& p : paths) {
            next.push_back(p + " " + child->Name());
            for (const auto& a : child->Aliases) next.push_back(p + " " + a);
        }
        branches(*child, next, out);
    }
}

// Climbs the parent links, so the script covers the whole tree although the action is handed only
// the "bash" command.
const Command& rootOf(const Command& c) {
    const Command* r = &c;
    while (r->Parent()) r = r->Parent();
    return *r;
}

}  // namespace

std::string BashCompletion(const Command& root) {
    const std::string name = root.Name();
    std::string fn = "__" + name + "_complete";
    // Only the function name is changed; the script still completes the program under its real
    // name.
    for (char& ch : fn)
        if (ch == '-' || ch == '.') ch = '_';
    std::string cases;
    branches(root, {name}, cases);
    // The branches go in twice: inside the loop they test whether a word extends the path, and
    // after it they fetch the words for the final path. An empty word list means no match, so a
    // positional word leaves the path where it was. This relies on every command offering at least
    // one word, which the help flag ensures. Doubled braces come out as single ones.
    return fmt::format(
        "# bash completion for {0}\n"
        "# Load it with: source <({0} completion bash)\n"
        "{1}() {{\n"
        "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"{0}\" next words i\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case \"${{COMP_WORDS[i]}}\" in -*) continue ;; esac\n"
        "        next=\"$path ${{COMP_WORDS[i]}}\"\n"
        "        words=\"\"\n"
        "        case \"$next\" in\n"
        "{2}"
        "        esac\n"
        "        [ -n \"$words\" ] && path=\"$next\"\n"
        "    done\n"
        "    words=\"\"\n"
        "    case \"$path\" in\n"
        "{2}"
        "    esac\n"
        "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
        "}}\n"
        "complete -o default -F {1} {0}\n",
        name, fn, cases);
}

std::unique_ptr<Command> NewCompletionCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "completion";
    c->Short = "Generate the autocompletion script for the specified shell";
    c->Long = fmt::format(
        "Generate the autocompletion script for {} for the specified shell.\n"
        "See each sub-command's help for details on how to use the generated script.",
        cliinfo::Name);
    // Leaves the command out of the usage text and the generated script, but findChild does not
    // look at this, so it still runs by name.
    c->Hidden = true;
    auto bash = std::make_unique<Command>();
    bash->Use = "bash";
    bash->Short = "Generate the autocompletion script for bash";
    bash->Long = fmt::format(
        "Generate the autocompletion script for the bash shell.\n\n"
        "To load completions in your current shell session:\n\n"
        "\tsource <({} completion bash)",
        cliinfo::Name);
    bash->Args = ArgRule::NoArgs();
    // The tree is read when the action runs, so commands attached after this one are included.
    bash->Run = [](Command& self, const std::vector<std::string>&) {
        client::Print(BashCompletion(rootOf(self)));
    };
    c->AddCommand(std::move(bash));
    return c;
}

}  // namespace cmd
