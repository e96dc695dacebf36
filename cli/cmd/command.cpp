/*
 * Matches a command line against a tree of commands and runs the one it names. Execute first puts
 * a help flag on the whole tree, then goes over the words twice: one pass picks the command, the
 * next sets its flags and collects the positional words. Help, the argument count, required flags
 * and PreRun are then handled in that order before Run. Parsed values are stored in the tree's own
 * flags, where an action reads them back through GetString and GetBool.
 */
#include "cli/cmd/command.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cli/internal/client/terminal.h"

namespace cmd {

// The default is stored twice, also as the starting value, so GetString returns it when the flag
// is absent.
void Command::StringFlag(std::string name, char shorthand, std::string def, std::string help) {
    flags_.push_back(Flag{std::move(name), shorthand, false, def, std::move(help), def, false});
}

void Command::BoolFlag(std::string name, char shorthand, std::string help) {
    flags_.push_back(Flag{std::move(name), shorthand, true, "false", std::move(help), "false", false});
}

// An undeclared name gives an empty string, the same as a flag set to nothing.
std::string Command::GetString(const std::string& name) const {
    for (const auto& f : flags_)
        if (f.name == name) return f.value;
    return {};
}

// Comparing with one spelling is enough because setFlag stores "1" as "true".
bool Command::GetBool(const std::string& name) const {
    return GetString(name) == "true";
}

// True even when the value given equals the default.
bool Command::Changed(const std::string& name) const {
    for (const auto& f : flags_)
        if (f.name == name) return f.changed;
    return false;
}

// Call it after the flag is declared, since an unknown name marks nothing.
void Command::MarkFlagRequired(const std::string& name) {
    for (auto& f : flags_)
        if (f.name == name) f.required = true;
}

// Children are held by pointer, so the returned reference stays valid while more siblings are
// added.
Command& Command::AddCommand(std::unique_ptr<Command> c) {
    c->parent_ = this;
    children_.push_back(std::move(c));
    return *children_.back();
}

std::string Command::Name() const {
    return Use.substr(0, Use.find(' '));
}

std::string Command::CommandPath() const {
    return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

// Puts the argument words back after the full path: "connect [connection-name]" under a root
// "kvcli" gives "kvcli connect [connection-name]".
std::string Command::UseLine() const {
    std::string rest = Use.find(' ') == std::string::npos ? "" : Use.substr(Use.find(' '));
    return CommandPath() + rest;
}

// The pointer leads into flags_, so declaring another flag may invalidate it.
Flag* Command::findFlag(const std::string& name) {
    for (auto& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

Flag* Command::findShorthand(char c) {
    for (auto& f : flags_)
        if (f.shorthand == c) return &f;
    return nullptr;
}

Command* Command::findChild(const std::string& name) const {
    for (const auto& c : children_) {
        if (c->Name() == name) return c.get();
        if (std::find(c->Aliases.begin(), c->Aliases.end(), name) != c->Aliases.end()) return c.get();
    }
    return nullptr;
}

std::string Command::UsageString() const {
    std::string out = "Usage:\n";
    if (Run) out += "  " + UseLine() + (flags_.empty() ? "" : " [flags]") + "\n";
    bool hasChildren =
        std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->Hidden; });
    if (hasChildren) out += "  " + CommandPath() + " [command]\n";
    if (!Aliases.empty()) {
        out += "\nAliases:\n  " + Name();
        for (const auto& a : Aliases) out += ", " + a;
        out += "\n";
    }
    if (!Example.empty()) out += "\nExamples:\n" + Example + "\n";
    if (hasChildren) {
        // Starts at the width of "help", which is listed below without being a child.
        std::size_t w = 4;
        for (const auto& c : children_)
            if (!c->Hidden) w = std::max(w, c->Name().size());
        out += "\nAvailable Commands:\n";
        for (const auto& c : children_)
            if (!c->Hidden) out += fmt::format("  {:<{}} {}\n", c->Name(), w + 1, c->Short);
        out += fmt::format("  {:<{}} {}\n", "help", w + 1, "Help about any command");
    }
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t w = 0;
    for (const auto& f : flags_) {
        // Four spaces stand in for "-p, " so that the long names line up.
        std::string left =
            f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : fmt::format("    --{}", f.name);
        if (!f.isBool) left += " string";
        w = std::max(w, left.size());
        lines.emplace_back(left, f.help);
    }
    out += "\nFlags:\n";
    for (const auto& [l, h] : lines) out += fmt::format("  {:<{}}   {}\n", l, w, h);
    if (hasChildren)
        out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                           CommandPath());
    return out;
}

std::string Command::HelpString() const {
    std::string top = Long.empty() ? Short : Long;
    std::string out;
    if (!top.empty()) out = top + "\n\n";
    return out + UsageString();
}

namespace {

struct Refusal {
    std::string reason;
    Command* cmd;
};

int refuse(const Refusal& r) {
    // Flushed first so that earlier output comes before the error when both streams reach the same
    // terminal.
    std::fflush(stdout);
    std::fputs(fmt::format("Error: {}\n{}\n", r.reason, r.cmd->UsageString()).c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

// Stores one flag's value, or returns the reason it cannot. `i` is the caller's position in `args`
// and moves on when the next word is taken as the value.
std::optional<std::string> setFlag(Flag& f, const std::optional<std::string>& inlineValue,
                                   const std::vector<std::string>& args, std::size_t& i,
                                   const std::string& shown) {
    // A boolean takes a value only after "=": in "--always-trust false" the word "false" stays
    // positional.
    if (f.isBool) {
        std::string v = inlineValue.value_or("true");
        if (v != "true" && v != "false" && v != "1" && v != "0")
            return fmt::format("invalid argument \"{}\" for \"{}\" flag: invalid boolean", v, shown);
        f.value = (v == "true" || v == "1") ? "true" : "false";
    } else if (inlineValue) {
        f.value = *inlineValue;
    } else {
        if (i + 1 >= args.size()) return fmt::format("flag needs an argument: {}", shown);
        // The next word is taken as it is, even if it begins with a dash.
        f.value = args[++i];
    }
    f.changed = true;
    return std::nullopt;
}

}  // namespace

void Command::EnsureHelp() {
    if (std::none_of(flags_.begin(), flags_.end(), [](const Flag& f) { return f.name == "help"; }))
        flags_.push_back(Flag{"help", 'h', true, "false", "help for " + Name(), "false", false});
    for (auto& c : children_) c->EnsureHelp();
}

int Execute(Command& root, const std::vector<std::string>& args) {
    // Must come before any flag lookup, because it may grow the flag vectors that found pointers
    // lead into.
    root.EnsureHelp();
    // Find the command: leading words that name subcommands, skipping flags and their values.
    Command* cmd = &root;
    // Keeps every word except the subcommand names, in order, for the second pass.
    std::vector<std::string> rest;
    bool sawPositional = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The marker is copied too, so that the second pass knows that what follows is positional.
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
            break;
        }
        if (a.size() > 1 && a[0] == '-') {
            rest.push_back(a);
            Flag* f = nullptr;
            if (a.starts_with("--") && a.find('=') == std::string::npos)
                f = cmd->findFlag(a.substr(2));
            else if (!a.starts_with("--") && a.size() == 2)
                f = cmd->findShorthand(a[1]);
            // Carries a string flag's value along with it, so that a value spelled like a
            // subcommand is not taken for one. The lookup uses the command reached so far; an
            // unknown flag is only copied here and refused in the second pass.
            if (f && !f->isBool && i + 1 < args.size()) rest.push_back(args[++i]);
            continue;
        }
        if (!sawPositional) {
            if (Command* c = cmd->findChild(a)) {
                cmd = c;
                continue;
            }
            // Tested after findChild, so a real child named "help" wins. The words after it walk
            // down from the current command until one starts with a dash.
            if (a == "help" && !cmd->Commands().empty()) {
                Command* target = cmd;
                for (std::size_t j = i + 1; j < args.size(); ++j) {
                    if (args[j].starts_with("-")) break;
                    Command* c = target->findChild(args[j]);
                    if (!c)
                        return refuse(
                            {fmt::format("unknown command \"{}\" for \"{}\"", args[j], target->CommandPath()),
                             target});
                    target = c;
                }
                client::Print(target->HelpString());
                return 0;
            }
        }
        // From here on no word is looked up as a subcommand, even if it matches one.
        sawPositional = true;
        rest.push_back(a);
    }

