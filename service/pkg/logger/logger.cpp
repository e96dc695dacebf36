#include "service/pkg/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "common/kv/files.h"
#include "common/kv/printable.h"
#include "service/pkg/logger/open_file.h"

namespace logger {
namespace {

// The process logger. Made on first use and never freed, so that a record written while the
// process exits (from another static's destructor, say) still finds it.
struct ProcessLogger {
    // The logger's lock: every record is formatted and written under it, so lines never
    // interleave. Only the file writer's own lock is ever taken beneath it.
    std::mutex mu;
    std::unique_ptr<RotatingFile> file;  // absent until InitLogger succeeds: standard error then
    bool fileOnly = false;
    // The lines of the login (SetLoginLines), for the threads without a scope. A leaf lock.
    std::mutex loginMu;
    RequestScope::Lines login;
};

ProcessLogger& processLogger() {
    static auto* p = new ProcessLogger;
    return *p;
}

std::atomic<int> gLevel{static_cast<int>(Level::Info)};

// The calling thread's RequestScope; none: the thread writes the login's lines.
thread_local std::optional<RequestScope::Lines> tLines;

RequestScope::Lines currentLines() {
    if (tLines) return *tLines;
    auto& p = processLogger();
    std::lock_guard lock(p.loginMu);
    return p.login;
}

void writeStream(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// Under the logger's lock.
void writeLine(ProcessLogger& p, const std::string& line) {
    if (!p.file) return writeStream(stderr, line);
    // A record the file cannot take is lost for the file; the next record tries again.
    (void)p.file->Write(line);
    if (!p.fileOnly) writeStream(stdout, line);
}

}  // namespace

std::string_view LevelName(int level) {
    switch (level) {
        case 0:
            return "PANIC";
        case 1:
            return "FATAL";
        case 2:
            return "ERR";
        case 3:
            return "WARN";
        case 4:
            return "INF";
        case 5:
            return "DEB";
        case 6:
            return "TRACE";
        default:
            return "UNKNOWN";
    }
}

std::string Format(std::int64_t unixSeconds, int level, std::string_view file, int line,
                   std::string_view msg) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::string when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Most messages end with a line feed of their own: a second one would leave a blank line.
    std::string_view end = msg.ends_with('\n') ? "" : "\n";
    if (file.empty()) return fmt::format("{} [{}] {}{}", when, LevelName(level), msg, end);
    return fmt::format("{} [{}] [{}:{}] {}{}", when, LevelName(level), kv::BaseName(file), line, msg, end);
}

kv::Result<void> InitLogger(const std::string& path, bool fileOnly) {
    auto& p = processLogger();
    std::lock_guard lock(p.mu);
    gLevel.store(static_cast<int>(Level::Info));
    p.file.reset();
    p.fileOnly = false;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return kv::FailErrno("stat " + path, errno);
        if (auto r = kv::MakeDirs(kv::DirName(path), 0755); !r) return r;
    }
    if (auto fd = detail::OpenLogFile(path); !fd) return std::unexpected(fd.error());

    p.file = std::make_unique<RotatingFile>(path, RotatingFile::Options{});
    p.fileOnly = fileOnly;
    return {};
}

void SetDebugMode(bool debug) {
    gLevel.store(static_cast<int>(debug ? Level::Debug : Level::Info));
}

bool DebugMode() {
    return gLevel.load() >= static_cast<int>(Level::Debug);
}

void Close() {
    auto& p = processLogger();
    std::lock_guard lock(p.mu);
    if (p.file) p.file->Close();
}

// The first scope of a thread stands on its own: a scope the thread opens is not the login's.
RequestScope::RequestScope(Lines lines) : enclosing_(tLines) {
    const Lines outer = enclosing_.value_or(Own());
    tLines = Lines{lines.root, lines.written && outer.written, lines.bytes ? std::move(lines.bytes) : outer.bytes};
}

RequestScope::RequestScope(ServiceOwn) : enclosing_(tLines) {
    tLines = Own();
}

RequestScope::~RequestScope() {
    tLines = std::move(enclosing_);
}

RequestScope::Lines RequestScope::Current() {
    return currentLines();
}

void SetLoginLines(RequestScope::Lines lines) {
    auto& p = processLogger();
    std::lock_guard lock(p.loginMu);
    p.login = std::move(lines);
}

