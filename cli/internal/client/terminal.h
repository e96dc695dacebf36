// Standard input of kvcli: one buffered reader for words, lines and secrets, and the saved
// terminal settings that every way out restores.
#pragma once

#include <termios.h>

#include <string>

#include "common/kv/error.h"

namespace client {

inline constexpr std::string_view kErrEOF = "EOF";

// One word: blanks before it are skipped, it ends at the next white space, and the rest of its
// line is dropped. An empty line gives an empty word; the end of input gives kErrEOF.
kv::Result<std::string> ReadWord();
// One line without its line end.
kv::Result<std::string> ReadLine();
// Prints `prompt` and reads one line with the terminal's echo off; a line end is printed afterwards.
// Echo goes off before the prompt shows, so keys typed as soon as it appears are not echoed.
kv::Result<std::string> ReadSecret(std::string_view prompt = {});

// Writes text to standard output and flushes it.
void Print(std::string_view text);

// The outcome of the run: a command that printed a failure (an "Error: ..." line, a refused or
// failed login or connect, a refused request) marks it, and the process then ends with status 1.
void MarkFailure();
bool Failed();
// Prints text and marks the run as failed.
void PrintFailure(std::string_view text);

// Whether standard input is a terminal.
bool InputIsTerminal();
// The terminal settings of standard input, saved once at start and put back on the way out.
kv::Result<void> SaveTerminal();
void RestoreTerminal();

// Switches echo off for its lifetime (when standard input is a terminal).
class NoEcho {
  public:
    NoEcho();
    ~NoEcho();
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

  private:
    bool active_ = false;
    termios saved_{};
};

}  // namespace client