    std::vector<std::string> positional;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& a = rest[i];
        if (a == "--") {
            positional.insert(positional.end(), rest.begin() + static_cast<long>(i) + 1, rest.end());
            break;
        }
        if (a.size() > 1 && a.starts_with("--")) {
            std::string name = a.substr(2);
            std::optional<std::string> value;
            // Splits at the first "=" only: "--password=a=b" sets "a=b", and "--password=" sets an
            // empty value that still counts as given.
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            Flag* f = cmd->findFlag(name);
            if (!f) return refuse({fmt::format("unknown flag: --{}", name), cmd});
            if (auto err = setFlag(*f, value, rest, i, "--" + name)) return refuse({*err, cmd});
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            // Letters may be bundled: booleans let the loop go on, while a string flag takes the
            // rest of the word. Both "-psecret" and "-p=secret" give "secret"; a final "-p" takes
            // the next word.
            for (std::size_t k = 1; k < a.size(); ++k) {
                Flag* f = cmd->findShorthand(a[k]);
                if (!f) return refuse({fmt::format("unknown shorthand flag: '{}' in {}", a[k], a), cmd});
                std::optional<std::string> value;
                if (!f->isBool && k + 1 < a.size()) value = a.substr(k + 1 + (a[k + 1] == '=' ? 1 : 0));
                if (f->isBool && k + 1 < a.size() && a[k + 1] == '=') value = a.substr(k + 2);
                if (auto err = setFlag(*f, value, rest, i, fmt::format("'{}' in -{}", a[k], a[k])))
                    return refuse({*err, cmd});
                if (value) break;
            }
            continue;
        }
        positional.push_back(a);
    }