std::shared_ptr<RequestBytes> MemberBytes::Open() {
    return std::make_shared<RequestBytes>(shared_from_this(), RequestBytes::Kind::Request);
}

std::shared_ptr<RequestBytes> MemberBytes::OpenLines() {
    return std::make_shared<RequestBytes>(shared_from_this(), RequestBytes::Kind::Lines);
}

MemberBytes::LeftOut MemberBytes::TakeLeftOut(kv::ByteBudget::Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::uint64_t reported = 0;
    if (pending_.lines == 0 || !reports_.Take(now, reported)) return {};
    return std::exchange(pending_, LeftOut{});
}

void MemberBytes::ReportLeftOut() {
    const LeftOut cut = TakeLeftOut(kv::ByteBudget::Clock::now());
    if (cut.lines == 0) return;
    detail::WriteOwn(Level::Info, std::source_location::current(),
                     fmt::format("{} log lines ({} bytes) of members were left out: {} of {} requests, {} of "
                                 "logins, tunnels and connections (a member's request writes at most {} bytes, "
                                 "all members' lines {} bytes a second)\n",
                                 cut.lines, cut.bytes, cut.lines - cut.otherLines, cut.requests,
                                 cut.otherLines, limits_.perRequest, limits_.perSecond));
}

bool RequestBytes::Charge(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    const auto now = kv::ByteBudget::Clock::now();
    const bool request = kind_ == Kind::Request;
    const bool first = !ended_;
    bool fits = false;
    if (!request) {
        fits = members_->budget_.Take(now, bytes);
    } else if (!ended_) {
        fits = used_ + bytes <= members_->limits_.perRequest && members_->budget_.Take(now, bytes);
        ended_ = !fits;  // a request's lines end at the first that does not fit
        used_ += fits ? bytes : 0;
    }
    if (fits) return true;
    std::lock_guard count(members_->mu_);
    auto& left = members_->pending_;
    left.requests += request && first ? 1 : 0;
    ++left.lines;
    left.bytes += bytes;
    left.otherLines += request ? 0 : 1;
    return false;
}

FileLog::FileLog(const std::string& path, Level level, bool fileOnly, std::uint64_t maxBytes)
    : level_(level), fileOnly_(fileOnly) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !kv::MakeDirs(kv::DirName(path), 0755)) return;
    }
    if (!detail::OpenLogFile(path)) return;
    file_ = std::make_unique<RotatingFile>(
        path, RotatingFile::Options{.maxBytes = maxBytes, .keepBackups = kFileLogBackups});
}

FileLog::~FileLog() = default;

void FileLog::Write(Level level, const std::source_location& where, std::string_view message,
                    std::size_t total, detail::Text text) {
    const int n = static_cast<int>(level);
    const RequestScope::Lines scope = currentLines();
    if (n < 0 || n > 5 || !scope.written) return;
    std::string line = Format(std::time(nullptr), n, where.file_name(), static_cast<int>(where.line()),
                              detail::Printable(message, total, text));
    if (!detail::Charge(scope, line.size())) return;
    if (!file_) return writeStream(stderr, line);
    (void)file_->Write(line);  // the rotating file takes its own lock
    if (!fileOnly_) writeStream(stdout, line);
}

namespace detail {

bool ScopeWrites() {
    return currentLines().written;
}

bool Charge(const RequestScope::Lines& lines, std::size_t bytes) {
    if (!lines.bytes) return true;
    const bool written = lines.bytes->Charge(bytes);
    // The count of what was left out comes before the member's next line.
    lines.bytes->Members().ReportLeftOut();
    return written;
}

bool Enabled(Level level) {
    return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed) && ScopeWrites();
}

fmt::appender AppendEscaped(fmt::appender out, std::string_view text) {
    std::size_t from = 0;  // the start of the bytes written as they stand, not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const kv::PrintableUnit u = kv::PrintableAt(text, i);
        if (u.escaped) {
            out = std::copy(text.data() + from, text.data() + i, out);
            const std::string e = kv::Escapes(text.substr(i, u.length));
            out = std::copy(e.begin(), e.end(), out);
            from = i + u.length;
        }
        i += u.length;
    }
    return std::copy(text.data() + from, text.data() + text.size(), out);
}

