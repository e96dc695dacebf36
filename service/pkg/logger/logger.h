// The service log: one process-wide logger writing "%s [%s] [%s:%d] %s\n" lines.
//
// Callers write {fmt} format strings; the caller's file and line are taken at the call site:
//     logger::Infof("App state is switched from {} to {}\n", old, now);
// The format text is ours and is written as it stands, its line breaks included. The values it is
// given may come from outside (the appliance, a client, a file): each value, as formatted, is written
// as kv::Printable shows it (common/kv/printable.h): each byte of its control characters (all below
// 0x20 but TAB, DEL and the C1 controls U+0080 to U+009F) and each byte that is not part of a UTF-8
// sequence escaped, "\n" and "\r" for line feed and carriage return, "\xHH" for the others, so that
// no outside text can start a line of its own or drive the terminal that shows the log. A text given
// as it stands (Infoln, Debugln, Errorln) is escaped the same way, but for the line feed that ends
// it. A text of several lines of our own (a packet dump) is written with DebugLines, one record for
// each line.
// Each value is shown cut as mask::ForLog cuts an outside text (kv::CutShown): when it shows in more
// than kMaxValueBytes, its first kMaxValueBytes and its length. So no call can hand a whole request
// member or appliance reply to the log, and a record is at most kMaxMessageBytes (a line at most 4 KiB).
// The lines of a local client's request, and those of the login the service is in, are written as
// their RequestScope says (below); a member's are charged to the members' bytes (MemberBytes).
// A bool prints as true/false; logger::Hex(text) prints a text's bytes as lowercase hex pairs.
// Texts that come from translations or the appliance are data: pass them as values ("{}"), never
// as the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/kv/error.h"
#include "common/kv/line_budget.h"
#include "common/kv/printable.h"

namespace logger {

// The service log.
inline constexpr const char* kServiceLogFile = "/var/log/Veltrane/Koravel/krservice.log";
// The group whose members may read the log files (mode 0640), when the system has it.
inline constexpr const char* kLogReadersGroup = "koravel";

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// The name written in a line: "PANIC", "FATAL", "ERR", "WARN", "INF", "DEB", "TRACE", else "UNKNOWN".
std::string_view LevelName(int level);

// Sets up the process logger: the file (its folder made with 0755, the file 0640, see
// kLogReadersGroup; a symbolic link in its place is replaced by a file, never written through) and the
// outputs — the file alone when fileOnly, else the file and then standard output. On failure the
// logger still exists and writes to standard error.
kv::Result<void> InitLogger(const std::string& path, bool fileOnly);
// Debug level when true, Info when false; one atomic write.
void SetDebugMode(bool debug);
bool DebugMode();
// Closes the open log file; the next record opens it again for appending.
void Close();

// One line in the log format, for the given local time, level, source position and message (written
// as it is given: the logging functions escape it first).
// `file` is reduced to its base name; an empty file gives the form without a position. The line
// ends with the message's own line feed, or with one added when the message has none.
std::string Format(std::int64_t unixSeconds, int level, std::string_view file, int line, std::string_view msg);

// A rotating log file: rotates when a record would take the file past maxBytes; the backup
// "<base>-YYYY-MM-DDTHH-MM-SS.mmm.log" (UTC) is gzip-compressed in the background; keepBackups
// backups are kept (0 keeps every one). Thread-safe.
class RotatingFile {
public:
    struct Options {
        std::uint64_t maxBytes = 5ull * 1024 * 1024;
        int keepBackups = 1;
    };
    RotatingFile(std::string path, Options options);
    ~RotatingFile();  // waits for a running compression
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    kv::Result<void> Write(std::string_view record);
    void Close();
    // Waits until background compression has finished (for tests and shutdown).
    void Flush();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class RequestBytes;

// The lines of the local client's request that the calling thread runs, and of the login the service
// is in. The dispatcher opens one scope around each request: root's lines are always written; a
// member's only when that request is within the members' budget of log lines (the dispatcher counts
// the others and writes their count), and then only as far as its share of the members' bytes goes
// (`bytes`, MemberBytes), so no member can write more to the log than those budgets let through,
// whatever handler its requests run.
// While a scope that leaves its lines out lives on a thread, every record written on that thread (the
// service log's and a FileLog's) is left out, whatever its level. Scopes nest: an inner one may leave
// out the lines of an enclosing one that writes them, never the other way round, and the lines of an
// inner scope are charged to the enclosing one's bytes when it has none of its own (but for a scope of
// the service's own, ServiceOwn, which writes whatever encloses it). A task that
// works for the request on another thread takes its scope along, and with it its bytes:
//     std::jthread task([lines = RequestScope::Current()] { RequestScope scope(lines); work(); });
// A thread without a scope writes the lines of the login (SetLoginLines): every thread that the login
// and its tunnel start (the tunnel's tasks, the reconnect, the stream's loop, the device's thread, the
// route watcher) and every hook those call write as the login's owner, whichever thread started them.
// The few threads that serve no login (the listener's, the local connections', start-up and the end
// of the process) open a scope of the service's own (Own) for their whole life.
class RequestScope {
  public:
    // What a scope is: whose request it is, whether its lines are written and what they are charged to.
    struct Lines {
        bool root = false;
        bool written = true;
        std::shared_ptr<RequestBytes> bytes;  // none: not charged (root's, and the service's own)
    };
    explicit RequestScope(Lines lines);
    RequestScope(bool root, bool written) : RequestScope(Lines{root, written, nullptr}) {}
    // A line of the service's own in the middle of a user's scope (a count of what that user's lines
    // left out): written and charged to nobody until it ends, whatever scope encloses it.
    struct ServiceOwn {};
    explicit RequestScope(ServiceOwn);
    ~RequestScope();  // the enclosing scope of the thread holds again
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