    // Comes before the checks below, so help is shown even with a wrong argument count or a
    // required flag left out.
    if (cmd->GetBool("help")) {
        client::Print(cmd->HelpString());
        return 0;
    }
    const int n = static_cast<int>(positional.size());
    if (cmd->Args.kind == ArgRule::Kind::AtMost && n > cmd->Args.n)
        return refuse({fmt::format("accepts at most {} arg(s), received {}", cmd->Args.n, n), cmd});
    if (cmd->Args.kind == ArgRule::Kind::Exactly && n != cmd->Args.n)
        return refuse({fmt::format("accepts {} arg(s), received {}", cmd->Args.n, n), cmd});
    std::string missing;
    // Tests whether the flag was given, not its value, so an explicitly empty one passes.
    for (const Flag& f : cmd->Flags())
        if (f.required && !f.changed) missing += (missing.empty() ? "\"" : " \"") + f.name + "\"";
    if (!missing.empty()) return refuse({fmt::format("required flag(s) {} not set", missing), cmd});
    if (cmd->PreRun) {
        if (auto reason = cmd->PreRun(*cmd, positional)) return refuse({*reason, cmd});
    }
    // A command without an action only groups others: a leftover word is reported as an unknown
    // subcommand, and no word at all shows the help.
    if (!cmd->Run) {
        if (n > 0 && !cmd->Commands().empty())
            return refuse(
                {fmt::format("unknown command \"{}\" for \"{}\"", positional[0], cmd->CommandPath()), cmd});
        client::Print(cmd->HelpString());
        return 0;
    }
    // The action returns nothing, so this status only says that the command line was accepted.
    cmd->Run(*cmd, positional);
    return 0;
}

}  // namespace cmd