namespace {

// Whether a value is shown whole: within the bound and the room of a note (a text cut before).
bool shownWhole(std::string_view value) {
    return value.size() <= kMaxValueBytes / 4 ||
           kv::PrintableLength(value) <= kMaxValueBytes + kv::kCutNoteBytes;
}

}  // namespace

fmt::appender AppendValue(fmt::appender out, std::string_view shown) {
    if (shownWhole(shown)) return AppendEscaped(out, shown);
    return AppendEscaped(out, kv::CutShown(shown, kMaxValueBytes));
}

namespace {

// `text` without the character its end cuts in half, if any.
std::string_view withoutCutCharacter(std::string_view text) {
    std::size_t lead = text.size();
    while (lead > 0 && text.size() - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead == 0) return text;
    const auto c = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return text.size() - (lead - 1) < length ? text.substr(0, lead - 1) : text;
}

}  // namespace

std::string Printable(std::string_view message, std::size_t total, Text text) {
    total = std::max(total, message.size());
    // A message cut to its first bytes may end inside a character: that character is left out whole.
    if (total > message.size()) message = withoutCutCharacter(message);
    std::string out;
    out.reserve(std::min(message.size(), kMaxMessageBytes));
    std::size_t i = 0;
    while (i < message.size()) {
        const kv::PrintableUnit u = kv::PrintableAt(message, i);
        // A formatted message's line feeds are its own text's; in a text as it stands, the line feed
        // that ends it ends its line and every other one is escaped.
        const bool ownFeed = message[i] == '\n' && (text == Text::Formatted ||
                                                    (i + 1 == message.size() && total == message.size()));
        if (!u.escaped || ownFeed) {
            if (out.size() + u.length > kMaxMessageBytes) break;
            out.append(message.substr(i, u.length));
        } else {
            const std::string shown = kv::Escapes(message.substr(i, u.length));
            if (out.size() + shown.size() > kMaxMessageBytes) break;
            out.append(shown);
        }
        i += u.length;
    }
    if (i == message.size() && total == message.size()) return out;
    return fmt::format("{} [... {} bytes in all]", out, total);
}

void WriteOwn(Level level, const std::source_location& where, std::string_view message) {
    const int n = static_cast<int>(level);
    if (n < 0 || n > gLevel.load(std::memory_order_relaxed)) return;
    std::string line = Format(std::time(nullptr), n, where.file_name(), static_cast<int>(where.line()),
                              Printable(message, 0, Text::Formatted));
    auto& p = processLogger();
    std::lock_guard lock(p.mu);
    writeLine(p, line);
}

void Write(Level level, const std::source_location& where, std::string_view message, std::size_t total,
           Text text) {
    const int n = static_cast<int>(level);
    const RequestScope::Lines scope = currentLines();
    if (n < 0 || n > 5 || !scope.written) return;
    std::string line = Format(std::time(nullptr), n, where.file_name(), static_cast<int>(where.line()),
                              Printable(message, total, text));
    if (!Charge(scope, line.size())) return;
    auto& p = processLogger();
    std::lock_guard lock(p.mu);
    writeLine(p, line);
}

void WriteLines(Level level, const std::source_location& where, std::string_view text) {
    const int n = static_cast<int>(level);
    const RequestScope::Lines scope = currentLines();
    if (n < 0 || n > 5 || !scope.written) return;
    std::vector<std::string> lines;
    const auto now = std::time(nullptr);
    auto add = [&](std::string_view message, std::size_t total) {
        std::string line =
            Format(now, n, where.file_name(), static_cast<int>(where.line()), Printable(message, total));
        if (Charge(scope, line.size())) lines.push_back(std::move(line));
    };
    std::size_t used = 0;
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (used + line.size() > kMaxLinesBytes) {
            // The text is bounded as a whole: its last line says how long it was.
            add(line.substr(0, std::min(kMaxLinesBytes - std::min(used, kMaxLinesBytes), kMaxMessageBytes)),
                text.size());
            break;
        }
        used += line.size() + 1;
        // A line of a trace may be an appliance's header: it is cut as a value is.
        if (shownWhole(line)) {
            add(line, 0);
        } else {
            add(kv::CutShown(line, kMaxValueBytes), 0);
        }
    }
    auto& p = processLogger();
    std::lock_guard lock(p.mu);
    for (const auto& line : lines) writeLine(p, line);
}

}  // namespace detail
}  // namespace logger
