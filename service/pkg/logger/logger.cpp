#include "service/pkg/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/kv/files.h"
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
};

ProcessLogger& processLogger() {
    static auto* p = new ProcessLogger;
    return *p;
}

std::atomic<int> gLevel{static_cast<int>(Level::Info)};

void writeStream(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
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
                    std::size_t total) {
    const int n = static_cast<int>(level);
    if (n < 0 || n > 5) return;
    std::string line = Format(std::time(nullptr), n, where.file_name(), static_cast<int>(where.line()),
                              detail::Bounded(message, total));
    if (!file_) return writeStream(stderr, line);
    (void)file_->Write(line);  // the rotating file takes its own lock
    if (!fileOnly_) writeStream(stdout, line);
}

namespace detail {

bool Enabled(Level level) {
    return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed);
}

std::string Bounded(std::string_view message, std::size_t total) {
    total = std::max(total, message.size());
    if (total <= kMaxMessageBytes) return std::string(message);
    std::size_t keep = std::min(message.size(), kMaxMessageBytes);
    // A UTF-8 sequence cut at the end is left out whole.
    std::size_t lead = keep;
    while (lead > 0 && keep - lead < 3 && (static_cast<unsigned char>(message[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead > 0) {
        const auto c = static_cast<unsigned char>(message[lead - 1]);
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (keep - (lead - 1) < length) keep = lead - 1;
    }
    return fmt::format("{} [... {} bytes in all]", message.substr(0, keep), total);
}

void Write(Level level, const std::source_location& where, std::string_view message, std::size_t total) {
    const int n = static_cast<int>(level);
    if (n < 0 || n > 5) return;
    std::string bounded = Bounded(message, total);
    auto& p = processLogger();
    std::lock_guard lock(p.mu);
    std::string line =
        Format(std::time(nullptr), n, where.file_name(), static_cast<int>(where.line()), bounded);
    if (!p.file) {
        writeStream(stderr, line);
        return;
    }
    // A record the file cannot take is lost for the file; the next record tries again.
    (void)p.file->Write(line);
    if (!p.fileOnly) writeStream(stdout, line);
}

}  // namespace detail
}  // namespace logger