    // The innermost scope of the calling thread; outside any, the login's.
    static Lines Current();
    // The lines of the service's own work, outside any request and login: written, charged to nobody.
    static Lines Own() { return {}; }

  private:
    std::optional<Lines> enclosing_;  // none: the thread had no scope
};

// Whose the lines of the login are from now on: the dispatcher's, as a login begins, for its owner
// (root's written and charged to nobody; a member's charged to the members' bytes, MemberBytes::
// OpenLines). Until the first login they are the service's own. They stay the last login's owner's
// after it ends, so that what its tunnel still writes while it goes down is charged as it was.
void SetLoginLines(RequestScope::Lines lines);

// What the lines of members may take of the log, in bytes as written (the dispatcher keeps one for all
// members): each request's lines at most `perRequest`, and all of them, with the lines members cause
// outside their requests (those of their logins, tunnels and connections), what a kv::ByteBudget of
// `perSecond` with `burst` lets through. A request's lines end at its first line that does not fit:
// that line and every later one of the request (those of the tasks that took its scope along
// included) are left out and counted, so a request's record never has a hole in it. The lines outside
// requests are charged each on its own (a tunnel may live for days): one that does not fit is left
// out and counted. What was left out is written in one count line, at most one a second, before the
// next line of a member (ReportLeftOut).
class MemberBytes : public std::enable_shared_from_this<MemberBytes> {
  public:
    struct Limits {
        std::uint64_t perRequest = 0;
        std::uint64_t perSecond = 0;
        std::uint64_t burst = 0;
    };
    // What was left out: lines and their bytes, the requests whose lines they were, and how many of
    // the lines were written outside requests.
    struct LeftOut {
        std::uint64_t requests = 0;
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0;
        std::uint64_t otherLines = 0;
    };
    explicit MemberBytes(Limits limits) : limits_(limits), budget_(limits.perSecond, limits.burst) {}

    // The share of one request, for the `bytes` of its scope's Lines. Held by a shared_ptr.
    std::shared_ptr<RequestBytes> Open();
    // A share of lines outside requests, each charged on its own: for a member's login and tunnel
    // (SetLoginLines), or its connection.
    std::shared_ptr<RequestBytes> OpenLines();
    // What was left out since the last report, at most once a second (else nothing), for its line.
    LeftOut TakeLeftOut(kv::ByteBudget::Clock::time_point now);
    // Writes the count line of what was left out, when one is due; the line is charged to nobody.
    void ReportLeftOut();

  private:
    friend class RequestBytes;
    const Limits limits_;
    kv::ByteBudget budget_;
    std::mutex mu_;  // a leaf lock
    LeftOut pending_;
    kv::LineBudget reports_{1};
};

// One request's share of the members' bytes, or a share of lines outside requests.
class RequestBytes {
  public:
    enum class Kind { Request, Lines };
    RequestBytes(std::shared_ptr<MemberBytes> members, Kind kind) : members_(std::move(members)), kind_(kind) {}
    // True, and charged, when a line of `bytes` is written; false when it is left out (and counted).
    bool Charge(std::uint64_t bytes);
    MemberBytes& Members() const { return *members_; }

