/*
 * Reads standard input and controls the terminal's echo. ReadWord, ReadLine and ReadSecret take
 * their lines from one shared Input, so bytes that one call read ahead are still there for the
 * next; a second buffer over descriptor 0 would lose them. Each flushes standard output first, so
 * that a prompt written without a line end shows before the read blocks. SaveTerminal must succeed
 * before RestoreTerminal has any effect.
 */
#include "cli/internal/client/terminal.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

namespace client {
namespace {

// The buffered reader over file descriptor 0. Only the command task reads standard input.
class Input {
  public:
    // The next byte, std::nullopt at the end of input, or an error.
    kv::Result<std::optional<char>> next() {
        // Equal positions mean that every buffered byte was handed out; both start at 0, so the
        // first call reads.
        if (pos_ == len_) {
            if (eof_) return std::optional<char>();
            ssize_t n;
            do {
                n = ::read(0, buf_, sizeof buf_);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return kv::FailErrno("read", errno);
            if (n == 0) {
                // A terminal reports the end once per Ctrl-D; later reads may block again.
                eof_ = true;
                return std::optional<char>();
            }
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        char c = buf_[pos_];
        buf_[pos_++] = 0;  // the buffer may hold a secret
        return std::optional<char>(c);
    }

    kv::Result<std::string> line() {
        std::string out;
        bool any = false;
        for (;;) {
            auto c = next();
            if (!c) return std::unexpected(c.error());
            if (!*c) {
                // Input that ends without a line end still counts: "ab" and then the end gives
                // "ab", and the next call gives kErrEOF.
                if (!any) return kv::Fail(std::string(kErrEOF));
                return out;
            }
            any = true;
            if (**c == '\n') return out;
            out += **c;
        }
    }

  private:
    char buf_[4096] = {};
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

Input& input() {
    static Input in;
    return in;
}

std::atomic<bool> failed{false};
std::mutex termMu;
std::optional<termios> savedTerm;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void Print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void MarkFailure() {
    failed = true;
}

bool Failed() {
    return failed;
}

void PrintFailure(std::string_view text) {
    MarkFailure();
    Print(text);
}

bool InputIsTerminal() {
    return ::isatty(0) == 1;
}

kv::Result<std::string> ReadWord() {
    std::fflush(stdout);
    auto l = input().line();
    if (!l) return l;
    // For "  bob smith", b stops at 2 and e at 5, which gives "bob"; a line of blanks gives an
    // empty word.
    std::size_t b = 0;
    while (b < l->size() && isBlank((*l)[b])) ++b;
    std::size_t e = b;
    while (e < l->size() && !isBlank((*l)[e])) ++e;
    return l->substr(b, e - b);
}

kv::Result<std::string> ReadLine() {
    std::fflush(stdout);
    auto l = input().line();
    if (l && !l->empty() && l->back() == '\r') l->pop_back();
    return l;
}

kv::Result<std::string> ReadSecret(std::string_view prompt) {
    std::fflush(stdout);
    kv::Result<std::string> l;
    {
        // The inner block ends the guard, and so restores the echo, before the line end is
        // printed.
        NoEcho guard;
        Print(prompt);
        l = input().line();
    }
    Print("\n");
    if (l && !l->empty() && l->back() == '\r') l->pop_back();
    return l;
}

kv::Result<void> SaveTerminal() {
    termios t{};
    if (::tcgetattr(0, &t) != 0) return std::unexpected(kv::Error(kv::ErrnoText(errno), errno));
    std::lock_guard lock(termMu);
    savedTerm = t;
    return {};
}

// Needed where the process leaves through _exit, which runs no destructors: a NoEcho still alive
// then would leave the echo off.
void RestoreTerminal() {
    std::lock_guard lock(termMu);
    if (savedTerm) ::tcsetattr(0, TCSANOW, &*savedTerm);
}

NoEcho::NoEcho() {
    if (::tcgetattr(0, &saved_) != 0) return;
    termios t = saved_;
    // ECHONL goes too, as it would echo the line end even with ECHO off.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    active_ = ::tcsetattr(0, TCSANOW, &t) == 0;
}

NoEcho::~NoEcho() {
    if (active_) ::tcsetattr(0, TCSANOW, &saved_);
}

}  // namespace client
