// A small command-line layer: commands with a usage line, aliases, short and long help, examples,
// an argument-count rule, a check run before the action, and typed flags with long and one-letter
// names, some of them required; a generated help flag and help command, and a hidden command that
// writes a shell-completion script. Refusals go to standard error with the usage, and give exit
// status 1.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cmd {

struct Flag {
    std::string name;
    char shorthand = 0;
    bool isBool = false;
    std::string defaultValue;
    std::string help;
    std::string value;
    bool changed = false;
    bool required = false;
};

struct ArgRule {
    enum class Kind { Any, AtMost, Exactly };
    Kind kind = Kind::Any;
    int n = 0;
    static ArgRule MaximumNArgs(int n) { return {Kind::AtMost, n}; }
    static ArgRule ExactArgs(int n) { return {Kind::Exactly, n}; }
    static ArgRule NoArgs() { return {Kind::Exactly, 0}; }
};

class Command {
  public:
    using Action = std::function<void(Command&, const std::vector<std::string>&)>;
    // A check of the command line run before the action: a refusal's reason, or std::nullopt.
    using Check = std::function<std::optional<std::string>(Command&, const std::vector<std::string>&)>;

    std::string Use;    // the name followed by its argument words
    std::string Short;  // one line in the parent's list
    std::string Long;   // the top of the command's help
    std::string Example;  // shown under "Examples:" in the help
    std::vector<std::string> Aliases;
    ArgRule Args;
    Check PreRun;
    Action Run;
    bool Hidden = false;

    void StringFlag(std::string name, char shorthand, std::string def, std::string help);
    void BoolFlag(std::string name, char shorthand, std::string help);
    std::string GetString(const std::string& name) const;
    bool GetBool(const std::string& name) const;
    bool Changed(const std::string& name) const;
    // A command line without this flag is refused.
    void MarkFlagRequired(const std::string& name);
    const std::vector<Flag>& Flags() const { return flags_; }

    Command& AddCommand(std::unique_ptr<Command> c);
    const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
    Command* Parent() const { return parent_; }

    std::string Name() const;
    std::string CommandPath() const;
    std::string UseLine() const;
    std::string UsageString() const;  // usage, commands and flags
    std::string HelpString() const;   // long help (or short) followed by the usage

    // Adds the help flag to this command and every command below it.
    void EnsureHelp();
    Flag* findFlag(const std::string& name);
    Flag* findShorthand(char c);
    Command* findChild(const std::string& name) const;

  private:
    std::vector<Flag> flags_;
    std::vector<std::unique_ptr<Command>> children_;
    Command* parent_ = nullptr;
};

// Runs the tree on the arguments (without the program name) and gives the exit status.
int Execute(Command& root, const std::vector<std::string>& args);

// The hidden command "completion": "completion bash" writes a bash completion script of the tree
// it is attached to.
std::unique_ptr<Command> NewCompletionCommand();
// The bash completion script of the tree below `root`.
std::string BashCompletion(const Command& root);

}  // namespace cmd