  private:
    const std::shared_ptr<MemberBytes> members_;
    const Kind kind_;
    std::mutex mu_;  // taken before the members' budget's lock
    std::uint64_t used_ = 0;
    bool ended_ = false;
};

// Texts printed as lowercase hex byte pairs, the form of "%02x" applied to a text.
struct Hex {
    std::string_view bytes;
};

// The most a value of a formatted record shows, escapes included (kv::kMaxShownTextBytes): a longer
// one is cut as kv::CutShown cuts, to its first whole characters that show in it and the note
// " [... N bytes in all]" (N: the value's bytes as formatted). One that shows in at most
// kMaxValueBytes + kv::kCutNoteBytes is written whole, so a text cut with mask::ForLog keeps its note.
inline constexpr std::size_t kMaxValueBytes = kv::kMaxShownTextBytes;
// The longest message a record carries, escapes included: a longer one (a line with two long values,
// say) is cut after its first kMaxMessageBytes bytes, followed by " [... N bytes in all]" (N counts the
// message's bytes; for a formatted message, its values' escapes included, after their cut). With the
// time, level and position before it, no line is longer than 4 KiB.
inline constexpr std::size_t kMaxMessageBytes = 3840;
// The most that one DebugLines text writes in all, each of its lines cut as a value is.
inline constexpr std::size_t kMaxLinesBytes = 64 * 1024;

namespace detail {

// What a record's message is: formatted from our own format text with escaped values (its line
// breaks are ours and kept), or a text as it stands (escaped whole but for the line feed that ends it).
enum class Text { AsItStands, Formatted };

// Whether the calling thread's records are written (RequestScope).
bool ScopeWrites();
// Whether a line of `bytes` written under `lines` (the calling thread's, RequestScope::Current) is
// written: charged to their bytes, if any. A record looks its lines up once for all its lines.
bool Charge(const RequestScope::Lines& lines, std::size_t bytes);
bool Enabled(Level level);
// `total` is the length of the whole message when `message` holds only its first kMaxMessageBytes.
void Write(Level level, const std::source_location& where, std::string_view message, std::size_t total = 0,
           Text text = Text::AsItStands);

// `text` as kv::Printable shows it (see the top of this file), appended to `out`.
fmt::appender AppendEscaped(fmt::appender out, std::string_view text);
// A value as formatted (`shown`), cut to kMaxValueBytes and escaped, appended to `out`.
fmt::appender AppendValue(fmt::appender out, std::string_view shown);

// A value of a message: formatted as its own type is, with the same format options, then
// written escaped. Texts are held as views; other values by reference, for one format call.
template <class T>
struct Value {
    const T& value;
};
struct TextValue {
    std::string_view value;
};
template <class T>
auto AsValue(const T& v) {
    if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
        return TextValue{v ? std::string_view(v) : std::string_view("(null)")};
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return TextValue{std::string_view(v)};
    } else {
        return Value<T>{v};
    }
}

// The message of a record, formatted into at most kMaxMessageBytes bytes, and its whole length. The
// format was checked against the values' own types where it was written.
template <class... Args>
std::pair<std::string, std::size_t> FormatBounded(fmt::format_string<Args...> format, Args&&... args) {
    std::string message;
    auto r = fmt::format_to_n(std::back_inserter(message), kMaxMessageBytes,
                              fmt::runtime(fmt::string_view(format)), AsValue(args)...);
    return {std::move(message), r.size};
}
// `message` as a record shows it, and cut to kMaxMessageBytes at a character boundary, with the note
// of its length, when longer. A formatted message keeps its line feeds (its values were escaped as
// they were formatted) and is otherwise shown as kv::Printable shows a text; a text as it stands is
// escaped whole but for the line feed that ends it.
std::string Printable(std::string_view message, std::size_t total, Text text = Text::AsItStands);
// One record of the service's own (a count of what was left out): written whatever the thread's scope,
// charged to nobody.
void WriteOwn(Level level, const std::source_location& where, std::string_view message);
// One record for each line of `text`, together under the logger's lock; each line is cut as a value
// is, the text as a whole to kMaxLinesBytes.
void WriteLines(Level level, const std::source_location& where, std::string_view text);

template <class... Args>
struct FormatAt {
    fmt::format_string<Args...> format;
    std::source_location where;
    template <class S>
    consteval FormatAt(const S& s, std::source_location w = std::source_location::current())
        : format(s), where(w) {}
};

template <class... Args>
void Log(Level level, const FormatAt<Args...>& f, Args&&... args) {
    if (!Enabled(level)) return;
    auto [message, total] = FormatBounded<Args...>(f.format, std::forward<Args>(args)...);
    Write(level, f.where, message, total, Text::Formatted);
}

struct TextAt {
    std::string_view text;
    std::source_location where;
    template <class S>
    TextAt(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

}  // namespace detail

template <class... Args>
void Errorf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    detail::Log<Args...>(Level::Error, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    detail::Log<Args...>(Level::Warning, f, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    detail::Log<Args...>(Level::Info, f, std::forward<Args>(args)...);
}
template <class... Args>
void Debugf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    detail::Log<Args...>(Level::Debug, f, std::forward<Args>(args)...);
}

// One record whose message is the given text as it stands (no line feed added).
inline void Infoln(detail::TextAt t) {
    if (detail::Enabled(Level::Info)) detail::Write(Level::Info, t.where, t.text);
}
inline void Debugln(detail::TextAt t) {
    if (detail::Enabled(Level::Debug)) detail::Write(Level::Debug, t.where, t.text);
}
inline void Errorln(detail::TextAt t) {
    if (detail::Enabled(Level::Error)) detail::Write(Level::Error, t.where, t.text);
}
// A text of several lines that our own code made (a packet dump, a trace of header lines): one Debug
// record for each line, written together; each line is escaped and cut as a value is.
inline void DebugLines(detail::TextAt t) {
    if (detail::Enabled(Level::Debug)) detail::WriteLines(Level::Debug, t.where, t.text);
}

// A log file of its own beside the service log (the endpoint SDK's): the same line format and bound
// on a message, its level fixed when it is made, rotated at 5 MB with the newest kFileLogBackups
// compressed backups kept. Its file is opened as the service log's is; when that fails, its lines go
// to standard error for the life of the object.
inline constexpr const char* kOpswatLogFile = "/var/log/Veltrane/Koravel/opswat.log";
inline constexpr int kFileLogBackups = 10;

class FileLog {
public:
  FileLog(const std::string& path, Level level, bool fileOnly, std::uint64_t maxBytes = 5ull * 1024 * 1024);
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  bool Enabled(Level level) const {
      return static_cast<int>(level) <= static_cast<int>(level_) && detail::ScopeWrites();
  }
  void Write(Level level, const std::source_location& where, std::string_view message, std::size_t total = 0,
             detail::Text text = detail::Text::AsItStands);

  template <class... Args>
  void Errorf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
      log<Args...>(Level::Error, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Debugf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
        log<Args...>(Level::Debug, f, std::forward<Args>(args)...);
    }

private:
    template <class... Args>
    void log(Level level, const detail::FormatAt<Args...>& f, Args&&... args) {
        if (!Enabled(level)) return;
        auto [message, total] = detail::FormatBounded<Args...>(f.format, std::forward<Args>(args)...);
        Write(level, f.where, message, total, detail::Text::Formatted);
    }
    Level level_;
    bool fileOnly_;
    std::unique_ptr<RotatingFile> file_;  // absent: standard error
};

}  // namespace logger

template <class T>
struct fmt::formatter<logger::detail::Value<T>> : fmt::formatter<T> {
    auto format(const logger::detail::Value<T>& v, fmt::format_context& ctx) {
        fmt::memory_buffer shown;
        fmt::format_context own(fmt::appender(shown), ctx.args(), ctx.locale());
        fmt::formatter<T>::format(v.value, own);
        return logger::detail::AppendValue(ctx.out(), std::string_view(shown.data(), shown.size()));
    }
};
template <>
struct fmt::formatter<logger::detail::TextValue> : fmt::formatter<std::string_view> {
    auto format(const logger::detail::TextValue& v, fmt::format_context& ctx) {
        fmt::memory_buffer shown;
        fmt::format_context own(fmt::appender(shown), ctx.args(), ctx.locale());
        fmt::formatter<std::string_view>::format(v.value, own);
        return logger::detail::AppendValue(ctx.out(), std::string_view(shown.data(), shown.size()));
    }
};

template <>
struct fmt::formatter<logger::Hex> : fmt::formatter<std::string_view> {
    auto format(const logger::Hex& h, fmt::format_context& ctx) const {
        auto out = ctx.out();
        for (unsigned char c : h.bytes) out = fmt::format_to(out, "{:02x}", c);
        return out;
    }
};
